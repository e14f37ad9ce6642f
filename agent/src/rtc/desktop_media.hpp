// The media side of the running program: webrtcbin sessions whose capture thread grabs the X
// displays and whose input reader injects through the desktop's input sink.
#pragma once

#include <memory>

#include "rtc/peer_api.hpp"
#include "runtime/runtime.hpp"

namespace nvr::platform {
class InputSink;
}

namespace nvr::rtc {

// `sink` is shared by every session (its wheel remainders and spare key codes are per desktop);
// without one, the controller's input is read and dropped.
std::shared_ptr<PeerStarter> make_desktop_peer_starter(rt::Runtime& runtime,
                                                       std::shared_ptr<platform::InputSink> sink);

}  // namespace nvr::rtc
