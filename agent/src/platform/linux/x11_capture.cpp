// The X11 display layer: RandR monitors (the active ones) are the displays; a capturer reads its
// monitor's rectangle of the root window into an XShm image, learns from XDamage whether anything
// in that rectangle changed, and reports a RandR configuration change as lost access so that the
// capture thread opens the display again with the new layout.
//
// Every capturer has its own connection to the X server, used only on the capture thread, so
// nothing here shares Xlib state with the window's connection.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/display_capture.hpp"

// For XESetWireToError only; it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace nvr::platform {

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

Bool drop_error(Display*, XErrorEvent*, xError*) {
  return False;
}

// Xlib hands protocol errors to the process-wide handler, whose default ends the process. On our
// own connections every call that can fail is judged by its result instead (XShmGetImage returns
// False), so their errors are dropped here, per connection, leaving the handler alone.
void keep_errors_on_connection(Display* d) {
  for (int code = 1; code < 256; ++code)
    XESetWireToError(d, code, drop_error);
}

Result<DisplayPtr> connect(const std::string& name) {
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) {
    const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    return Error(std::string("cannot open X display ") + (shown ? shown : "(DISPLAY not set)"));
  }
  keep_errors_on_connection(d);
  return DisplayPtr(d);
}

// The active monitors in the order the server lists them; the whole screen when the server has
// no RandR 1.5 monitors at all.
Result<std::vector<DisplayOutput>> list_monitors(Display* d) {
  const Window root = DefaultRootWindow(d);
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  const bool has_monitors = XRRQueryExtension(d, &event_base, &error_base) &&
                            XRRQueryVersion(d, &major, &minor) &&
                            (major > 1 || (major == 1 && minor >= 5));
  std::vector<DisplayOutput> outputs;
  if (!has_monitors) {
    const int screen = DefaultScreen(d);
    outputs.push_back(
        DisplayOutput{0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), "screen"});
    return outputs;
  }
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count);
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors[i];
    DisplayOutput out{m.x, m.y, m.width, m.height, ""};
    if (char* name = m.name != None ? XGetAtomName(d, m.name) : nullptr) {
      out.name = name;
      XFree(name);
    }
    outputs.push_back(std::move(out));
  }
  if (monitors) XRRFreeMonitors(monitors);
  return outputs;
}

