// The XTest input sink on a private X server: pointer moves, clicks, wheels, keys and typed
// characters as an X client of the test sees them, and typed text as a GTK entry reads it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "input/injector.hpp"
#include "input/key_table.hpp"
#include "platform/input_sink.hpp"
#include "rtc/input_reader.hpp"
#include "support/fake_data_channel.hpp"
#include "support/x_display.hpp"
#include "support/xorg_dummy.hpp"

// Last: Xlib's macros (None, Bool) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

namespace {

namespace asio = boost::asio;
using namespace nvr::input;
using nvr::rtc::DisplayRect;
using Clock = std::chrono::steady_clock;

constexpr auto EVENT_DEADLINE = std::chrono::seconds(5);
constexpr long ALL_INPUT =
    ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;

// The 0..65535 coordinate that picks `pixel` of a span of `extent` pixels.
std::uint16_t coordinate_for(int pixel, int extent) {
  const std::int64_t span = extent - 1;
  return static_cast<std::uint16_t>((std::int64_t{pixel} * 65535 + span - 1) / span);
}

class X11Input : public testing::Test {
 protected:
  static constexpr int WIDTH = 2560;
  static constexpr int HEIGHT = 800;

  void SetUp() override {
    if (!server_.ok()) GTEST_SKIP() << "no X server for the test: " << server_.failure();
    auto sink = nvr::platform::open_input_sink(server_.display());
    ASSERT_TRUE(sink.ok()) << sink.error().describe();
    sink_ = *sink;
    observer_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(observer_, nullptr);
  }

  void TearDown() override {
    injector_.reset();
    sink_.reset();
    if (observer_ != nullptr) XCloseDisplay(observer_);
  }

  // An injector over the given captured rectangle (by default the whole screen).
  InputInjector& injector(DisplayRect rect = {0, 0, WIDTH, HEIGHT}) {
    capture_rect_ = std::make_shared<nvr::rtc::SharedDisplayRect>(rect);
    injector_ = std::make_unique<InputInjector>(sink_, capture_rect_, requested_);
    return *injector_;
  }

  // A small mapped window of the test, with the keyboard focus, that reports all input.
  Window open_window() {
    const Window window =
        XCreateSimpleWindow(observer_, DefaultRootWindow(observer_), 100, 100, 200, 200, 0, 0, 0);
    XSelectInput(observer_, window, ALL_INPUT);
    XMapWindow(observer_, window);
    EXPECT_TRUE(next_event(MapNotify)) << "the window was never mapped";
    XSetInputFocus(observer_, window, RevertToParent, CurrentTime);
    XSync(observer_, False);
    return window;
  }

  // The observer's next event of `type`, skipping others, within the deadline.
  std::optional<XEvent> next_event(int type) {
    const auto deadline = Clock::now() + EVENT_DEADLINE;
    for (;;) {
      while (XPending(observer_) > 0) {
        XEvent event;
        XNextEvent(observer_, &event);
        if (event.type == type) return event;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{ConnectionNumber(observer_), POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(left.count()));
    }
  }

  std::vector<unsigned> pressed_buttons(std::size_t count) {
    std::vector<unsigned> buttons;
    while (buttons.size() < count) {
      const auto event = next_event(ButtonPress);
      if (!event) break;
      buttons.push_back(event->xbutton.button);
    }
    return buttons;
  }

  // The key symbol the server maps to `keycode` now, at its first level.
  KeySym server_keysym(unsigned keycode) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(observer_, static_cast<KeyCode>(keycode), 1, &per);
    const KeySym first = syms != nullptr && per > 0 ? syms[0] : NoSymbol;
    if (syms != nullptr) XFree(syms);
    return first;
  }

  std::pair<int, int> pointer() {
    Window root = 0;
    Window child = 0;
    int root_x = -1;
    int root_y = -1;
    int win_x = 0;
    int win_y = 0;
    unsigned mask = 0;
    XQueryPointer(observer_, DefaultRootWindow(observer_), &root, &child, &root_x, &root_y, &win_x,
                  &win_y, &mask);
    return {root_x, root_y};
  }

