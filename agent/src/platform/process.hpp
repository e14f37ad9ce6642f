// Process-wide steps of the operating-system layer: what must happen before any second thread
// exists, and the one way the agent's process ends.
#pragma once

namespace nvr::platform {

// Makes the X client library safe for use from several threads. Called first thing in main,
// before any other thread starts.
void prepare_threads();

// Ends the process at once with exit code 0: other threads are not joined, no static destructor
// runs under them, and open files and connections are not closed first. Called by the UI thread
// when the window is gone.
[[noreturn]] void end_process();

}  // namespace nvr::platform
