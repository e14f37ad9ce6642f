// The window and the consent prompt on a private X server, driven by real pointer and key events.
//
// GTK can be set up only once per process and the window ends its process when it closes, so
// every scenario runs in a forked child with its own UI thread, exactly as the agent runs it. The
// child's main thread plays the user and the signalling side; it reports a failed check on stderr
// and exit code 1, and success with exit code 0. The parent only starts the X server, waits for
// the child with a deadline and reads the outcome.
#include <gtest/gtest.h>

// Before Xlib's macros (None, Bool), which break them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/runtime.hpp"
#include "signal/password_proof.hpp"
#include "signal/session_control.hpp"
#include "signal/session_mac.hpp"
#include "support/fake_peer.hpp"

// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "support/x_display.hpp"
#include "ui/consent.hpp"
#include "ui/ui_shared.hpp"
#include "ui/window.hpp"
#include "ui/window_logic.hpp"

namespace nvr::ui {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto CHILD_LIMIT = 90s;
constexpr auto STEP_LIMIT = 20s;

// ---- parent side -------------------------------------------------------------------------------

struct ChildOutcome {
  bool timed_out = false;
  bool exited = false;
  int code = -1;
  std::string output;  // the child's stderr
};

ChildOutcome run_child(const std::function<void()>& body) {
  ChildOutcome outcome;
  int fds[2];
  if (pipe(fds) != 0) {
    outcome.output = "pipe failed";
    return outcome;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    body();
    std::fputs("scenario returned instead of ending its process\n", stderr);
    _exit(2);
  }
  close(fds[1]);
  const auto deadline = Clock::now() + CHILD_LIMIT;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      outcome.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;  // every writer is gone: the child has ended
    outcome.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exited = WIFEXITED(status);
  outcome.code = outcome.exited ? WEXITSTATUS(status) : -1;
  return outcome;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::PrivateXServer>();
    if (!server_->ok()) GTEST_SKIP() << "no X display server can run here: " << server_->failure();
  }

  // Runs a scenario that must end its process with exit code 0.
  void expect_scenario_passes(const std::function<void(const std::string&)>& scenario) {
    const std::string display = server_->display();
    const ChildOutcome outcome = run_child([&] {
      scenario(display);
      _exit(0);
    });
    EXPECT_FALSE(outcome.timed_out) << outcome.output;
    EXPECT_TRUE(outcome.exited) << outcome.output;
    EXPECT_EQ(outcome.code, 0) << outcome.output;
    EXPECT_EQ(outcome.output.find("CRITICAL"), std::string::npos) << outcome.output;
  }

  std::unique_ptr<test::PrivateXServer> server_;
};

// ---- child side --------------------------------------------------------------------------------

[[noreturn]] void fail(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  _exit(1);
}

#define CHILD_CHECK(condition, what)                                              \
  do {                                                                            \
    if (!(condition))                                                             \
      fail(std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " + (what) + \
           " [" #condition "]");                                                  \
  } while (false)

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = STEP_LIMIT) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Runs `job` on the UI thread and waits for its result.
template <class Job>
auto on_ui(Job job) -> decltype(job()) {
  using Result = decltype(job());
  struct Call {
    Job job;
    std::promise<Result> result;
  };
  auto* call = new Call{std::move(job), {}};
  std::future<Result> future = call->result.get_future();
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<Call> c(static_cast<Call*>(data));
        if constexpr (std::is_void_v<Result>) {
          c->job();
          c->result.set_value();
        } else {
          c->result.set_value(c->job());
        }
        return G_SOURCE_REMOVE;
      },
      call);
  if (future.wait_for(STEP_LIMIT) != std::future_status::ready) fail("the UI thread hung");
  return future.get();
}

// UI thread only.
GtkWidget* find_named(GtkWidget* root, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(root), name) == 0) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GtkWidget* found = nullptr;
  std::vector<GtkWidget*> children;
  gtk_container_forall(
      GTK_CONTAINER(root),
      [](GtkWidget* child, gpointer out) {
        static_cast<std::vector<GtkWidget*>*>(out)->push_back(child);
      },
      &children);
  for (GtkWidget* child : children) {
    if ((found = find_named(child, name))) break;
  }
  return found;
}