  unsigned pointer_buttons() {
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    unsigned mask = 0;
    XQueryPointer(observer_, DefaultRootWindow(observer_), &root, &child, &x, &y, &x, &y, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }

  std::vector<unsigned> pressed_keycodes() {
    char keys[32] = {};
    XQueryKeymap(observer_, keys);
    std::vector<unsigned> down;
    for (unsigned i = 0; i < 256; ++i)
      if (keys[i / 8] & (1 << (i % 8))) down.push_back(i);
    return down;
  }

  // Every key code's symbols, in key code order.
  std::vector<std::vector<KeySym>> keyboard_map() {
    int min = 0;
    int max = 0;
    XDisplayKeycodes(observer_, &min, &max);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(observer_, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<std::vector<KeySym>> rows(static_cast<std::size_t>(max + 1));
    for (int code = min; code <= max && syms != nullptr; ++code) {
      const KeySym* row = syms + static_cast<std::ptrdiff_t>(code - min) * per;
      rows[static_cast<std::size_t>(code)].assign(row, row + per);
    }
    if (syms != nullptr) XFree(syms);
    return rows;
  }

  // Runs setxkbmap on the server with `args`; true when it succeeded.
  bool setxkbmap(const std::string& args) {
    const std::string command = "setxkbmap -display " + server_.display() + " " + args;
    return std::system(command.c_str()) == 0;
  }

  nvr::test::PrivateXServer server_{WIDTH, HEIGHT};
  std::shared_ptr<nvr::platform::InputSink> sink_;
  Display* observer_ = nullptr;
  std::shared_ptr<nvr::rtc::SharedDisplayRect> capture_rect_;
  std::shared_ptr<nvr::rtc::RequestedDisplay> requested_ =
      std::make_shared<nvr::rtc::RequestedDisplay>(0);
  std::unique_ptr<InputInjector> injector_;
};

TEST_F(X11Input, ReportsTheRootWindowAsTheVirtualDesktop) {
  EXPECT_EQ(sink_->virtual_desktop(), (nvr::platform::VirtualDesktop{0, 0, WIDTH, HEIGHT}));
  EXPECT_EQ(sink_->primary_size(), (nvr::platform::ScreenSize{WIDTH, HEIGHT}));
}

TEST_F(X11Input, MoveLandsOnTheExpectedPixelOfTheCapturedDisplay) {
  // The right half of the screen stands for a second display beside the primary one.
  auto& inject = injector({1280, 0, 1280, 800});
  struct Case {
    Move move;
    std::pair<int, int> pixel;
  };
  const Case cases[] = {
      {{0, 0}, {1280, 0}},
      {{65535, 65535}, {2559, 799}},
      {{32768, 16384}, {1280 + 639, 199}},
      {{coordinate_for(1, 1280), coordinate_for(798, 800)}, {1281, 798}},
  };
  for (const Case& c : cases) {
    inject.handle(c.move);
    EXPECT_EQ(pointer(), c.pixel) << c.move.x << "," << c.move.y;
  }
}

TEST_F(X11Input, ButtonsAndWheelsReachTheWindowAsXButtons) {
  const Window window = open_window();
  auto& inject = injector();
  inject.handle(Move{coordinate_for(200, WIDTH), coordinate_for(200, HEIGHT)});
  for (std::uint8_t b = 0; b < 5; ++b) {
    inject.handle(Btn{b, true});
    inject.handle(Btn{b, false});
  }
  EXPECT_EQ(pressed_buttons(5), (std::vector<unsigned>{1, 2, 3, 8, 9}));

  // Half a detent waits for the other half; larger turns give one click per detent.
  inject.handle(Wheel{60, 0});
  inject.handle(Wheel{60, 0});
  inject.handle(Wheel{-240, 0});
  inject.handle(Wheel{0, 120});
  inject.handle(Wheel{0, -100});
  inject.handle(Wheel{0, -20});
  EXPECT_EQ(pressed_buttons(5), (std::vector<unsigned>{4, 5, 5, 7, 6}));
  XDestroyWindow(observer_, window);
}

TEST_F(X11Input, EveryKeyOfTheTableArrivesOnItsOwnKeycode) {
  open_window();
  auto& inject = injector();
  std::set<unsigned> keycodes;
  for (const auto& row : key_table()) {
    inject.handle(Key{std::string(row.code), true});
    inject.handle(Key{std::string(row.code), false});
    const auto event = next_event(KeyPress);
    ASSERT_TRUE(event) << row.code << " never arrived";
    EXPECT_TRUE(keycodes.insert(event->xkey.keycode).second)
        << row.code << " shares keycode " << event->xkey.keycode;
  }
}

TEST_F(X11Input, PlainAndExtendedKeysGiveTheirOwnSymbols) {
  open_window();
  auto& inject = injector();
  const std::pair<const char*, KeySym> cases[] = {
      {"KeyA", XK_a},
      {"Digit1", XK_1},
      {"Enter", XK_Return},
      {"NumpadEnter", XK_KP_Enter},
      {"ControlLeft", XK_Control_L},
      {"ControlRight", XK_Control_R},
      {"AltLeft", XK_Alt_L},
      {"Slash", XK_slash},
      {"NumpadDivide", XK_KP_Divide},
      {"NumpadMultiply", XK_KP_Multiply},
      {"PrintScreen", XK_Print},
      {"Numpad8", XK_KP_Up},
      {"ArrowUp", XK_Up},
      {"Numpad4", XK_KP_Left},
      {"ArrowLeft", XK_Left},
      {"Numpad0", XK_KP_Insert},
      {"Insert", XK_Insert},
      {"NumpadDecimal", XK_KP_Delete},
      {"Delete", XK_Delete},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Prior},
      {"PageDown", XK_Next},
      {"MetaLeft", XK_Super_L},
      {"ContextMenu", XK_Menu},
      {"F11", XK_F11},
      {"ShiftRight", XK_Shift_R},
  };
  for (const auto& [code, keysym] : cases) {
    inject.handle(Key{code, true});
    inject.handle(Key{code, false});
    const auto event = next_event(KeyPress);
    ASSERT_TRUE(event) << code;
    EXPECT_EQ(server_keysym(event->xkey.keycode), keysym) << code;
  }
}

TEST_F(X11Input, TextArrivesAsItsCharactersThroughSpareKeycodes) {
  open_window();
  auto& inject = injector();
  // Korean, a repeated letter, and a character outside the BMP (a surrogate pair on the wire).
  inject.handle(
      Text{"\xED\x95\x9C"
           "all"
           "\xF0\x9F\x98\x80"});
  const KeySym expected[] = {0x100D55C, XK_a, XK_l, XK_l, 0x101F600};
  for (const KeySym keysym : expected) {
    const auto event = next_event(KeyPress);
    ASSERT_TRUE(event) << std::hex << keysym;
    EXPECT_EQ(server_keysym(event->xkey.keycode), keysym);
  }
  EXPECT_TRUE(pressed_keycodes().empty());
}

TEST_F(X11Input, SpareKeycodeTakenOverByALayoutIsLeftAlone) {
  open_window();
  auto& inject = injector();
  inject.handle(Text{"\xED\x95\x9C"});
  const auto first = next_event(KeyPress);
  ASSERT_TRUE(first);
  const auto taken = static_cast<KeyCode>(first->xkey.keycode);
  // Another client (a layout switch) gives the key code symbols of its own.
  KeySym layout[2] = {XK_q, XK_Q};
  XChangeKeyboardMapping(observer_, taken, 2, layout, 1);
  XSync(observer_, False);

  inject.handle(Text{"\xED\x95\x9C"});
  const auto second = next_event(KeyPress);
  ASSERT_TRUE(second);
  EXPECT_NE(second->xkey.keycode, first->xkey.keycode);
  EXPECT_EQ(server_keysym(second->xkey.keycode), 0x100D55Cu);

  injector_.reset();
  sink_.reset();  // closing restores only the key codes the sink still owns
  EXPECT_EQ(server_keysym(taken), static_cast<KeySym>(XK_q));
  EXPECT_EQ(server_keysym(second->xkey.keycode), static_cast<KeySym>(NoSymbol));
}

TEST_F(X11Input, NothingStaysPressedAfterTheReaderEnds) {
  open_window();
  asio::io_context io;
  auto channel = std::make_shared<nvr::test::ScriptedDataChannel>();
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await nvr::rtc::run_input_reader(
            channel,
            std::make_shared<nvr::rtc::SharedDisplayRect>(DisplayRect{0, 0, WIDTH, HEIGHT}),
            requested_, sink_);
        ended = true;
      },
      asio::detached);
  const auto run_ready = [&io] {
    io.restart();
    while (io.poll() > 0) {
    }
  };