class X11Capturer final : public DisplayCapturer {
 public:
  // Opens display `index` (clamped) of the layout that the new connection sees. Layout events
  // are selected before the layout is read, so no change between the two goes unnoticed.
  static Result<std::unique_ptr<DisplayCapturer>> open(const std::string& display_name,
                                                       std::size_t index,
                                                       const OutputOrder& order) {
    auto connection = connect(display_name);
    if (!connection) return std::move(connection).error();
    Display* d = connection->get();
    int randr_event = -1, error_base = 0;
    if (XRRQueryExtension(d, &randr_event, &error_base)) {
      XRRSelectInput(d, DefaultRootWindow(d),
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    } else {
      randr_event = -1;
    }
    auto outputs = list_monitors(d);
    if (!outputs) return std::move(outputs).error();
    if (outputs->empty()) return Error("no display output");
    if (outputs->size() > 1 && order) order(*outputs);
    const std::size_t chosen = std::min(index, outputs->size() - 1);
    const DisplayOutput& output = (*outputs)[chosen];
    std::unique_ptr<X11Capturer> capturer(
        new X11Capturer(std::move(connection).value(), chosen,
                        rtc::DisplayRect{output.left, output.top, output.width, output.height}));
    capturer->randr_event_ = randr_event;
    if (auto ready = capturer->prepare(); !ready) return std::move(ready).error();
    return std::unique_ptr<DisplayCapturer>(std::move(capturer));
  }

  ~X11Capturer() override {
    Display* d = display_.get();
    if (damage_) XDamageDestroy(d, damage_);
    if (region_) XFixesDestroyRegion(d, region_);
    if (attached_) XShmDetach(d, &shm_);
    if (image_) XDestroyImage(image_);
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    XSync(d, False);
  }

  Result<AcquireOutcome> acquire_frame(std::chrono::milliseconds timeout) override {
    if (has_frame()) {
      auto changed = wait_for_change(timeout);
      if (!changed) return std::move(changed).error();
      if (*changed == Change::Layout) return AcquireOutcome::AccessLost;
      if (*changed == Change::Nothing) return AcquireOutcome::NoNewImage;
    } else {
      // The first image is copied whatever happened; damage from before it is forgotten.
      XDamageSubtract(display_.get(), damage_, None, None);
    }
    auto copied = copy_image();
    if (!copied) return std::move(copied).error();
    return *copied ? AcquireOutcome::NewImage : AcquireOutcome::AccessLost;
  }

 private:
  enum class Change { Nothing, Image, Layout };

  X11Capturer(DisplayPtr display, std::size_t index, rtc::DisplayRect rect)
      : DisplayCapturer(index, rect), display_(std::move(display)) {}

  Result<void> prepare() {
    Display* d = display_.get();
    const Window root = DefaultRootWindow(d);
    const int screen = DefaultScreen(d);
    const rtc::DisplayRect r = rect();
    if (r.width <= 0 || r.height <= 0 || r.left < 0 || r.top < 0 ||
        r.left + r.width > DisplayWidth(d, screen) || r.top + r.height > DisplayHeight(d, screen)) {
      return Error("display lies outside the X screen");
    }
    int error_base = 0;
    if (!XShmQueryExtension(d)) return Error("X server has no MIT-SHM");
    if (!XDamageQueryExtension(d, &damage_event_, &error_base)) {
      return Error("X server has no DAMAGE");
    }
    int fixes_event = 0;
    if (!XFixesQueryExtension(d, &fixes_event, &error_base)) return Error("X server has no XFIXES");

    image_ =
        XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr,
                        &shm_, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height));
    if (!image_) return Error("XShmCreateImage failed");
    // The frame is handed on as B, G, R, A bytes: only the usual 32-bit little-endian layout fits.
    if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst ||
        image_->red_mask != 0xFF0000 || image_->green_mask != 0xFF00 || image_->blue_mask != 0xFF) {
      return Error("unsupported X pixel format");
    }
    const auto bytes =
        static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(image_->height);
    shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return Error::os(errno).context("shmget");
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      const int err = errno;
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      return Error::os(err).context("shmat");
    }
    image_->data = shm_.shmaddr;
    shm_.readOnly = False;
    if (!XShmAttach(d, &shm_)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      return Error("XShmAttach failed");
    }
    attached_ = true;
    XSync(d, False);
    // The segment goes away once both sides have detached.
    shmctl(shm_.shmid, IPC_RMID, nullptr);

    damage_ = XDamageCreate(d, root, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(d, nullptr, 0);
    XSync(d, False);
    return ok();
  }

  bool intersects_rect(XserverRegion damaged) {
    int count = 0;
    XRectangle* parts = XFixesFetchRegion(display_.get(), damaged, &count);
    const rtc::DisplayRect r = rect();
    bool hit = false;
    for (int i = 0; i < count && !hit; ++i) {
      const XRectangle& p = parts[i];
      hit = p.x < r.left + r.width && r.left < p.x + p.width && p.y < r.top + r.height &&
            r.top < p.y + p.height;
    }
    if (parts) XFree(parts);
    return hit;
  }

  Change handle(XEvent& event) {
    if (randr_event_ >= 0 && event.type >= randr_event_ && event.type <= randr_event_ + RRNotify) {
      XRRUpdateConfiguration(&event);
      return Change::Layout;
    }
    if (event.type == damage_event_ + XDamageNotify) {
      XDamageSubtract(display_.get(), damage_, None, region_);
      if (intersects_rect(region_)) return Change::Image;
    }
    return Change::Nothing;
  }

  // Waits up to `timeout` for damage inside the rectangle or a layout change.
  Result<Change> wait_for_change(std::chrono::milliseconds timeout) {
    Display* d = display_.get();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Change seen = Change::Nothing;
    for (;;) {
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        const Change change = handle(event);
        if (change == Change::Layout) return Change::Layout;
        if (change == Change::Image) seen = Change::Image;
      }
      if (seen != Change::Nothing) return seen;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Change::Nothing;
      pollfd pfd{ConnectionNumber(d), POLLIN, 0};
      const int polled = poll(&pfd, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno != EINTR) return Error::os(errno).context("poll");
      if (polled > 0 && (pfd.revents & (POLLERR | POLLHUP))) {
        return Error("X server connection lost");
      }
    }
  }

  // Whether the screen, as it is now, still holds the rectangle.
  bool rect_on_screen() {
    Display* d = display_.get();
    Window root = 0;
    int x = 0, y = 0;
    unsigned screen_width = 0, screen_height = 0, border = 0, depth = 0;
    const rtc::DisplayRect r = rect();
    return XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &screen_width, &screen_height,
                        &border, &depth) &&
           static_cast<unsigned>(r.left + r.width) <= screen_width &&
           static_cast<unsigned>(r.top + r.height) <= screen_height;
  }

  // Copies the rectangle into the frame; false when the screen no longer holds the rectangle
  // (the layout changed after the last look at the events).
  Result<bool> copy_image() {
    Display* d = display_.get();
    const rtc::DisplayRect r = rect();
    if (!XShmGetImage(d, DefaultRootWindow(d), image_, r.left, r.top, AllPlanes)) {
      if (!rect_on_screen()) return false;
      return Error("XShmGetImage failed");
    }
    const auto width = static_cast<std::size_t>(r.width);
    const auto height = static_cast<std::size_t>(r.height);
    const auto pitch = static_cast<std::size_t>(image_->bytes_per_line);
    std::vector<std::uint8_t>& frame = frame_buffer();
    frame.resize(width * height * 4);
    for (std::size_t y = 0; y < height; ++y) {
      std::memcpy(frame.data() + y * width * 4, image_->data + y * pitch, width * 4);
    }
    image_stored(width, height);
    return true;
  }

  DisplayPtr display_;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  int damage_event_ = 0;
  int randr_event_ = -1;
};

class X11DisplayLayer final : public DisplayLayer {
 public:
  X11DisplayLayer(std::string display_name, OutputOrder order)
      : display_name_(std::move(display_name)), order_(std::move(order)) {}

  Result<std::vector<DisplayOutput>> enumerate_outputs() override {
    if (!connection_) {
      auto connection = connect(display_name_);
      if (!connection) return std::move(connection).error();
      connection_ = std::move(connection).value();
    }
    auto outputs = list_monitors(connection_.get());
    if (outputs && outputs->size() > 1 && order_) order_(*outputs);
    return outputs;
  }

  Result<std::unique_ptr<DisplayCapturer>> open_capturer(std::size_t index) override {
    return X11Capturer::open(display_name_, index, order_);
  }

 private:
  std::string display_name_;
  OutputOrder order_;
  DisplayPtr connection_;  // for enumeration only; each capturer has its own
};

}  // namespace

std::unique_ptr<DisplayLayer> make_x11_display_layer(std::string display_name, OutputOrder order) {
  return std::make_unique<X11DisplayLayer>(std::move(display_name), std::move(order));
}

}  // namespace nvr::platform