// UI thread only: every mapped top-level window with the given widget name, oldest first.
std::vector<GtkWidget*> toplevels_named(const char* name) {
  std::vector<GtkWidget*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* item = all; item; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    if (g_strcmp0(gtk_widget_get_name(widget), name) == 0 && gtk_widget_get_mapped(widget)) {
      out.push_back(widget);
    }
  }
  g_list_free(all);
  return out;
}

GtkWidget* main_widget(const char* name) {
  const auto windows = toplevels_named(WIDGET_WINDOW);
  return windows.empty() ? nullptr : find_named(windows.front(), name);
}

std::string label_text(const char* name) {
  return on_ui([name] { return std::string(gtk_label_get_text(GTK_LABEL(main_widget(name)))); });
}

// UI thread only: the centre of a widget in root-window coordinates.
std::pair<int, int> screen_centre(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0;
  int y = 0;
  gtk_widget_translate_coordinates(widget, top, gtk_widget_get_allocated_width(widget) / 2,
                                   gtk_widget_get_allocated_height(widget) / 2, &x, &y);
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
  return {origin_x + x, origin_y + y};
}

void xdotool(const std::string& arguments) {
  const std::string command = "xdotool " + arguments;
  CHILD_CHECK(std::system(command.c_str()) == 0, "xdotool failed: " + command);
}

// A real pointer click on the centre of the widget that `find` returns on the UI thread.
void click(const std::function<GtkWidget*()>& find) {
  const auto [x, y] = on_ui([&] {
    GtkWidget* widget = find();
    CHILD_CHECK(widget != nullptr, "nothing to click");
    return screen_centre(widget);
  });
  xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
}

void click_named(const char* name) {
  click([name] { return main_widget(name); });
}

// What a window manager sends when the user closes a window.
void send_close_request(const std::string& display, Window window) {
  ::Display* x = XOpenDisplay(display.c_str());
  CHILD_CHECK(x != nullptr, "no X connection");
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, window, False, NoEventMask, &event);
  XCloseDisplay(x);
}

Window xid_of(GtkWidget* window) {
  return gdk_x11_window_get_xid(gtk_widget_get_window(window));
}

// The agent's process as start-up builds it: the shared state, published, and the UI thread.
class ChildAgent {
 public:
  explicit ChildAgent(const std::string& display,
                      const std::function<void(UiShared&)>& before_window = {}) {
    setenv("DISPLAY", display.c_str(), 1);
    auto [tx, rx] = rt::unbounded_queue<UiEvent>();
    events_ = std::move(rx);
    ui_ = std::make_shared<UiShared>(std::move(tx), std::string(STATUS_CONNECTING));
    if (before_window) before_window(*ui_);
    publish_ui_shared(ui_);
    std::thread(ui_thread_main).detach();
    // Calls queued for the UI thread wait until its main loop runs.
    CHILD_CHECK(
        poll_until([] { return on_ui([] { return !toplevels_named(WIDGET_WINDOW).empty(); }); }),
        "the window never appeared");
  }

  UiShared& ui() { return *ui_; }

  // The next event the window sent, waiting for it.
  UiEvent next_event() {
    std::optional<UiEvent> event;
    CHILD_CHECK(poll_until([&] { return (event = events_.try_recv()).has_value(); }),
                "the window sent nothing");
    return *event;
  }

  // After the last event has been taken: nothing further is queued.
  bool no_more_events() { return !events_.try_recv().has_value(); }

 private:
  std::shared_ptr<UiShared> ui_;
  rt::Receiver<UiEvent> events_;
};

std::string chat_text(const UiEvent& event) {
  CHILD_CHECK(std::holds_alternative<ChatRequest>(event), "expected a Chat request");
  return std::get<ChatRequest>(event).text;
}

void set_input(const std::string& text) {
  on_ui([&] { gtk_entry_set_text(GTK_ENTRY(main_widget(WIDGET_CHAT_INPUT)), text.c_str()); });
}

