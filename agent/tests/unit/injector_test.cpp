#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "input/injector.hpp"
#include "support/fake_input_sink.hpp"

namespace nvr::platform {
// Readable failure output for the recorded batches.
void PrintTo(const MouseRecord& r, std::ostream* os) {
  *os << "Mouse{dx " << r.dx << ", dy " << r.dy << ", data "
      << static_cast<std::int32_t>(r.mouseData) << ", flags 0x" << std::hex << r.dwFlags << std::dec
      << "}";
}
void PrintTo(const KeyboardRecord& r, std::ostream* os) {
  *os << "Key{vk " << r.wVk << ", scan 0x" << std::hex << r.wScan << ", flags 0x" << r.dwFlags
      << std::dec << "}";
}
void PrintTo(const InputRecord& r, std::ostream* os) {
  std::visit([os](const auto& record) { PrintTo(record, os); }, r);
}
}  // namespace nvr::platform

namespace {

using namespace nvr::input;
using nvr::platform::InputRecord;
using nvr::platform::KeyboardRecord;
using nvr::platform::MouseRecord;
using nvr::platform::VirtualDesktop;
using nvr::rtc::DisplayRect;
using Batches = std::vector<nvr::test::FakeInputSink::Batch>;

constexpr std::uint32_t ABS_MOVE = 0xC001;  // move | virtual desktop | absolute

InputRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
  return MouseRecord{dx, dy, static_cast<std::uint32_t>(data), flags};
}
InputRecord key(std::uint16_t scan, std::uint32_t flags) {
  return KeyboardRecord{0, scan, flags};
}

struct Fixture {
  explicit Fixture(DisplayRect rect = {0, 0, 1920, 1080},
                   VirtualDesktop desktop = {0, 0, 1920, 1080})
      : rect_(std::make_shared<nvr::rtc::SharedDisplayRect>(rect)) {
    sink->set_virtual_desktop(desktop);
  }
  std::shared_ptr<nvr::test::FakeInputSink> sink = std::make_shared<nvr::test::FakeInputSink>();
  std::shared_ptr<nvr::rtc::SharedDisplayRect> rect_;
  std::shared_ptr<nvr::rtc::RequestedDisplay> requested =
      std::make_shared<nvr::rtc::RequestedDisplay>(0);
  InputInjector injector{sink, rect_, requested};
};

struct RecordCase {
  const char* name;
  DisplayRect rect;
  VirtualDesktop desktop;
  std::vector<Event> events;
  Batches expected;
};

void PrintTo(const RecordCase& c, std::ostream* os) {
  *os << c.name;
}

std::string repeat_pattern(std::size_t chars) {
  // One-, two- and three-byte characters, so that counting bytes would cut in the wrong place.
  const char* const pattern[] = {"a", "\xC3\xA9", "\xED\x95\x9C"};
  std::string s;
  for (std::size_t i = 0; i < chars; ++i)
    s += pattern[i % 3];
  return s;
}

Batches typed(const std::u16string& units) {
  nvr::test::FakeInputSink::Batch batch;
  for (char16_t unit : units) {
    batch.push_back(key(unit, 0x4));
    batch.push_back(key(unit, 0x6));
  }
  return {batch};
}

