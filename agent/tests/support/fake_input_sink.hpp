// An input sink that records every batch it is given, with screen metrics the test sets.
#pragma once

#include <mutex>
#include <vector>

#include "platform/input_sink.hpp"

namespace nvr::test {

class FakeInputSink final : public platform::InputSink {
 public:
  using Batch = std::vector<platform::InputRecord>;

  void send_input(std::span<const platform::InputRecord> records) override;
  platform::ScreenSize primary_size() override;
  platform::VirtualDesktop virtual_desktop() override;

  void set_primary_size(platform::ScreenSize size);
  void set_virtual_desktop(platform::VirtualDesktop desktop);

  // Every batch so far, in order, and forgets them.
  std::vector<Batch> take_batches();
  std::vector<Batch> batches() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Batch> batches_;
  platform::ScreenSize primary_{1920, 1080};
  platform::VirtualDesktop desktop_{0, 0, 1920, 1080};
};

}  // namespace nvr::test
