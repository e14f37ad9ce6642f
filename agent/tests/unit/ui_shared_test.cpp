#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "ui/ui_shared.hpp"

using namespace nvr::ui;

namespace {

class CountingNotifier : public WindowNotifier {
 public:
  void post_refresh() override { ++posts; }
  std::atomic<int> posts{0};
};

class UiSharedTest : public ::testing::Test {
 protected:
  UiSharedTest() : ui_(make_queue(), std::string(STATUS_CONNECTING)) {}

  static nvr::rt::Sender<UiEvent> make_queue() {
    auto [tx, rx] = nvr::rt::unbounded_queue<UiEvent>();
    return std::move(tx);
  }

  UiShared ui_;
  CountingNotifier notifier_;
};

}  // namespace

TEST_F(UiSharedTest, StartsWithTheConnectingStatusOnly) {
  const UiState state = ui_.snapshot();
  EXPECT_EQ(state.status, "서버에 연결하는 중이에요...");
  EXPECT_TRUE(state.access_number.empty());
  EXPECT_TRUE(state.password.empty());
  EXPECT_TRUE(state.chat_lines.empty());
  EXPECT_FALSE(state.live);
}

TEST_F(UiSharedTest, SettersWriteTheirFields) {
  ui_.set_status("");
  ui_.set_password("Ab3dEf7h");
  ui_.set_access_number("123 456 789");
  ui_.set_live(true);
  ui_.push_chat_line("[상담원] 안녕하세요");
  UiState state = ui_.snapshot();
  EXPECT_EQ(state.status, "");
  EXPECT_EQ(state.password, "Ab3dEf7h");
  EXPECT_EQ(state.access_number, "123 456 789");
  EXPECT_TRUE(state.live);
  ASSERT_EQ(state.chat_lines.size(), 1u);
  ui_.clear_chat();
  EXPECT_TRUE(ui_.snapshot().chat_lines.empty());
  EXPECT_EQ(ui_.snapshot().access_number, "123 456 789") << "clearing the chat keeps the rest";
}

TEST_F(UiSharedTest, ChatKeepsTheNewest200Lines) {
  for (int i = 1; i <= 200; ++i)
    ui_.push_chat_line(std::to_string(i));
  EXPECT_EQ(ui_.snapshot().chat_lines.size(), MAX_CHAT_LINES);
  EXPECT_EQ(ui_.snapshot().chat_lines.front(), "1");
  ui_.push_chat_line("201");
  const auto lines = ui_.snapshot().chat_lines;
  ASSERT_EQ(lines.size(), MAX_CHAT_LINES);
  EXPECT_EQ(lines.front(), "2");
  EXPECT_EQ(lines.back(), "201");
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], std::to_string(i + 2));
}

TEST_F(UiSharedTest, NothingIsPostedBeforeTheWindowInstallsItsNotifier) {
  ui_.set_status("a");
  ui_.set_password("b");
  ui_.set_live(true);
  ui_.push_chat_line("c");
  ui_.set_access_number("d");
  ui_.clear_chat();
  ui_.set_window_notifier(&notifier_);
  EXPECT_EQ(notifier_.posts, 0);
  EXPECT_EQ(ui_.snapshot().status, "a") << "the window reads the state as it then is";
}

TEST_F(UiSharedTest, EverySetterWakesTheWindow) {
  ui_.set_window_notifier(&notifier_);
  const std::pair<const char*, std::function<void()>> setters[] = {
      {"set_status", [&] { ui_.set_status("s"); }},
      {"set_password", [&] { ui_.set_password("p"); }},
      {"set_live(false) while already false", [&] { ui_.set_live(false); }},
      {"set_live(true)", [&] { ui_.set_live(true); }},
      {"push_chat_line", [&] { ui_.push_chat_line("line"); }},
      {"set_access_number", [&] { ui_.set_access_number("1 2"); }},
      {"clear_chat", [&] { ui_.clear_chat(); }},
      {"clear_chat on an empty log", [&] { ui_.clear_chat(); }},
  };
  for (const auto& [name, call] : setters) {
    const int before = notifier_.posts;
    call();
    EXPECT_EQ(notifier_.posts, before + 1) << name;
  }
}