const RecordCase RECORD_CASES[] = {
    {"MoveOnTheRightOfTwoDisplays",
     {1920, 0, 1920, 1080},
     {0, 0, 3840, 1080},
     {Move{0, 0}, Move{65535, 65535}},
     {{mouse(32776, 0, 0, ABS_MOVE)}, {mouse(65535, 65535, 0, ABS_MOVE)}}},
    {"MoveOnADisplayLeftOfThePrimary",
     {-1920, 0, 1920, 1080},
     {-1920, 0, 3840, 1080},
     {Move{0, 0}, Move{65535, 32768}},
     {{mouse(0, 0, 0, ABS_MOVE)}, {mouse(32758, 32737, 0, ABS_MOVE)}}},
    {"WidthOneMapsEveryXToTheLeftEdge",
     {100, 0, 1, 1},
     {0, 0, 1920, 1080},
     {Move{0, 0}, Move{65535, 65535}},
     {{mouse(3415, 0, 0, ABS_MOVE)}, {mouse(3415, 0, 0, ABS_MOVE)}}},
    {"TinyDesktopDividesByOne",
     {0, 0, 2, 2},
     {0, 0, 2, 2},
     {Move{65535, 0}},
     {{mouse(65535, 0, 0, ABS_MOVE)}}},
    {"ButtonPressedTwiceReleasedOnce",
     {},
     {},
     {Btn{0, true}, Btn{0, true}, Btn{0, false}, Btn{0, false}},
     {{mouse(0, 0, 0, 0x0002)}, {mouse(0, 0, 0, 0x0002)}, {mouse(0, 0, 0, 0x0004)}}},
    {"ReleaseNeverPressedAndUnknownButtons",
     {},
     {},
     {Btn{2, false}, Btn{7, true}, Btn{7, false}, Btn{255, true}},
     {}},
    {"ButtonTable",
     {},
     {},
     {Btn{1, true}, Btn{1, false}, Btn{2, true}, Btn{2, false}, Btn{3, true}, Btn{3, false},
      Btn{4, true}, Btn{4, false}},
     {{mouse(0, 0, 0, 0x0020)},
      {mouse(0, 0, 0, 0x0040)},
      {mouse(0, 0, 0, 0x0008)},
      {mouse(0, 0, 0, 0x0010)},
      {mouse(0, 0, 1, 0x0080)},
      {mouse(0, 0, 1, 0x0100)},
      {mouse(0, 0, 2, 0x0080)},
      {mouse(0, 0, 2, 0x0100)}}},
    {"WheelClampedVerticalFirstInTwoCalls",
     {},
     {},
     {Wheel{5000, -5000}, Wheel{0, 0}, Wheel{-120, 0}, Wheel{0, 30}},
     {{mouse(0, 0, 1200, 0x0800)},
      {mouse(0, 0, -1200, 0x1000)},
      {mouse(0, 0, -120, 0x0800)},
      {mouse(0, 0, 30, 0x1000)}}},
    {"KeyPressedTwiceReleasedTwice",
     {},
     {},
     {Key{"KeyA", true}, Key{"KeyA", true}, Key{"KeyA", false}, Key{"KeyA", false}},
     {{key(0x1E, 0x8)}, {key(0x1E, 0x8)}, {key(0x1E, 0xA)}}},
    {"ExtendedKeyCarriesTheFlag",
     {},
     {},
     {Key{"ArrowUp", true}, Key{"ArrowUp", false}, Key{"Numpad8", true}},
     {{key(0x48, 0x9)}, {key(0x48, 0xB)}, {key(0x48, 0x8)}}},
    {"UnknownKeysAndSasInjectNothing",
     {},
     {},
     {Key{"Pause", true}, Key{"F13", true}, Key{"keya", true}, Key{"Pause", false}, Sas{}},
     {}},
    {"CharacterOutsideTheBmpIsTwoUnitsInOneCall",
     {},
     {},
     {Text{"\xF0\x9F\x98\x80"}},  // U+1F600
     typed(u"\xD83D\xDE00")},
    {"ControlCharactersAreTypedAsUnicodeToo",
     {},
     {},
     {Text{"a\n\xED\x95\x9C"}, Text{""}},
     typed(u"a\n\uD55C")},
};

class InjectorRecords : public testing::TestWithParam<RecordCase> {};

