// Process steps on Linux: Xlib's thread support and _exit.
#include "platform/process.hpp"

#include <X11/Xlib.h>
#include <unistd.h>

namespace nvr::platform {

void prepare_threads() {
  // Its result only says whether Xlib supports threads at all; without it nothing can be done.
  (void)XInitThreads();
}

void end_process() {
  ::_exit(0);
}

}  // namespace nvr::platform
