// The X11 display layer: RandR monitors (the active ones) are the displays; a capturer reads its
// monitor's rectangle of the root window into an XShm image, learns from XDamage whether anything
// in that rectangle changed, and reports a RandR configuration change as lost access so that the
// capture thread opens the display again with the new layout. Where the server cannot share
// memory with the agent (no MIT-SHM, or a connection from another host, which the server refuses
// to attach a segment for), the rectangle is read with plain image requests: slower, as every
// image travels through the socket, but the session still has video.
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
#include "platform/linux/x11_connection.hpp"

namespace nvr::platform {

namespace {

using DisplayPtr = XDisplayPtr;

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

// Whether images of the default screen come as the 32-bit little-endian B, G, R, A bytes that
// the frame is handed on in.
bool bgra_pixels(Display* d) {
  const int screen = DefaultScreen(d);
  const Visual* visual = DefaultVisual(d, screen);
  if (ImageByteOrder(d) != LSBFirst || visual->red_mask != 0xFF0000 ||
      visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
    return false;
  }
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(d, &count);
  bool found = false;
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == DefaultDepth(d, screen)) found = formats[i].bits_per_pixel == 32;
  }
  if (formats) XFree(formats);
  return found;
}

class X11Capturer final : public DisplayCapturer {
 public:
  // Opens display `index` (clamped) of the layout that the new connection sees. Layout events
  // are selected before the layout is read, so no change between the two goes unnoticed.
  static Result<std::unique_ptr<DisplayCapturer>> open(const std::string& display_name,
                                                       std::size_t index,
                                                       const OutputOrder& order) {
    auto connection = connect_x_display(display_name);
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
    release_shared_image();
    XSync(d, False);
  }

  Result<AcquireOutcome> acquire_frame(std::chrono::milliseconds timeout) override {
    // A stale capturer stays stale: the caller must open the display again, however often its
    // reopen fails, or it would go on capturing a rectangle of the old layout.
    if (lost_) return AcquireOutcome::AccessLost;
    if (has_frame()) {
      auto changed = wait_for_change(timeout);
      if (!changed) return std::move(changed).error();
      if (*changed == Change::Layout) return lose_access();
      if (*changed == Change::Nothing) return AcquireOutcome::NoNewImage;
    } else {
      // The first image is copied whatever happened; damage from before it is forgotten.
      XDamageSubtract(display_.get(), damage_, None, None);
    }
    auto copied = copy_image();
    if (!copied) return std::move(copied).error();
    return *copied ? AcquireOutcome::NewImage : lose_access();
  }

 private:
  enum class Change { Nothing, Image, Layout };

  X11Capturer(DisplayPtr display, std::size_t index, rtc::DisplayRect rect)
      : DisplayCapturer(index, rect), display_(std::move(display)) {}

  AcquireOutcome lose_access() {
    lost_ = true;
    return AcquireOutcome::AccessLost;
  }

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
    if (!XDamageQueryExtension(d, &damage_event_, &error_base)) {
      return Error("X server has no DAMAGE");
    }
    int fixes_event = 0;
    if (!XFixesQueryExtension(d, &fixes_event, &error_base)) return Error("X server has no XFIXES");
    if (!bgra_pixels(d)) return Error("unsupported X pixel format");
    // Without a shared image every copy goes through plain image requests.
    if (XShmQueryExtension(d) && !make_shared_image()) release_shared_image();

    damage_ = XDamageCreate(d, root, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(d, nullptr, 0);
    XSync(d, False);
    return ok();
  }

  // The XShm image of the rectangle; false when the segment cannot be made. A server that will
  // not attach it tells so only at the first XShmGetImage.
  bool make_shared_image() {
    Display* d = display_.get();
    const int screen = DefaultScreen(d);
    const rtc::DisplayRect r = rect();
    image_ =
        XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr,
                        &shm_, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height));
    if (!image_) return false;
    const auto bytes =
        static_cast<std::size_t>(image_->bytes_per_line) * static_cast<std::size_t>(image_->height);
    shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return false;
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      return false;
    }
    image_->data = shm_.shmaddr;
    shm_.readOnly = False;
    const bool attached = XShmAttach(d, &shm_);
    XSync(d, False);
    // The segment goes away once both sides have detached.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    attached_ = attached;
    return attached;
  }

  void release_shared_image() {
    if (attached_) XShmDetach(display_.get(), &shm_);
    attached_ = false;
    if (image_) XDestroyImage(image_);
    image_ = nullptr;
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    shm_ = {};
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
    if (image_) {
      if (XShmGetImage(d, DefaultRootWindow(d), image_, r.left, r.top, AllPlanes)) {
        store_image(image_->data, image_->bytes_per_line);
        return true;
      }
      if (!rect_on_screen()) return false;
      // The server would not read the segment: it is on another host, or refused to share it.
      release_shared_image();
    }
    XImage* image =
        XGetImage(d, DefaultRootWindow(d), r.left, r.top, static_cast<unsigned>(r.width),
                  static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
    if (!image) {
      if (!rect_on_screen()) return false;
      return Error("XGetImage failed");
    }
    const bool fits = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                      image->width == r.width && image->height == r.height;
    if (fits) store_image(image->data, image->bytes_per_line);
    XDestroyImage(image);
    if (!fits) return Error("unsupported X pixel format");
    return true;
  }

  // Copies the rectangle's rows, `pitch` bytes apart in `data`, into the packed frame.
  void store_image(const char* data, int pitch) {
    const auto width = static_cast<std::size_t>(rect().width);
    const auto height = static_cast<std::size_t>(rect().height);
    const auto stride = static_cast<std::size_t>(pitch);
    std::vector<std::uint8_t>& frame = frame_buffer();
    frame.resize(width * height * 4);
    for (std::size_t y = 0; y < height; ++y) {
      std::memcpy(frame.data() + y * width * 4, data + y * stride, width * 4);
    }
    image_stored(width, height);
  }

  DisplayPtr display_;
  XImage* image_ = nullptr;  // the XShm image; none when plain image requests are used
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  int damage_event_ = 0;
  int randr_event_ = -1;
  bool lost_ = false;
};

class X11DisplayLayer final : public DisplayLayer {
 public:
  X11DisplayLayer(std::string display_name, OutputOrder order)
      : display_name_(std::move(display_name)), order_(std::move(order)) {}

  Result<std::vector<DisplayOutput>> enumerate_outputs() override {
    if (!connection_) {
      auto connection = connect_x_display(display_name_);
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
