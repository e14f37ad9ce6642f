// What the video path needs to know of an encoded H.264 access unit (Annex B byte stream).
#pragma once

#include <cstdint>
#include <vector>

namespace nvr::rtc {

// True when the access unit holds an IDR slice. Only the NAL units before the first slice are
// looked at: an encoder writes the parameter sets first, so this stays short.
bool is_idr_access_unit(const std::vector<std::uint8_t>& au);

}  // namespace nvr::rtc
