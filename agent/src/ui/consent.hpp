// The question the user answers before a counsellor whose password proof matched may connect.
#pragma once

#include <string_view>

namespace nvr::ui {

inline constexpr std::string_view CONSENT_TEXT =
    "상담원이 이 PC에 원격으로 연결하려고 합니다.\n\n"
    "허용하면 상담원이 화면을 보고 마우스와 키보드를 조작할 수 있습니다. 허용할까요?";

// Shows the Yes/No prompt on the UI thread and blocks the calling thread until the user answers;
// there is no time-out. Call it from the blocking pool, never from the UI thread. The prompt
// belongs to no window, stays above other windows and has No as the default, so Enter and
// closing the prompt both answer No. Several prompts may be open at once; each call gets the
// answer to its own prompt. True only for Yes.
bool show_consent_prompt();

}  // namespace nvr::ui