TEST_P(InjectorRecords, InjectsExactlyTheseBatches) {
  const RecordCase& c = GetParam();
  Fixture f(c.rect, c.desktop);
  for (const Event& event : c.events)
    f.injector.handle(event);
  EXPECT_EQ(f.sink->take_batches(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, InjectorRecords, testing::ValuesIn(RECORD_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(InjectorText, TypesAtMostTwoHundredCharactersInOneCall) {
  Fixture f;
  f.injector.handle(Text{repeat_pattern(250)});
  const Batches batches = f.sink->take_batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 400u);
  // Characters 0, 1, 2 and the last one typed, 199 (199 % 3 == 1: é).
  EXPECT_EQ(batches[0][0], key(u'a', 0x4));
  EXPECT_EQ(batches[0][2], key(u'\u00E9', 0x4));
  EXPECT_EQ(batches[0][4], key(u'\uD55C', 0x4));
  EXPECT_EQ(batches[0][398], key(u'\u00E9', 0x4));
  EXPECT_EQ(batches[0][399], key(u'\u00E9', 0x6));
}

TEST(InjectorRelease, ReleasesKeysThenButtonsOnceAndNothingAfter) {
  Fixture f;
  f.injector.handle(Btn{0, true});
  f.injector.handle(Key{"ShiftLeft", true});
  f.injector.handle(Key{"Pause", true});  // never remembered
  f.sink->take_batches();

  f.injector.release_held_input();
  EXPECT_EQ(f.sink->take_batches(), (Batches{{key(0x2A, 0xA)}, {mouse(0, 0, 0, 0x0004)}}));
  f.injector.release_held_input();
  EXPECT_TRUE(f.sink->take_batches().empty());
  // Held state is gone too: releases that come afterwards inject nothing.
  f.injector.handle(Btn{0, false});
  f.injector.handle(Key{"ShiftLeft", false});
  EXPECT_TRUE(f.sink->take_batches().empty());
}

TEST(InjectorRelease, ReleasesEveryHeldButtonInOrderWhenDropped) {
  auto sink = std::make_shared<nvr::test::FakeInputSink>();
  {
    InputInjector injector(sink,
                           std::make_shared<nvr::rtc::SharedDisplayRect>(DisplayRect{0, 0, 10, 10}),
                           std::make_shared<nvr::rtc::RequestedDisplay>(0));
    for (std::uint8_t b : {4, 2, 0, 3, 1})
      injector.handle(Btn{b, true});
    injector.handle(Key{"ControlRight", true});
    sink->take_batches();
  }
  EXPECT_EQ(sink->take_batches(), (Batches{{key(0x1D, 0xB)},
                                           {mouse(0, 0, 0, 0x0004)},
                                           {mouse(0, 0, 0, 0x0040)},
                                           {mouse(0, 0, 0, 0x0010)},
                                           {mouse(0, 0, 1, 0x0100)},
                                           {mouse(0, 0, 2, 0x0100)}}));
}

TEST(InjectorScreen, StoresTheIndexUncheckedAndInjectsNothing) {
  Fixture f;
  f.injector.handle(Screen{9});
  EXPECT_EQ(f.requested->load(), 9u);
  EXPECT_TRUE(f.sink->take_batches().empty());
}

TEST(InjectorMove, FollowsTheCapturedRectangleAsItChanges) {
  Fixture f({0, 0, 1920, 1080}, {0, 0, 3840, 1080});
  f.injector.handle(Move{65535, 0});
  f.rect_->store({1920, 0, 1920, 1080});
  f.injector.handle(Move{0, 0});
  EXPECT_EQ(f.sink->take_batches(), (Batches{{mouse(1919 * 65535 / 3839, 0, 0, ABS_MOVE)},
                                             {mouse(32776, 0, 0, ABS_MOVE)}}));
}

}  // namespace

namespace {

// The X11 sink maps absolute moves back to pixels; that must undo the normalisation exactly.
TEST(InputSinkCoordinates, DenormalisingUndoesTheNormalisationForEveryPixel) {
  for (const std::int32_t extent :
       {1, 2, 3, 4, 640, 1279, 1280, 1920, 2560, 3839, 3840, 7680, 16384, 65535}) {
    for (std::int32_t px = 0; px < extent; ++px) {
      const std::int32_t n = nvr::platform::normalise_absolute(px, extent);
      ASSERT_EQ(nvr::platform::denormalise_absolute(n, extent), px) << "extent " << extent;
    }
  }
  EXPECT_EQ(nvr::platform::normalise_absolute(3839, 3840), 65535);
  // Out-of-desktop coordinates stay on its edges.
  EXPECT_EQ(nvr::platform::denormalise_absolute(-5, 1920), 0);
  EXPECT_EQ(nvr::platform::denormalise_absolute(70000, 1920), 1919);
}

}  // namespace
