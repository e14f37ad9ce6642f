#include "rtc/display_order.hpp"

#include <algorithm>

namespace nvr::rtc {

namespace {
bool is_primary(const platform::DisplayOutput& o) {
  return o.left == 0 && o.top == 0;
}
}  // namespace

bool display_before(const platform::DisplayOutput& a, const platform::DisplayOutput& b) {
  if (is_primary(a) != is_primary(b)) return is_primary(a);
  if (a.left != b.left) return a.left < b.left;
  return a.top < b.top;
}

void sort_display_order(std::vector<platform::DisplayOutput>& outputs) {
  std::stable_sort(outputs.begin(), outputs.end(), display_before);
}

}  // namespace nvr::rtc
