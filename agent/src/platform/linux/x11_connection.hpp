// Connections of the agent's own to the X server, for capture and input.
//
// Xlib hands protocol errors to one process-wide handler whose default ends the process. The
// agent's connections judge every call that can fail by its result instead (a request with a
// reply returns a failure status), so a protocol error on them is dropped on that connection and
// never reaches the handler, which the window's connection keeps as GTK set it.
#pragma once

#include <memory>
#include <string>

#include "util/error.hpp"

struct _XDisplay;

namespace nvr::platform {

struct XDisplayCloser {
  void operator()(_XDisplay* display) const;
};
using XDisplayPtr = std::unique_ptr<_XDisplay, XDisplayCloser>;

// Connects to `name`, or to the DISPLAY of the environment when it is empty, with protocol
// errors kept on the connection.
Result<XDisplayPtr> connect_x_display(const std::string& name);

}  // namespace nvr::platform