std::string input_text() {
  return on_ui(
      [] { return std::string(gtk_entry_get_text(GTK_ENTRY(main_widget(WIDGET_CHAT_INPUT)))); });
}

bool change_password_enabled() {
  return on_ui([] { return gtk_widget_is_sensitive(main_widget(WIDGET_CHANGE_PASSWORD)) != 0; });
}

std::string repeat(std::string_view unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += unit;
  return out;
}

// ---- the window --------------------------------------------------------------------------------

TEST_F(WindowTest, ShowsTheStateAfterEverySetter) {
  expect_scenario_passes([](const std::string& display) {
    // A change made before the window exists is shown by its first refresh.
    ChildAgent agent(display, [](UiShared& ui) { ui.set_password("Ab3xK9pQ"); });
    CHILD_CHECK(label_text(WIDGET_ACCESS_CAPTION) == "내 접속 번호", "access caption");
    CHILD_CHECK(label_text(WIDGET_PASSWORD_CAPTION) == "비밀번호", "password caption");
    CHILD_CHECK(label_text(WIDGET_ACCESS_NUMBER) == "-", "empty access number shows a dash");
    CHILD_CHECK(label_text(WIDGET_PASSWORD) == "Ab3xK9pQ", "password set before the window");
    CHILD_CHECK(label_text(WIDGET_STATUS) == STATUS_CONNECTING, "first status");
    CHILD_CHECK(on_ui([] {
                  return std::string(
                      gtk_window_get_title(GTK_WINDOW(toplevels_named(WIDGET_WINDOW).front())));
                }) == WINDOW_TITLE,
                "title");

    agent.ui().set_access_number("123 456 789");
    CHILD_CHECK(poll_until([] { return label_text(WIDGET_ACCESS_NUMBER) == "123 456 789"; }),
                "access number after set_access_number");
    agent.ui().set_password("");
    CHILD_CHECK(poll_until([] { return label_text(WIDGET_PASSWORD) == "-"; }),
                "empty password shows a dash");
    agent.ui().set_status("");
    CHILD_CHECK(poll_until([] { return label_text(WIDGET_STATUS).empty(); }),
                "an empty status shows nothing");

    const auto status_rgb = [] {
      return on_ui([] {
        GdkRGBA color;
        GtkStyleContext* style = gtk_widget_get_style_context(main_widget(WIDGET_STATUS));
        gtk_style_context_get_color(style, gtk_style_context_get_state(style), &color);
        return Rgb{static_cast<std::uint8_t>(color.red * 255 + 0.5),
                   static_cast<std::uint8_t>(color.green * 255 + 0.5),
                   static_cast<std::uint8_t>(color.blue * 255 + 0.5)};
      });
    };
    agent.ui().set_status("상담원이 이 PC에 연결되어 있어요.");
    agent.ui().set_live(true);
    CHILD_CHECK(poll_until([&] { return status_rgb() == COLOR_STATUS_LIVE; }), "live colour");
    CHILD_CHECK(label_text(WIDGET_STATUS) == "상담원이 이 PC에 연결되어 있어요.", "live status");
    agent.ui().set_live(false);
    CHILD_CHECK(poll_until([&] { return status_rgb() == COLOR_STATUS; }), "idle colour");
  });
}

