// The signalling session's fixed values, and the settings through which tests shorten them.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nvr::signal {

inline constexpr std::string_view DEFAULT_SERVER_URL = NVR_DEFAULT_SERVER_URL;
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{15};
inline constexpr std::chrono::seconds PING_INTERVAL{30};
// A frame that the connection does not take within this time ends the session: the server has
// stopped reading, and what the agent queues for it would otherwise grow without end. One ping
// interval, so a healthy connection never comes near it.
inline constexpr std::chrono::seconds WRITE_TIMEOUT{30};

// The addresses of a host name (IPv4 or IPv6 text), or the lookup's error.
struct HostAddresses {
  boost::system::error_code error;
  std::vector<std::string> addresses;
};
// A blocking name lookup (host, port). It runs on a thread of its own, so that the connect time
// limit holds even while a lookup hangs; a result that comes after the limit is dropped.
using HostLookup = std::function<HostAddresses(const std::string& host, const std::string& port)>;

// The timer values and the connection's trust; the defaults are the program's. Tests shorten the
// timers, add their own certificate authority and may stand in for the name lookup.
struct SessionSettings {
  std::chrono::steady_clock::duration connect_timeout = CONNECT_TIMEOUT;
  std::chrono::steady_clock::duration ping_interval = PING_INTERVAL;
  std::chrono::steady_clock::duration write_timeout = WRITE_TIMEOUT;
  // PEM roots trusted beside the built-in list; empty in the program.
  std::string extra_trust_pem;
  // Empty: the system's resolver.
  HostLookup lookup;
};

}  // namespace nvr::signal
