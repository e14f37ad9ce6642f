#include "platform/linux/x11_connection.hpp"

#include <X11/Xlib.h>

#include <cstdlib>

// For XESetWireToError only; it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace nvr::platform {

namespace {

Bool drop_error(Display*, XErrorEvent*, xError*) {
  return False;
}

}  // namespace

void XDisplayCloser::operator()(_XDisplay* display) const {
  XCloseDisplay(display);
}

Result<XDisplayPtr> connect_x_display(const std::string& name) {
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) {
    const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    return Error(std::string("cannot open X display ") + (shown ? shown : "(DISPLAY not set)"));
  }
  for (int code = 1; code < 256; ++code)
    XESetWireToError(d, code, drop_error);
  return XDisplayPtr(d);
}

}  // namespace nvr::platform
