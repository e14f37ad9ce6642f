// The agent's only window, on a thread of its own.
#pragma once

namespace nvr::ui {

// Body of the UI thread; start-up runs it on a detached thread after publishing the UiShared.
// Shows the window and serves it. When the window is destroyed (the user closes it) or cannot be
// created, the whole process ends at once with exit code 0: no other thread is joined, no
// connection is closed and no static destructor runs.
[[noreturn]] void ui_thread_main();

}  // namespace nvr::ui
