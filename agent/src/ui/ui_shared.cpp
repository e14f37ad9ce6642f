/*
 * Keeps the window's state behind one mutex and wakes the window after each change. The text
 * setters copy their input before locking, swap it in under the lock, and free the old text after
 * the lock is released, which keeps the locked stretch short. The wake-up also comes after
 * unlocking, because a post_refresh() that called snapshot() with the mutex held would deadlock.
 * Start-up publishes the object through a slot filled once.
 */
#include "ui/ui_shared.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace nvr::ui {

UiShared::UiShared(rt::Sender<UiEvent> event_tx, std::string status)
    : event_tx_(std::move(event_tx)) {
  state_.status = std::move(status);
}

void UiShared::set_status(std::string_view text) {
  std::string value(text);
  {
    std::lock_guard lock(mutex_);
    state_.status.swap(value);
  }
  notify_window();
}

void UiShared::set_password(std::string_view text) {
  std::string value(text);
  {
    std::lock_guard lock(mutex_);
    state_.password.swap(value);
  }
  notify_window();
}

void UiShared::set_live(bool live) {
  {
    std::lock_guard lock(mutex_);
    state_.live = live;
  }
  notify_window();
}

void UiShared::push_chat_line(std::string line) {
  std::string dropped;
  {
    std::lock_guard lock(mutex_);
    // Measured before the push: at 200 lines the new one makes 201, and removing the oldest brings
    // it back to 200.
    const bool full = state_.chat_lines.size() >= MAX_CHAT_LINES;
    state_.chat_lines.push_back(std::move(line));
    if (full) {
      dropped = std::move(state_.chat_lines.front());
      state_.chat_lines.pop_front();
    }
  }
  notify_window();
}

void UiShared::set_access_number(std::string_view text) {
  std::string value(text);
  {
    std::lock_guard lock(mutex_);
    state_.access_number.swap(value);
  }
  notify_window();
}

void UiShared::clear_chat() {
  std::deque<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    // The old lines are destroyed with `dropped` at the end of the function, outside the lock.
    dropped.swap(state_.chat_lines);
  }
  notify_window();
}

UiState UiShared::snapshot() const {
  std::lock_guard lock(mutex_);
  // The copy is complete before the guard unlocks.
  return state_;
}

void UiShared::notify_window() const {
  // Loaded once, so the null test and the call use the same pointer.
  if (auto* notifier = notifier_.load()) notifier->post_refresh();
}

namespace {

// The slot is filled once before the window thread starts and only read afterwards.
std::shared_ptr<UiShared>& slot() {
  static std::shared_ptr<UiShared> ui;
  return ui;
}
std::once_flag& slot_once() {
  static std::once_flag once;
  return once;
}

}  // namespace

void publish_ui_shared(std::shared_ptr<UiShared> ui) {
  std::call_once(slot_once(), [&] { slot() = std::move(ui); });
}

std::shared_ptr<UiShared> ui_shared() {
  auto ui = slot();
  if (!ui) {
    std::fputs("ui shared\n", stderr);
    std::abort();
  }
  return ui;
}

}  // namespace nvr::ui
