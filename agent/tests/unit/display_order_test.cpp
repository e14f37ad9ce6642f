// Display numbering over the layouts that matter: origin first, then left, then top, ties stable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/display_order.hpp"

namespace nvr::rtc {
namespace {

using platform::DisplayOutput;

// Takes the list by value, so sorting leaves the caller's table untouched. Names stand for the
// outputs, which lets displays with equal positions still be told apart.
std::vector<std::string> names_in_order(std::vector<DisplayOutput> outputs) {
  sort_display_order(outputs);
  std::vector<std::string> names;
  for (const auto& o : outputs)
    names.push_back(o.name);
  return names;
}

TEST(DisplayOrder, OrdersTheLayoutsThatMatter) {
  struct Case {
    const char* what;
    std::vector<DisplayOutput> found;
    std::vector<std::string> expected;
  };
  // Each output is given as left, top, width, height and name. In the stacked case "p" leads
  // because it sits at 0, 0, although "top" lies higher at -1080. The tied displays differ in
  // size, so a comparison that used size could break the order found.
  const Case cases[] = {
      {"primary, then the display left of it, then the one right of it",
       {{1920, 0, 1920, 1080, "right"},
        {0, 0, 1920, 1080, "primary"},
        {-1920, 0, 1920, 1080, "left"}},
       {"primary", "left", "right"}},
      {"cloned displays at the origin keep the order found",
       {{0, 0, 1280, 1024, "first"}, {0, 0, 1920, 1080, "second"}},
       {"first", "second"}},
      {"stacked at the same left by ascending top",
       {{0, 2160, 3840, 2160, "bottom"}, {0, -1080, 1920, 1080, "top"}, {0, 0, 1920, 1080, "p"}},
       {"p", "top", "bottom"}},
      {"no display at the origin: by left, then top",
       {{100, 50, 800, 600, "b"}, {100, -600, 800, 600, "a"}, {-800, 700, 800, 600, "c"}},
       {"c", "a", "b"}},
      {"equal rectangles away from the origin keep the order found",
       {{1920, 0, 1280, 1024, "x"}, {1920, 0, 1920, 1080, "y"}, {0, 0, 10, 10, "p"}},
       {"p", "x", "y"}},
      {"a display with left 0 but top not 0 is not primary",
       {{0, 1080, 1920, 1080, "below"}, {-1, 0, 10, 10, "west"}, {0, 0, 1920, 1080, "primary"}},
       {"primary", "west", "below"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names_in_order(c.found), c.expected) << c.what;
}

TEST(DisplayOrder, ComparesLeftAsASignedValue) {
  // The two lefts are 4,000,000,000 apart, more than a signed 32-bit value holds, so comparing by
  // subtraction could overflow. Read as unsigned, -2,000,000,000 would be 2,294,967,296 and sort
  // after the other.
  const DisplayOutput far_left{-2'000'000'000, 5, 10, 10, ""};
  const DisplayOutput right{2'000'000'000, 5, 10, 10, ""};
  EXPECT_TRUE(display_before(far_left, right));
  // The reverse must be false, since sorting needs a strict order.
  EXPECT_FALSE(display_before(right, far_left));
}

}  // namespace
}  // namespace nvr::rtc
