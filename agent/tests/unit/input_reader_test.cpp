#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/input_sink.hpp"
#include "rtc/input_reader.hpp"
#include "support/fake_data_channel.hpp"
#include "support/fake_input_sink.hpp"

namespace {

namespace asio = boost::asio;
using nvr::platform::InputRecord;
using nvr::platform::KeyboardRecord;
using nvr::platform::MouseRecord;
using Batches = std::vector<nvr::test::FakeInputSink::Batch>;

constexpr const char* LEFT_DOWN = R"({"m":"btn","b":0,"d":true})";
const Batches::value_type LEFT_PRESS{MouseRecord{0, 0, 0, 0x0002}};

// A message of exactly `size` bytes: `json` followed by white space.
std::string padded(const std::string& json, std::size_t size) {
  return json + std::string(size - json.size(), ' ');
}

struct ReaderFixture {
  ReaderFixture() {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          co_await nvr::rtc::run_input_reader(channel, rect, requested, sink);
          ended = true;
        },
        asio::detached);
  }

  // A reader still waiting holds the channel that holds its waiting frame: end it.
  ~ReaderFixture() {
    channel->end();
    run();
  }

  // Runs the reader until it waits for an event that is not there yet, or has ended.
  void run() {
    io.restart();
    while (io.poll() > 0) {
    }
  }

  asio::io_context io;
  std::shared_ptr<nvr::test::ScriptedDataChannel> channel =
      std::make_shared<nvr::test::ScriptedDataChannel>();
  std::shared_ptr<nvr::rtc::SharedDisplayRect> rect =
      std::make_shared<nvr::rtc::SharedDisplayRect>(nvr::rtc::DisplayRect{0, 0, 1920, 1080});
  std::shared_ptr<nvr::rtc::RequestedDisplay> requested =
      std::make_shared<nvr::rtc::RequestedDisplay>(0);
  std::shared_ptr<nvr::test::FakeInputSink> sink = std::make_shared<nvr::test::FakeInputSink>();
  bool ended = false;
};

TEST(InputReader, HandlesMessagesUpToTheLimitAndSkipsTheRest) {
  ReaderFixture f;
  f.channel->push_message(padded(LEFT_DOWN, 4096));
  f.channel->push_message(padded(LEFT_DOWN, 4097));
  f.channel->push_message("not json");
  f.channel->push_message(R"({"m":"move","x":1.0,"y":2})");
  f.channel->push_message(LEFT_DOWN, /*binary=*/true);
  f.channel->push_message(R"({"m":"screen","i":9})");
  f.run();
  EXPECT_FALSE(f.ended) << "the channel is still open";
  EXPECT_EQ(f.sink->take_batches(), (Batches{LEFT_PRESS, LEFT_PRESS}));
  EXPECT_EQ(f.requested->load(), 9u);
}

TEST(InputReader, CloseReleasesWhatIsHeldAndEndsTheTask) {
  ReaderFixture f;
  f.channel->push_message(R"({"m":"key","code":"ShiftLeft","d":true})");
  f.channel->push_message(LEFT_DOWN);
  f.channel->push_close();
  f.channel->push_message(R"({"m":"key","code":"KeyA","d":true})");  // never read
  f.run();
  EXPECT_TRUE(f.ended);
  EXPECT_EQ(f.sink->take_batches(), (Batches{{KeyboardRecord{0, 0x2A, 0x8}},
                                             LEFT_PRESS,
                                             {KeyboardRecord{0, 0x2A, 0xA}},
                                             {MouseRecord{0, 0, 0, 0x0004}}}));
}

TEST(InputReader, EndOfEventsReleasesWhatIsHeldAndEndsTheTask) {
  ReaderFixture f;
  f.channel->push_message(R"(["btn",2,true])");
  f.run();
  f.channel->end();
  f.run();
  EXPECT_TRUE(f.ended);
  EXPECT_EQ(f.sink->take_batches(),
            (Batches{{MouseRecord{0, 0, 0, 0x0008}}, {MouseRecord{0, 0, 0, 0x0010}}}));
}

}  // namespace