TEST_F(WindowTest, SendButtonTrimsCutsClearsAndNeverSendsEmptyText) {
  expect_scenario_passes([](const std::string& display) {
    ChildAgent agent(display);

    // Empty input: nothing happens. The change-password click behind it proves the send click
    // was handled first, since X delivers the two in order.
    click_named(WIDGET_SEND);
    click_named(WIDGET_CHANGE_PASSWORD);
    CHILD_CHECK(std::holds_alternative<ChangePasswordRequest>(agent.next_event()),
                "an empty input sent something");

    // White space only: the input is cleared and nothing is sent.
    set_input(" \t\u3000 \u00a0 ");
    click_named(WIDGET_SEND);
    CHILD_CHECK(poll_until([] { return input_text().empty(); }), "white space was not cleared");
    click_named(WIDGET_CHANGE_PASSWORD);
    CHILD_CHECK(std::holds_alternative<ChangePasswordRequest>(agent.next_event()),
                "white space only sent something");

    // 600 characters: the first 500 go out, the input is cleared, the rest is lost.
    set_input(repeat("가", 600));
    click_named(WIDGET_SEND);
    CHILD_CHECK(chat_text(agent.next_event()) == repeat("가", 500), "600 characters");
    CHILD_CHECK(input_text().empty(), "input kept after sending");

    // Typed text: Enter in the input sends nothing, the button sends it trimmed.
    click_named(WIDGET_CHAT_INPUT);
    xdotool("type --delay 5 '  hello there '");
    CHILD_CHECK(poll_until([] { return input_text() == "  hello there "; }),
                "typed text did not arrive: \"" + input_text() + "\"");
    xdotool("key Return");
    click_named(WIDGET_SEND);
    CHILD_CHECK(chat_text(agent.next_event()) == "hello there", "typed text");
    CHILD_CHECK(agent.no_more_events(), "Enter sent a line of its own");

    // The window does not echo what it sends.
    CHILD_CHECK(on_ui([] {
                  GtkTextBuffer* buffer =
                      gtk_text_view_get_buffer(GTK_TEXT_VIEW(main_widget(WIDGET_CHAT_LOG)));
                  return gtk_text_buffer_get_char_count(buffer);
                }) == 0,
                "the log echoed a sent line");
  });
}

TEST_F(WindowTest, ChangePasswordIsDisabledWhileLive) {
  expect_scenario_passes([](const std::string& display) {
    ChildAgent agent(display);
    CHILD_CHECK(change_password_enabled(), "disabled before any session");

    agent.ui().set_live(true);
    CHILD_CHECK(poll_until([] { return !change_password_enabled(); }), "enabled while live");
    click_named(WIDGET_CHANGE_PASSWORD);
    set_input("after");
    click_named(WIDGET_SEND);
    CHILD_CHECK(chat_text(agent.next_event()) == "after", "the disabled button sent a request");

    agent.ui().set_live(false);
    CHILD_CHECK(poll_until(change_password_enabled), "still disabled after the session");
    click_named(WIDGET_CHANGE_PASSWORD);
    CHILD_CHECK(std::holds_alternative<ChangePasswordRequest>(agent.next_event()),
                "the enabled button sent nothing");
  });
}

TEST_F(WindowTest, ChatLogHolds200LinesAndShowsItsEnd) {
  expect_scenario_passes([](const std::string& display) {
    ChildAgent agent(display);
    std::deque<std::string> kept;
    for (int i = 1; i <= 201; ++i) {
      agent.ui().push_chat_line("상담원: line " + std::to_string(i));
      if (i > 1) kept.push_back("상담원: line " + std::to_string(i));
    }
    const std::string expected = chat_log_text(kept);

    const auto log_text = [] {
      return on_ui([] {
        GtkTextBuffer* buffer =
            gtk_text_view_get_buffer(GTK_TEXT_VIEW(main_widget(WIDGET_CHAT_LOG)));
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        std::string out(text);
        g_free(text);
        return out;
      });
    };
    CHILD_CHECK(poll_until([&] { return log_text() == expected; }), "log text of lines 2 to 201");

    // The caret is at the end and the last line is fully in view.
    const auto at_end = [] {
      return on_ui([] {
        auto* view = GTK_TEXT_VIEW(main_widget(WIDGET_CHAT_LOG));
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
        GtkTextIter caret;
        GtkTextIter end;
        gtk_text_buffer_get_iter_at_mark(buffer, &caret, gtk_text_buffer_get_insert(buffer));
        gtk_text_buffer_get_end_iter(buffer, &end);
        GdkRectangle visible;
        gtk_text_view_get_visible_rect(view, &visible);
        int line_y = 0;
        int line_height = 0;
        gtk_text_view_get_line_yrange(view, &end, &line_y, &line_height);
        GtkAdjustment* adjustment = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
        const bool scrolled_down = gtk_adjustment_get_value(adjustment) > 0;
        return gtk_text_iter_equal(&caret, &end) && scrolled_down && line_height > 0 &&
               line_y >= visible.y && line_y + line_height <= visible.y + visible.height;
      });
    };
    CHILD_CHECK(poll_until(at_end), "the log does not show its last line");

    // A later line is shown at the end too.
    agent.ui().push_chat_line("나: 마지막");
    CHILD_CHECK(poll_until([&] { return log_text().ends_with("\n나: 마지막"); }), "new line");
    CHILD_CHECK(poll_until(at_end), "the log does not follow a new line");

    agent.ui().clear_chat();
    CHILD_CHECK(poll_until([&] { return log_text().empty(); }), "clear_chat left lines");
  });
}