  channel->push_message(R"({"m":"key","code":"ShiftLeft","d":true})");
  channel->push_message(R"({"m":"key","code":"ArrowUp","d":true})");
  channel->push_message(R"({"m":"move","x":16384,"y":16384})");
  channel->push_message(R"(["btn",0,true])");
  channel->push_message(R"({"m":"text","s":"\ud55c"})");
  run_ready();
  XSync(observer_, False);
  EXPECT_EQ(pressed_keycodes().size(), 2u);
  EXPECT_EQ(pointer_buttons(), static_cast<unsigned>(Button1Mask));
  const auto typed = next_event(KeyPress);
  ASSERT_TRUE(typed);

  channel->push_close();
  run_ready();
  EXPECT_TRUE(ended);
  XSync(observer_, False);
  EXPECT_TRUE(pressed_keycodes().empty());
  EXPECT_EQ(pointer_buttons(), 0u);
}

// Several monitors need Xorg with the dummy driver: the primary size comes from RandR, and a
// move picks the pixel of whichever monitor is captured, also one left of the primary.
TEST(X11InputMonitors, PrimarySizeFromRandrAndMovesOnEachMonitor) {
  nvr::test::DummyXorg server;
  if (!server.ok()) GTEST_SKIP() << "no Xorg with the dummy driver: " << server.failure();
  ASSERT_TRUE(server.set_monitors({{"DUMMY0", "1024x768", 800, 0}, {"DUMMY1", "800x600", 0, 0}}));
  auto sink = nvr::platform::open_input_sink(server.display());
  ASSERT_TRUE(sink.ok()) << sink.error().describe();
  EXPECT_EQ((*sink)->primary_size(), (nvr::platform::ScreenSize{1024, 768}));
  const auto desktop = (*sink)->virtual_desktop();
  EXPECT_GE(desktop.width, 1824);
  EXPECT_GE(desktop.height, 768);

  Display* observer = XOpenDisplay(server.display().c_str());
  ASSERT_NE(observer, nullptr);
  const auto pointer = [observer] {
    Window root = 0;
    Window child = 0;
    int x = -1;
    int y = -1;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    XQueryPointer(observer, DefaultRootWindow(observer), &root, &child, &x, &y, &wx, &wy, &mask);
    return std::pair{x, y};
  };
  auto rect = std::make_shared<nvr::rtc::SharedDisplayRect>(DisplayRect{0, 0, 800, 600});
  InputInjector inject(*sink, rect, std::make_shared<nvr::rtc::RequestedDisplay>(0));
  inject.handle(Move{65535, 65535});
  EXPECT_EQ(pointer(), (std::pair{799, 599}));
  rect->store({800, 0, 1024, 768});
  inject.handle(Move{0, 32768});
  EXPECT_EQ(pointer(), (std::pair{800, 383}));
  XCloseDisplay(observer);
}

}  // namespace

