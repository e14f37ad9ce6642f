#include "rtc/desktop_media.hpp"

#include <utility>

#include "platform/input_sink.hpp"
#include "rtc/capture_thread.hpp"
#include "rtc/input_reader.hpp"
#include "rtc/peer_session.hpp"

namespace nvr::rtc {

namespace {

// Stands in when the desktop offers no input injection: events are read and dropped.
class DiscardingInputSink final : public platform::InputSink {
 public:
  void send_input(std::span<const platform::InputRecord>) override {}
  platform::ScreenSize primary_size() override { return {}; }
  platform::VirtualDesktop virtual_desktop() override { return {}; }
};

}  // namespace

std::shared_ptr<PeerStarter> make_desktop_peer_starter(rt::Runtime& runtime,
                                                       std::shared_ptr<platform::InputSink> sink) {
  if (!sink) sink = std::make_shared<DiscardingInputSink>();
  PeerSessionDeps deps;
  deps.capture = [](rt::Sender<EncodedFrame> frames, std::shared_ptr<std::atomic<bool>> stopped,
                    std::shared_ptr<SharedDisplayRect> capture_rect,
                    std::shared_ptr<RequestedDisplay> requested_display,
                    rt::Sender<ScreensUpdate> screen_updates,
                    std::shared_ptr<KeyframeRequest> keyframe_request) {
    run_capture_thread(CaptureContext{std::move(frames), std::move(stopped),
                                      std::move(capture_rect), std::move(requested_display),
                                      std::move(screen_updates), std::move(keyframe_request)});
  };
  deps.input_task = [sink](std::shared_ptr<DataChannel> input,
                           std::shared_ptr<SharedDisplayRect> capture_rect,
                           std::shared_ptr<RequestedDisplay> requested_display) {
    return run_input_reader(std::move(input), std::move(capture_rect), std::move(requested_display),
                            sink);
  };
  deps.primary_display = [sink] {
    const auto size = sink->primary_size();
    return DisplayRect{0, 0, size.width, size.height};
  };
  return make_webrtc_peer_starter(runtime, std::move(deps));
}

}  // namespace nvr::rtc
