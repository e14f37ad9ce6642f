// The signalling server's frames: the strict reader over arbitrary text, and for every frame that
// reads, the candidate objects of its relay payload and a round trip of what the agent would
// write back.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "signal/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto message = nvr::signal::deserialize_to_client(frame);
  if (!message) return 0;
  if (auto* relay = std::get_if<nvr::signal::to_client::Relay>(&*message)) {
    if (relay->payload.is_object() && relay->payload.contains("c")) {
      if (auto candidate = nvr::signal::ice_candidate_from_json(relay->payload["c"])) {
        (void)nvr::signal::ice_payload(*candidate).dump();
      }
    }
    (void)nvr::signal::serialize_to_server(
        nvr::signal::to_server::Relay{relay->session, relay->payload});
  }
  return 0;
}