namespace {

// `count` distinct Hangul syllables from `first` on, as UTF-8.
std::string hangul(char32_t first, int count) {
  std::string out;
  for (char32_t c = first; c < first + static_cast<char32_t>(count); ++c) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// A GTK window with one entry, in a child process of its own (GTK is set up once per process).
// The child writes "ready" once the entry has the keyboard focus, and the entry's whole text on a
// line of its own after every change.
class GtkEntryWindow {
 public:
  explicit GtkEntryWindow(const std::string& display) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      run_child(display, fds[1]);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~GtkEntryWindow() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // Reads the child's lines until one equals `line`, within the deadline; the last line read.
  std::string wait_for_line(const std::string& line) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string last;
    for (;;) {
      for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
        last = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (last == line) return last;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || out_ < 0) return last;
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return last;  // the child has gone
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  struct Child {
    GtkWidget* window;
    int out;
  };

  static void write_line(int out, const std::string& line) {
    const std::string text = line + "\n";
    if (write(out, text.data(), text.size()) < 0) _exit(4);
  }

  [[noreturn]] static void run_child(const std::string& display, int out) {
    setenv("DISPLAY", display.c_str(), 1);
    if (!gtk_init_check(nullptr, nullptr)) _exit(3);
    Child child{gtk_window_new(GTK_WINDOW_TOPLEVEL), out};
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(child.window), entry);
    gtk_widget_show_all(child.window);
    gtk_window_present(GTK_WINDOW(child.window));
    g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer data) {
                       write_line(static_cast<Child*>(data)->out, gtk_entry_get_text(GTK_ENTRY(e)));
                     }),
                     &child);
    // Ready once the window has the keyboard focus; with no window manager to give it, ask
    // again until the server has.
    g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
          auto* c = static_cast<Child*>(data);
          if (!gtk_window_is_active(GTK_WINDOW(c->window))) {
            gtk_window_present(GTK_WINDOW(c->window));
            return G_SOURCE_CONTINUE;
          }
          write_line(c->out, "ready");
          return G_SOURCE_REMOVE;
        },
        &child);
    gtk_main();
    _exit(0);
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace

