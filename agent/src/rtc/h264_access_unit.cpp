#include "rtc/h264_access_unit.hpp"

namespace nvr::rtc {

bool is_idr_access_unit(const std::vector<std::uint8_t>& au) {
  const std::size_t n = au.size();
  for (std::size_t i = 0; i + 3 < n; ++i) {
    if (au[i] != 0 || au[i + 1] != 0) continue;
    std::size_t header = 0;
    if (au[i + 2] == 1) {
      header = i + 3;
    } else if (au[i + 2] == 0 && au[i + 3] == 1 && i + 4 < n) {
      header = i + 4;
    } else {
      continue;
    }
    const int type = au[header] & 0x1F;
    if (type == 5) return true;
    if (type >= 1 && type <= 4) return false;
    i = header;
  }
  return false;
}

}  // namespace nvr::rtc
