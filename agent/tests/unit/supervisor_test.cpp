// The supervisor's back-off and the choice of the server address.
#include "signal/supervisor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "signal/session.hpp"

namespace {

using namespace nvr::signal;
using std::chrono::seconds;

TEST(SupervisorBackoff, DoublesFromTwoUpToThirtyAndStaysThere) {
  std::vector<long> waits;
  std::chrono::steady_clock::duration backoff = BACKOFF_INITIAL;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(std::chrono::duration_cast<seconds>(backoff).count());
    backoff = next_backoff(backoff, BACKOFF_MAX);
  }
  EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 30, 30, 30, 30}));
}

class ServerUrl : public ::testing::Test {
 protected:
  ~ServerUrl() override { unsetenv("NVR_SERVER"); }
};

TEST_F(ServerUrl, OnlyASecureWebSocketUrlReplacesTheBuiltInOne) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, std::string(DEFAULT_SERVER_URL)},
      {"", std::string(DEFAULT_SERVER_URL)},
      {"ws://example.org/ws", std::string(DEFAULT_SERVER_URL)},
      {"WSS://example.org/ws", std::string(DEFAULT_SERVER_URL)},
      {" wss://example.org/ws", std::string(DEFAULT_SERVER_URL)},
      {"wss://\xff", std::string(DEFAULT_SERVER_URL)},
      {"wss://example.org:8443/x?y", "wss://example.org:8443/x?y"},
      {"wss://", "wss://"},
  };
  for (const auto& [value, expected] : cases) {
    if (value)
      setenv("NVR_SERVER", value->c_str(), 1);
    else
      unsetenv("NVR_SERVER");
    EXPECT_EQ(server_url(), expected) << value.value_or("<unset>");
  }
}

}  // namespace