TEST_F(WindowTest, LayoutFollowsTheDisplayResolution) {
  struct Case {
    const char* name;
    const char* xft_dpi;    // the X resource desktops set, or null
    const char* gdk_scale;  // the integer window scale, or null
    int x_width;            // the window in X pixels
    int x_height;
    int large_px;  // fonts in logical pixels
    int normal_px;
    int small_px;
    LayoutRect send;  // in logical pixels
  };
  const Case cases[] = {
      {"96 dpi", nullptr, nullptr, 440, 500, 28, 14, 12, {324, 392, 80, 30}},
      {"scale 2", nullptr, "2", 880, 1000, 28, 14, 12, {324, 392, 80, 30}},
      // Last: the resource stays on the server for the cases after it.
      {"144 dpi", "144", nullptr, 660, 750, 42, 21, 18, {486, 588, 120, 45}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.xft_dpi) {
      const std::string command = "echo 'Xft.dpi: " + std::string(c.xft_dpi) +
                                  "' | DISPLAY=" + server_->display() + " xrdb -merge";
      ASSERT_EQ(std::system(command.c_str()), 0);
    }
    expect_scenario_passes([&](const std::string& display) {
      if (c.gdk_scale) setenv("GDK_SCALE", c.gdk_scale, 1);
      ChildAgent agent(display);
      const auto [width, height] = on_ui([] {
        GtkWidget* window = toplevels_named(WIDGET_WINDOW).front();
        GdkWindow* gdk_window = gtk_widget_get_window(window);
        const int scale = gdk_window_get_scale_factor(gdk_window);
        return std::pair{gdk_window_get_width(gdk_window) * scale,
                         gdk_window_get_height(gdk_window) * scale};
      });
      CHILD_CHECK(width == c.x_width && height == c.x_height,
                  "window " + std::to_string(width) + "x" + std::to_string(height));

      const auto font_px = [](const char* name) {
        return on_ui([name] {
          GtkWidget* widget = main_widget(name);
          if (GTK_IS_BUTTON(widget)) widget = gtk_bin_get_child(GTK_BIN(widget));
          GtkStyleContext* style = gtk_widget_get_style_context(widget);
          PangoFontDescription* font = nullptr;
          gtk_style_context_get(style, gtk_style_context_get_state(style), "font", &font, nullptr);
          // Style sheets give points at the widget's resolution unless the size is absolute.
          double px = pango_font_description_get_size(font) / double(PANGO_SCALE);
          if (!pango_font_description_get_size_is_absolute(font)) {
            px = px * pango_cairo_context_get_resolution(gtk_widget_get_pango_context(widget)) /
                 72.0;
          }
          const bool bold = pango_font_description_get_weight(font) >= PANGO_WEIGHT_BOLD;
          pango_font_description_free(font);
          return std::pair{static_cast<int>(std::lround(px)), bold};
        });
      };
      const auto check_font = [&](const char* name, int px, bool bold) {
        const auto [got_px, got_bold] = font_px(name);
        CHILD_CHECK(
            got_px == px && got_bold == bold,
            std::string(name) + ": " + std::to_string(got_px) + "px" + (got_bold ? " bold" : ""));
      };
      check_font(WIDGET_ACCESS_NUMBER, c.large_px, true);
      check_font(WIDGET_PASSWORD, c.large_px, true);
      check_font(WIDGET_STATUS, c.normal_px, false);
      check_font(WIDGET_SEND, c.normal_px, false);
      check_font(WIDGET_CHAT_INPUT, c.normal_px, false);
      check_font(WIDGET_CHAT_LOG, c.normal_px, false);
      check_font(WIDGET_ACCESS_CAPTION, c.small_px, false);

      const auto send = on_ui([] {
        GtkAllocation a;
        gtk_widget_get_allocation(main_widget(WIDGET_SEND), &a);
        return LayoutRect{a.x, a.y, a.width, a.height};
      });
      CHILD_CHECK(send.x == c.send.x && send.y == c.send.y && send.width == c.send.width &&
                      send.height == c.send.height,
                  "send button at " + std::to_string(send.x) + "," + std::to_string(send.y) + " " +
                      std::to_string(send.width) + "x" + std::to_string(send.height));
    });
  }
}

