// The one object through which the signalling side and the window thread share what the window
// shows and what the user asks for. The signalling side changes the shown state only through the
// setters; each setter updates UiState under its lock and then wakes the window, which re-reads
// the whole state. The window sends the user's requests back as UiEvents.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/queue.hpp"

namespace nvr::ui {

inline constexpr std::size_t MAX_CHAT_LINES = 200;
inline constexpr std::size_t MAX_CHAT_CHARS = 500;

inline constexpr std::string_view STATUS_CONNECTING = "서버에 연결하는 중이에요...";

struct UiState {
  std::string access_number;  // display form
  std::string password;
  std::string status;
  std::deque<std::string> chat_lines;  // oldest first, at most MAX_CHAT_LINES
  bool live = false;
};

struct ChatRequest {
  std::string text;  // trimmed, non-empty, at most MAX_CHAT_CHARS characters
};
struct ChangePasswordRequest {};
using UiEvent = std::variant<ChatRequest, ChangePasswordRequest>;

// What the window installs so that setters can wake it: post_refresh() is called from any thread
// after a change and must not block.
class WindowNotifier {
 public:
  virtual ~WindowNotifier() = default;
  virtual void post_refresh() = 0;
};

class UiShared {
 public:
  UiShared(rt::Sender<UiEvent> event_tx, std::string status);

  void set_status(std::string_view text);
  void set_password(std::string_view text);
  void set_live(bool live);
  void push_chat_line(std::string line);
  void set_access_number(std::string_view text);
  void clear_chat();

  // A copy of the state, taken under the lock.
  UiState snapshot() const;

  // The window's request queue; sends never block.
  const rt::Sender<UiEvent>& event_tx() const { return event_tx_; }

  // Installed once by the window when it is shown; until then setters wake nothing. The notifier
  // must live as long as the process.
  void set_window_notifier(WindowNotifier* notifier) { notifier_.store(notifier); }

 private:
  void notify_window() const;

  rt::Sender<UiEvent> event_tx_;
  mutable std::mutex mutex_;
  UiState state_;
  std::atomic<WindowNotifier*> notifier_{nullptr};
};

// The process-wide slot that the window code reads. Filled once by start-up before the window
// thread starts; a second fill is ignored.
void publish_ui_shared(std::shared_ptr<UiShared> ui);
// The published UiShared; stops the program with "ui shared" when the slot is empty.
std::shared_ptr<UiShared> ui_shared();

}  // namespace nvr::ui
