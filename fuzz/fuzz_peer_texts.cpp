// What the controller sends through the data channels and its SDP answer: the chat reader, the
// fingerprint reader and the MAC reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/media_tasks.hpp"
#include "rtc/sdp_fingerprint.hpp"
#include "signal/session_mac.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)nvr::rtc::parse_chat_message(text);
  (void)nvr::rtc::sdp_fingerprint(text);
  const nvr::rtc::SessionKey key{};
  (void)nvr::signal::verify_session_mac(key, nvr::signal::PROOF_LABEL, "nonce", text);
  return 0;
}