TEST_F(WindowTest, ClosingTheWindowEndsTheProcessWithCodeZero) {
  const std::string display = server_->display();
  const ChildOutcome outcome = run_child([&] {
    ChildAgent agent(display);
    agent.ui().set_live(true);
    // A thread that never ends, as the run time's threads never do: nothing may wait for it.
    std::promise<void> never;
    std::thread([f = never.get_future()] { f.wait(); }).detach();
    const Window window = on_ui([] { return xid_of(toplevels_named(WIDGET_WINDOW).front()); });
    std::fputs("closing\n", stderr);
    send_close_request(display, window);
    poll_until([] { return false; }, STEP_LIMIT);
    fail("closing the window did not end the process");
  });
  ASSERT_FALSE(outcome.timed_out) << outcome.output;
  ASSERT_TRUE(outcome.exited) << outcome.output;
  EXPECT_EQ(outcome.code, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("closing"), std::string::npos) << outcome.output;
}

TEST_F(WindowTest, NoDisplayToOpenEndsTheProcessWithCodeZero) {
  const ChildOutcome outcome = run_child([] {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    auto [tx, rx] = rt::unbounded_queue<UiEvent>();
    publish_ui_shared(std::make_shared<UiShared>(std::move(tx), std::string(STATUS_CONNECTING)));
    std::thread(ui_thread_main).detach();
    poll_until([] { return false; }, STEP_LIMIT);
    fail("a window that cannot be created did not end the process");
  });
  ASSERT_FALSE(outcome.timed_out) << outcome.output;
  ASSERT_TRUE(outcome.exited) << outcome.output;
  EXPECT_EQ(outcome.code, 0) << outcome.output;
}

// ---- the consent prompt ------------------------------------------------------------------------

// A prompt asked from another thread, as the signalling loop asks it.
struct AskedPrompt {
  std::future<bool> answer;
  std::unique_ptr<ConsentPromptHandle> handle;
  GtkWidget* dialog = nullptr;  // UI thread only
};

// Asks for consent and waits until its prompt is up and has the focus.
AskedPrompt ask() {
  const std::size_t before = on_ui([] { return toplevels_named(WIDGET_CONSENT).size(); });
  AskedPrompt prompt;
  auto answer = std::make_shared<std::promise<bool>>();
  prompt.answer = answer->get_future();
  prompt.handle = show_consent_prompt([answer](bool allowed) { answer->set_value(allowed); });
  CHILD_CHECK(poll_until([&] {
                return on_ui([&] {
                  const auto prompts = toplevels_named(WIDGET_CONSENT);
                  if (prompts.size() != before + 1) return false;
                  prompt.dialog = prompts.back();
                  return gtk_window_is_active(GTK_WINDOW(prompt.dialog)) != 0;
                });
              }),
              "the prompt did not come up with the focus");
  return prompt;
}

bool answered(AskedPrompt& prompt, bool expected) {
  if (prompt.answer.wait_for(STEP_LIMIT) != std::future_status::ready) return false;
  return prompt.answer.get() == expected;
}