// More distinct characters in one text than there are spare key codes, then a layout change,
// then as many again: the entry reads every character as typed, and no key code that the new
// layout gave symbols of its own is changed.
TEST_F(X11Input, LongTextsAroundALayoutChangeArriveWholeInAGtkEntry) {
  GtkEntryWindow window(server_.display());
  ASSERT_EQ(window.wait_for_line("ready"), "ready");
  auto& inject = injector();

  const std::string first = hangul(0xAC00, 40);
  inject.handle(Text{first});
  ASSERT_EQ(window.wait_for_line(first), first);

  // Japanese gives symbols to key codes that the US layout leaves free, and empties the codes
  // the sink had mapped.
  ASSERT_TRUE(setxkbmap("-layout jp"));
  const auto layout = keyboard_map();

  const std::string second = hangul(0xB098, 40);
  inject.handle(Text{second});
  EXPECT_EQ(window.wait_for_line(first + second), first + second);

  const auto now = keyboard_map();
  int kept = 0;
  for (std::size_t code = 0; code < layout.size(); ++code) {
    const bool has_symbols = std::any_of(layout[code].begin(), layout[code].end(),
                                         [](KeySym s) { return s != NoSymbol; });
    if (!has_symbols) continue;
    EXPECT_EQ(now[code], layout[code]) << "key code " << code << " of the layout was changed";
    ++kept;
  }
  EXPECT_GT(kept, 100);
  EXPECT_TRUE(pressed_keycodes().empty());
}

// The reload that a user's layout switch does empties every spare code; typing goes on.
TEST_F(X11Input, TypingGoesOnAfterALayoutReloadEmptiedTheSpareCodes) {
  open_window();
  auto& inject = injector();
  // More than the spare codes, so every one of them was used before the reload.
  inject.handle(Text{hangul(0xAC00, 30)});
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(next_event(KeyPress)) << "character " << i << " never arrived";
  ASSERT_TRUE(setxkbmap("-layout us"));

  inject.handle(
      Text{"\xED\x95\x9C"
           "ok"});
  const KeySym expected[] = {0x100D55C, XK_o, XK_k};
  for (const KeySym keysym : expected) {
    const auto event = next_event(KeyPress);
    ASSERT_TRUE(event) << std::hex << keysym << " never arrived";
    EXPECT_EQ(server_keysym(event->xkey.keycode), keysym);
  }
}
