// The order in which displays are numbered: the display at the desktop origin first, then by
// ascending left, then ascending top; displays that compare equal keep the order they were found
// in. The index in this order is what the controller sees and asks for.
#pragma once

#include <vector>

#include "platform/display_capture.hpp"

namespace nvr::rtc {

// True when `a` is numbered before `b`.
bool display_before(const platform::DisplayOutput& a, const platform::DisplayOutput& b);

// Stable sort of `outputs` (in found order) into display order.
void sort_display_order(std::vector<platform::DisplayOutput>& outputs);

}  // namespace nvr::rtc
