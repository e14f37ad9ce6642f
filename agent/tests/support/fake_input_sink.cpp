#include "support/fake_input_sink.hpp"

#include <utility>

namespace nvr::test {

void FakeInputSink::send_input(std::span<const platform::InputRecord> records) {
  std::lock_guard lock(mutex_);
  batches_.emplace_back(records.begin(), records.end());
}

platform::ScreenSize FakeInputSink::primary_size() {
  std::lock_guard lock(mutex_);
  return primary_;
}

platform::VirtualDesktop FakeInputSink::virtual_desktop() {
  std::lock_guard lock(mutex_);
  return desktop_;
}

void FakeInputSink::set_primary_size(platform::ScreenSize size) {
  std::lock_guard lock(mutex_);
  primary_ = size;
}

void FakeInputSink::set_virtual_desktop(platform::VirtualDesktop desktop) {
  std::lock_guard lock(mutex_);
  desktop_ = desktop;
}

std::vector<FakeInputSink::Batch> FakeInputSink::take_batches() {
  std::lock_guard lock(mutex_);
  return std::exchange(batches_, {});
}

std::vector<FakeInputSink::Batch> FakeInputSink::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

}  // namespace nvr::test
