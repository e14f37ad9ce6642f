// The signalling session's fixed values, and the settings through which tests shorten them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace nvr::signal {

inline constexpr std::string_view DEFAULT_SERVER_URL = NVR_DEFAULT_SERVER_URL;
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{15};
inline constexpr std::chrono::seconds PING_INTERVAL{30};

// The timer values and the connection's trust; the defaults are the program's. Tests shorten the
// timers and add their own certificate authority.
struct SessionSettings {
  std::chrono::steady_clock::duration connect_timeout = CONNECT_TIMEOUT;
  std::chrono::steady_clock::duration ping_interval = PING_INTERVAL;
  // PEM roots trusted beside the built-in list; empty in the program.
  std::string extra_trust_pem;
};

}  // namespace nvr::signal