void check_prompt_looks_right(GtkWidget* dialog) {
  const auto [title, text, owner] = on_ui([dialog] {
    gchar* message = nullptr;
    g_object_get(dialog, "text", &message, nullptr);
    std::string out(message ? message : "");
    g_free(message);
    return std::tuple{std::string(gtk_window_get_title(GTK_WINDOW(dialog))), out,
                      gtk_window_get_transient_for(GTK_WINDOW(dialog))};
  });
  CHILD_CHECK(title == WINDOW_TITLE, "caption");
  CHILD_CHECK(text == CONSENT_TEXT, "text");
  CHILD_CHECK(owner == nullptr, "the prompt has an owner window");
}

GtkWidget* response_button(GtkWidget* dialog, int response) {
  return gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
}

TEST_F(WindowTest, ConsentPromptAnswers) {
  struct Case {
    const char* name;
    std::function<void(const std::string&, GtkWidget*)> answer;
    bool allowed;
  };
  const Case cases[] = {
      {"Yes clicked",
       [](const std::string&, GtkWidget* d) {
         click([d] { return response_button(d, GTK_RESPONSE_YES); });
       },
       true},
      {"No clicked",
       [](const std::string&, GtkWidget* d) {
         click([d] { return response_button(d, GTK_RESPONSE_NO); });
       },
       false},
      {"Enter answers No", [](const std::string&, GtkWidget*) { xdotool("key Return"); }, false},
      {"closing answers No",
       [](const std::string& display, GtkWidget* d) {
         send_close_request(display, on_ui([d] { return xid_of(d); }));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_scenario_passes([&](const std::string& display) {
      ChildAgent agent(display);
      AskedPrompt prompt = ask();
      check_prompt_looks_right(prompt.dialog);
      c.answer(display, prompt.dialog);
      CHILD_CHECK(answered(prompt, c.allowed), "wrong or no answer");
      CHILD_CHECK(
          poll_until([] { return on_ui([] { return toplevels_named(WIDGET_CONSENT).empty(); }); }),
          "the prompt stayed open");
    });
  }
}

TEST_F(WindowTest, TwoPromptsAnswerTheirOwnCallers) {
  expect_scenario_passes([](const std::string& display) {
    ChildAgent agent(display);
    AskedPrompt first = ask();
    AskedPrompt second = ask();
    // The second one is on top; it is answered first, and the first caller keeps waiting.
    GtkWidget* second_dialog = second.dialog;
    click([second_dialog] { return response_button(second_dialog, GTK_RESPONSE_YES); });
    CHILD_CHECK(answered(second, true), "the second prompt's answer");
    CHILD_CHECK(first.answer.wait_for(0s) == std::future_status::timeout,
                "the first caller got an answer it was not given");
    // The main window keeps working while a prompt is open.
    agent.ui().set_access_number("987 654 321");
    CHILD_CHECK(poll_until([] { return label_text(WIDGET_ACCESS_NUMBER) == "987 654 321"; }),
                "the window stopped refreshing");
    GtkWidget* first_dialog = first.dialog;
    click([first_dialog] { return response_button(first_dialog, GTK_RESPONSE_NO); });
    CHILD_CHECK(answered(first, false), "the first prompt's answer");
  });
}

TEST_F(WindowTest, WithdrawnPromptLeavesTheScreenAndAnswersNothing) {
  expect_scenario_passes([](const std::string& display) {
    ChildAgent agent(display);
    AskedPrompt kept = ask();
    const std::size_t before = on_ui([] { return toplevels_named(WIDGET_CONSENT).size(); });
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto withdrawn = show_consent_prompt([answers](bool) { answers->fetch_add(1); });
    CHILD_CHECK(poll_until([&] {
                  return on_ui([] { return toplevels_named(WIDGET_CONSENT).size(); }) == before + 1;
                }),
                "the second prompt did not come up");
    withdrawn.reset();
    GtkWidget* kept_dialog = kept.dialog;
    CHILD_CHECK(poll_until([&] {
                  return on_ui([kept_dialog] {
                    const auto prompts = toplevels_named(WIDGET_CONSENT);
                    return prompts.size() == 1 && prompts.front() == kept_dialog;
                  });
                }),
                "the withdrawn prompt stayed on the screen");
    click([kept_dialog] { return response_button(kept_dialog, GTK_RESPONSE_YES); });
    CHILD_CHECK(answered(kept, true), "the other prompt's answer");
    CHILD_CHECK(answers->load() == 0, "the withdrawn prompt answered");

    // Withdrawn before the UI thread even opened it: it never comes up.
    show_consent_prompt([answers](bool) { answers->fetch_add(1); }).reset();
    on_ui([] {});  // queued after the prompt's opening and its withdrawal
    CHILD_CHECK(on_ui([] { return toplevels_named(WIDGET_CONSENT).empty(); }),
                "a prompt withdrawn at once came up");
    CHILD_CHECK(answers->load() == 0, "a withdrawn prompt answered");
  });
}

// The counsellor sessions of a signalling session asking through the real prompt, with the
// blocking pool the agent has: prompts of sessions that ended go from the screen, and however many
// there were, a later proof is checked at once.
TEST_F(WindowTest, PromptsOfEndedSessionsCloseAndNeverStarveProofChecks) {
  expect_scenario_passes([](const std::string& display) {
    ChildAgent agent(display);
    boost::asio::io_context io;
    boost::asio::thread_pool blocking(rt::MIN_BLOCKING_THREADS);
    auto [ui_tx, ui_rx] = rt::unbounded_queue<UiEvent>();
    auto [out_tx, out_rx] = rt::unbounded_queue<signal::ToServer>();
    auto [events_tx, events_rx] = rt::unbounded_queue<signal::SessionEvent>();
    auto [peer_tx, peer_rx] = rt::unbounded_queue<rtc::PeerEvent>();
    std::array<std::uint8_t, signal::DeviceKey::SEED_LEN> seed{};
    signal::SignalContext ctx{
        "Pw3rdXyz",
        std::nullopt,
        std::make_shared<UiShared>(ui_tx, "connecting"),
        signal::make_session_table(),
        out_tx,
        events_tx,
        peer_tx,
        signal::DeviceKey(seed),
        {std::make_shared<test::FakePeerStarter>(), show_consent_prompt, blocking.get_executor()}};
    auto handle = [&](signal::ToClient message) {
      boost::asio::co_spawn(io, signal::handle_server_message(ctx, std::move(message)),
                            boost::asio::detached);
      io.restart();
      io.run();
    };
    handle(signal::to_client::Registered{"123456789"});
    const auto key = signal::derive_session_key(ctx.password, "123456789");
    for (int round = 0; round < 6; ++round) {
      const std::string session = "round-" + std::to_string(round);
      handle(signal::to_client::Incoming{session});
      const std::string nonce = ctx.sessions.at(session).challenge_nonce;
      handle(signal::to_client::Relay{
          session,
          signal::Json{{"k", "proof"},
                       {"mac", signal::session_mac_hex(key, signal::PROOF_LABEL, nonce).value()}}});
      CHILD_CHECK(poll_until([&] {
                    if (auto event = events_rx.try_recv())
                      signal::handle_session_event(ctx, std::move(*event));
                    return ctx.sessions.at(session).state == signal::SessionState::AwaitingConsent;
                  }),
                  "proof " + std::to_string(round + 1) + " was not answered");
      CHILD_CHECK(poll_until([] {
                    return on_ui([] { return toplevels_named(WIDGET_CONSENT).size() == 1; });
                  }),
                  "the prompt of round " + std::to_string(round + 1) + " did not come up alone");
      if (round == 5) break;
      handle(signal::to_client::Ended{session, "left"});
      CHILD_CHECK(
          poll_until([] { return on_ui([] { return toplevels_named(WIDGET_CONSENT).empty(); }); }),
          "the prompt of an ended session stayed open");
    }
    ctx.sessions.clear();  // as the end of the signalling session does
    CHILD_CHECK(
        poll_until([] { return on_ui([] { return toplevels_named(WIDGET_CONSENT).empty(); }); }),
        "a prompt outlived its signalling session");
    blocking.join();
  });
}

}  // namespace
}  // namespace nvr::ui
