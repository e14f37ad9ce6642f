// The question the user answers before a counsellor whose password proof matched may connect.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace nvr::ui {

inline constexpr std::string_view CONSENT_TEXT =
    "상담원이 이 PC에 원격으로 연결하려고 합니다.\n\n"
    "허용하면 상담원이 화면을 보고 마우스와 키보드를 조작할 수 있습니다. 허용할까요?";

// The user's answer to one prompt: true only for Yes. Called at most once, on the UI thread; it
// must not block.
using ConsentAnswer = std::function<void(bool allowed)>;

// One prompt that was asked for. Destroying the handle withdraws the prompt: it is closed on the
// screen if it is still there, and its answer is never called from then on. The handle may be
// destroyed on any thread, also after the prompt was answered.
class ConsentPromptHandle {
 public:
  virtual ~ConsentPromptHandle() = default;
};

// Opens the Yes/No prompt on the UI thread and returns at once; no thread waits for the user,
// and there is no time-out. The prompt belongs to no window, stays above other windows and has
// No as the default, so Enter and closing the prompt both answer No. Several prompts may be open
// at once; each answers through its own callback.
std::unique_ptr<ConsentPromptHandle> show_consent_prompt(ConsentAnswer answer);

}  // namespace nvr::ui
