#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace nvr::log;

namespace {

// 2026-01-02T03:04:05.123456Z
const system_clock::time_point FIXED_TIME =
    sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + microseconds{123456};
const std::string FIXED_STAMP = "2026-01-02T03:04:05.123456Z";

class CaptureSink : public Sink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Every test that installs a sink leaves logging off again.
class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { install(sink_); }
  void TearDown() override { install(nullptr); }
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(LogFormat, WarnLineWithErrorField) {
  EXPECT_EQ(
      format_line(FIXED_TIME, Level::Warn, SIGNAL, "device key unavailable",
                  {display("error", "CryptUnprotectData")}),
      FIXED_STAMP + "  WARN nvr_agent::signal: device key unavailable error=CryptUnprotectData\n");
}

TEST(LogFormat, ErrorFieldShowsTheOutermostMessageOnly) {
  const nvr::Error error = nvr::Error::os(2).context("CryptUnprotectData");
  EXPECT_EQ(
      format_line(FIXED_TIME, Level::Warn, SIGNAL, "device key unavailable", {error_field(error)}),
      FIXED_STAMP + "  WARN nvr_agent::signal: device key unavailable error=CryptUnprotectData\n");
  EXPECT_EQ(format_line(FIXED_TIME, Level::Warn, SIGNAL, "m", {error_field(nvr::Error::os(17))}),
            FIXED_STAMP + "  WARN nvr_agent::signal: m error=File exists (os error 17)\n");
}

TEST(LogFormat, LevelsAreFiveCharacters) {
  const std::pair<Level, std::string> cases[] = {{Level::Trace, "TRACE"},
                                                 {Level::Debug, "DEBUG"},
                                                 {Level::Info, " INFO"},
                                                 {Level::Warn, " WARN"},
                                                 {Level::Error, "ERROR"}};
  for (const auto& [level, text] : cases)
    EXPECT_EQ(format_line(FIXED_TIME, level, RTC, "m", {}),
              FIXED_STAMP + " " + text + " nvr_agent::rtc: m\n");
}

TEST(LogFormat, StampIsUtcWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "Asia/Seoul", 1);
  tzset();
  const std::string line = format_line(FIXED_TIME, Level::Info, SIGNAL, "m", {});
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(line.substr(0, 27), FIXED_STAMP);

  // The start of the epoch and a stamp with no microseconds keep every digit.
  EXPECT_EQ(format_line(system_clock::time_point{}, Level::Info, SIGNAL, "m", {}).substr(0, 27),
            "1970-01-01T00:00:00.000000Z");
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO )");
  EXPECT_TRUE(
      std::regex_search(format_line(system_clock::now(), Level::Info, SIGNAL, "m", {}), stamp));
}

TEST(LogFormat, MessageEscapesOnlyTerminalControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"bell\a", "bell\\x07"},
      {"back\b", "back\\x08"},
      {"feed\f", "feed\\x0c"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xC2\x85 \xC2\x9F", "c1 \\u{85} \\u{9f}"},
      {"line\nbreak\ttab\r", "line\nbreak\ttab\r"},
      {"quote \" back \\", "quote \" back \\"},
      {"한국어 \xC2\xA0", "한국어 \xC2\xA0"},  // U+00A0 is just past the C1 range
      {"bad \xFF\xC3", "bad \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [message, written] : cases)
    EXPECT_EQ(format_line(FIXED_TIME, Level::Info, RTC, message, {}),
              FIXED_STAMP + "  INFO nvr_agent::rtc: " + written + "\n")
        << message;
}

TEST(LogFormat, DisplayFieldsEscapeControlsAndStayBareOtherwise) {
  const std::pair<std::string, std::string> cases[] = {
      {"auth_failed", "auth_failed"},
      {"File exists (os error 17)", "File exists (os error 17)"},
      {"bad \"code\" x=1 a\\b 한국어", "bad \"code\" x=1 a\\b 한국어"},
      // A server's code that would forge a second line, or steer a terminal.
      {"x\n2026-01-02T03:04:05.123456Z  INFO nvr_agent::signal: live session=\"s\"",
       "x\\n2026-01-02T03:04:05.123456Z  INFO nvr_agent::signal: live session=\"s\""},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0end", 7), "nul\\0end"},
      {"esc\x1b[31m del\x7f c1 \xC2\x9B", "esc\\u{1b}[31m del\\u{7f} c1 \\u{9b}"},
      {"bad \xFF", "bad \xEF\xBF\xBD"},
  };
  for (const auto& [value, written] : cases)
    EXPECT_EQ(
        format_line(FIXED_TIME, Level::Warn, SIGNAL, "server error", {display("code", value)}),
        FIXED_STAMP + "  WARN nvr_agent::signal: server error code=" + written + "\n")
        << value;
}

TEST(LogFormat, FieldValuesAreCutToAFixedLength) {
  const std::string at_limit(MAX_FIELD_CHARS, 'c');
  const std::string huge(1 << 20, 'c');
  std::string korean;
  for (std::size_t i = 0; i < MAX_FIELD_CHARS + 10; ++i)
    korean += "한";
  std::string korean_cut;
  for (std::size_t i = 0; i < MAX_FIELD_CHARS; ++i)
    korean_cut += "한";
  const std::pair<std::string, std::string> cases[] = {
      {at_limit, at_limit},
      {at_limit + "d", at_limit + "…"},
      {huge, at_limit + "…"},
      {korean, korean_cut + "…"},  // characters, not bytes
      {std::string(MAX_FIELD_CHARS + 5, '\n'),
       [] {
         std::string escaped;
         for (std::size_t i = 0; i < MAX_FIELD_CHARS; ++i)
           escaped += "\\n";
         return escaped + "…";
       }()},
  };
  for (const auto& [value, written] : cases) {
    EXPECT_EQ(
        format_line(FIXED_TIME, Level::Warn, SIGNAL, "server error", {display("code", value)}),
        FIXED_STAMP + "  WARN nvr_agent::signal: server error code=" + written + "\n")
        << value.size();
    EXPECT_EQ(format_line(FIXED_TIME, Level::Info, SIGNAL, "live", {text("session", value)}),
              FIXED_STAMP + "  INFO nvr_agent::signal: live session=\"" + written + "\"\n")
        << value.size();
  }
}

TEST(LogFormat, TextFieldsQuotedDisplayFieldsUnchanged) {
  EXPECT_EQ(format_line(FIXED_TIME, Level::Info, SIGNAL, "session finished",
                        {text("session", "ab\"cd"), text("reason", "a\\b\nc\x01")}),
            FIXED_STAMP +
                "  INFO nvr_agent::signal: session finished session=\"ab\\\"cd\" "
                "reason=\"a\\\\b\\nc\\u{1}\"\n");
  EXPECT_EQ(format_line(FIXED_TIME, Level::Warn, SIGNAL, "server error",
                        {display("code", "bad \"code\" x=1")}),
            FIXED_STAMP + "  WARN nvr_agent::signal: server error code=bad \"code\" x=1\n");
  EXPECT_EQ(format_line(FIXED_TIME, Level::Info, SIGNAL, "live", {text("session", "")}),
            FIXED_STAMP + "  INFO nvr_agent::signal: live session=\"\"\n");
}

TEST_F(LogSinkTest, EventsBelowInfoAreDropped) {
  event(Level::Trace, SIGNAL, "trace");
  event(Level::Debug, SIGNAL, "debug");
  info(SIGNAL, "live", {text("session", "s1")});
  warn(RTC, "capture failed", {display("error", "boom")});
  event(Level::Error, RTC, "error");
  const auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(27), "  INFO nvr_agent::signal: live session=\"s1\"\n");
  EXPECT_EQ(lines[1].substr(27), "  WARN nvr_agent::rtc: capture failed error=boom\n");
  EXPECT_EQ(lines[2].substr(27), " ERROR nvr_agent::rtc: error\n");
}

TEST(LogFile, ExistingLinesKeptAndNewOnesAppended) {
  nvr::test::TempDir dir;
  {
    std::ofstream old(dir.path() / "agent.log", std::ios::binary);
    old << "old line\n";
  }
  auto sink = open_log_file(dir.path());
  ASSERT_TRUE(sink);
  sink->write("first\n");
  sink->write("second\n");
  EXPECT_EQ(read_text(dir.path() / "agent.log"), "old line\nfirst\nsecond\n");

  // Another program may truncate the file meanwhile; lines still go to its end.
  fs::resize_file(dir.path() / "agent.log", 0);
  sink->write("third\n");
  EXPECT_EQ(read_text(dir.path() / "agent.log"), "third\n");
}

TEST(LogFile, NewFileIsOwnerOnly) {
  nvr::test::TempDir dir;
  ASSERT_TRUE(open_log_file(dir.path()));
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "agent.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(LogFile, UnopenableFileGivesNoSink) {
  nvr::test::TempDir dir;
  EXPECT_FALSE(open_log_file(dir.path() / "missing"));
  fs::create_directory(dir.path() / "agent.log");
  EXPECT_FALSE(open_log_file(dir.path()));
}

TEST(LogFile, ReadOnlyFileGivesNoSink) {
  nvr::test::TempDir dir;
  nvr::test::open_for_unprivileged(dir.path());
  { std::ofstream(dir.path() / "agent.log") << "kept\n"; }
  fs::permissions(dir.path() / "agent.log", fs::perms::owner_read);
  EXPECT_TRUE(nvr::test::run_unprivileged([&] { return !open_log_file(dir.path()); }));
  EXPECT_EQ(read_text(dir.path() / "agent.log"), "kept\n");
}

TEST(LogFile, LinkedLogFileIsNotFollowed) {
  nvr::test::TempDir dir;
  { std::ofstream(dir.path() / "elsewhere") << "kept\n"; }
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "agent.log");
  EXPECT_FALSE(open_log_file(dir.path()));
  init_logging(dir.path());
  warn(SIGNAL, "nowhere");
  install(nullptr);
  EXPECT_EQ(read_text(dir.path() / "elsewhere"), "kept\n");
}

TEST(LogFile, FolderOfAnotherUserGetsNoLog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  nvr::test::TempDir dir;
  nvr::test::open_for_unprivileged(dir.path());
  fs::create_directory(dir.path() / "theirs");
  fs::permissions(dir.path() / "theirs", fs::perms::all);  // root's, open to all
  EXPECT_TRUE(nvr::test::run_unprivileged([&] {
    init_logging(dir.path() / "theirs");
    warn(SIGNAL, "nowhere");
    return !fs::exists(dir.path() / "theirs" / "agent.log");
  }));
  EXPECT_TRUE(fs::is_empty(dir.path() / "theirs"));
}

TEST(LogFile, InitLoggingWithoutFileLeavesLoggingOff) {
  nvr::test::TempDir dir;
  install(nullptr);
  init_logging(dir.path() / "missing");
  warn(SIGNAL, "nowhere");  // must neither fail nor create anything
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(LogFile, ConcurrentWritersNeverMixLines) {
  nvr::test::TempDir dir;
  init_logging(dir.path());
  constexpr int THREADS = 8;
  constexpr int LINES = 400;
  // Long lines, so that a torn or interleaved write would show.
  const std::string padding(300, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t)
    writers.emplace_back([&, t] {
      const std::string id = "w" + std::to_string(t);
      for (int i = 0; i < LINES; ++i)
        info(SIGNAL, padding, {text("session", id), display("code", std::to_string(i))});
    });
  for (auto& writer : writers)
    writer.join();
  install(nullptr);

  std::istringstream file(read_text(dir.path() / "agent.log"));
  const std::regex shape(
      R"re(^\S{27}  INFO nvr_agent::signal: x{300} session="w(\d)" code=(\d+)$)re");
  std::map<int, int> next;
  std::string line;
  int count = 0;
  while (std::getline(file, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    const int writer = std::stoi(match[1]);
    EXPECT_EQ(std::stoi(match[2]), next[writer]++);  // each writer's lines in its own order
    ++count;
  }
  EXPECT_EQ(count, THREADS * LINES);
}

TEST_F(LogSinkTest, PlatformRecordsOfTheChosenSetAreBridged) {
  gst_init(nullptr, nullptr);
  install_platform_bridge();
  GstDebugCategory* other = nullptr;
  GST_DEBUG_CATEGORY_INIT(other, "nvrtestcat", 0, "bridge test");
  GstDebugCategory* health = nullptr;
  GST_DEBUG_CATEGORY_INIT(health, "webrtcice", 0, "bridge test");
  ASSERT_TRUE(is_health_category("webrtcice"));
  ASSERT_FALSE(is_health_category("GST_EVENT"));
  ASSERT_FALSE(is_health_category("webrtcbin"));

  GST_CAT_LEVEL_LOG(health, GST_LEVEL_INFO, nullptr, "ice %s\x1b[0m", "up");
  GST_CAT_LEVEL_LOG(health, GST_LEVEL_DEBUG, nullptr, "health debug");
  GST_CAT_LEVEL_LOG(other, GST_LEVEL_INFO, nullptr, "other info");
  GST_CAT_LEVEL_LOG(other, GST_LEVEL_FIXME, nullptr, "other fixme");
  GST_CAT_LEVEL_LOG(other, GST_LEVEL_WARNING, nullptr, "warned");
  GST_CAT_LEVEL_LOG(other, GST_LEVEL_ERROR, nullptr, "failed");
  GST_CAT_LEVEL_LOG(other, GST_LEVEL_TRACE, nullptr, "trace");
  g_log("nvrtestdomain", G_LOG_LEVEL_WARNING, "glib %s", "warning");
  g_log("nvrtestdomain", G_LOG_LEVEL_MESSAGE, "glib message");
  g_log("nvrtestdomain", G_LOG_LEVEL_INFO, "glib info");
  g_log("nvrtestdomain", G_LOG_LEVEL_DEBUG, "glib debug");
  // What GTK and GDK use: the structured writer, past the default handler.
  g_log_structured("nvrstructured", G_LOG_LEVEL_WARNING, "MESSAGE", "structured %s", "warning");
  g_log_structured("nvrstructured", G_LOG_LEVEL_DEBUG, "MESSAGE", "structured debug");

  // Dropped records are not even produced, whatever GST_DEBUG asked for.
  EXPECT_EQ(gst_debug_category_get_threshold(other), GST_LEVEL_WARNING);
  EXPECT_EQ(gst_debug_category_get_threshold(health), GST_LEVEL_INFO);
  EXPECT_EQ(gst_debug_category_get_threshold(GST_CAT_DEFAULT), GST_LEVEL_WARNING);
  std::vector<std::string> tails;
  for (const auto& line : sink_->lines())
    tails.push_back(line.substr(27));
  EXPECT_EQ(tails, (std::vector<std::string>{
                       "  INFO webrtcice: ice up\\x1b[0m\n",
                       "  WARN nvrtestcat: warned\n",
                       " ERROR nvrtestcat: failed\n",
                       "  WARN nvrtestdomain: glib warning\n",
                       "  INFO nvrtestdomain: glib message\n",
                       "  WARN nvrstructured: structured warning\n",
                   }));
}

TEST_F(LogSinkTest, StackRecordsNeverCarryTheSrtpKey) {
  gst_init(nullptr, nullptr);
  install_platform_bridge();
  GstDebugCategory* category = nullptr;
  GST_DEBUG_CATEGORY_INIT(category, "nvrtestcaps", 0, "bridge test");
  // The caps that the DTLS elements hand on: the key as a buffer, printed in hexadecimal.
  std::vector<guint8> key(30);
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<guint8>(0xA0 + i);
  GstBuffer* buffer = gst_buffer_new_memdup(key.data(), key.size());
  GstCaps* caps = gst_caps_new_simple("application/x-srtp", "srtp-key", GST_TYPE_BUFFER, buffer,
                                      "srtp-cipher", G_TYPE_STRING, "aes-128-icm", "srtp-auth",
                                      G_TYPE_STRING, "hmac-sha1-80", nullptr);
  gst_buffer_unref(buffer);
  gchar* printed = gst_caps_to_string(caps);
  const std::string caps_text = printed;
  g_free(printed);
  gst_caps_unref(caps);
  const std::string key_hex = "a0a1a2a3a4a5a6a7";
  ASSERT_NE(caps_text.find(key_hex), std::string::npos) << caps_text;

  GST_CAT_LEVEL_LOG(category, GST_LEVEL_WARNING, nullptr, "caps %s", caps_text.c_str());
  // What an INFO record of the core categories prints on every caps event is not even written.
  GstDebugCategory* events = nullptr;
  GST_DEBUG_CATEGORY_GET(events, "GST_EVENT");
  ASSERT_NE(events, nullptr);
  GST_CAT_LEVEL_LOG(events, GST_LEVEL_INFO, nullptr, "caps event %s", caps_text.c_str());

  const auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find(key_hex), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("srtp-key=(buffer)<redacted>, srtp-cipher=(string)aes-128-icm"),
            std::string::npos)
      << lines[0];
}

TEST(LogRedaction, SecretValuesAreReplaced) {
  const std::pair<std::string, std::string> cases[] = {
      {"application/x-srtp, srtp-key=(buffer)0a0b0c, srtp-cipher=(string)aes-128-icm",
       "application/x-srtp, srtp-key=(buffer)<redacted>, srtp-cipher=(string)aes-128-icm"},
      {"srtcp-key=(buffer)ff; mki=(buffer)01", "srtcp-key=(buffer)<redacted>; mki=(buffer)01"},
      {"a=ice-ufrag:abcd\r\na=ice-pwd:s3cr3tpassword\r\n",
       "a=ice-ufrag:abcd\r\na=ice-pwd:<redacted>\r\n"},
      {R"({"urls":["turn:x"],"username":"u","credential":"p@ss w"})",
       R"({"urls":["turn:x"],"username":"u","credential":"<redacted>"})"},
      {"key = 1234 rest", "key = <redacted> rest"},
      {"Password: hunter2", "Password: <redacted>"},
      {"master_key=abc,x", "master_key=<redacted>,x"},
      {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:QUJD|2^20",
       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:<redacted>"},
      // Names that merely contain the words, and names without a value, stay.
      {"force-key-unit event, keyframe=true, monkey=1",
       "force-key-unit event, keyframe=true, monkey=1"},
      {"no key here", "no key here"},
      {"key=", "key="},
  };
  for (const auto& [text, redacted] : cases)
    EXPECT_EQ(redact_secrets(text), redacted) << text;
}

TEST_F(LogSinkTest, PlatformTextCannotStartALineOfItsOwn) {
  const std::string forged = "failed\n2026-01-02T03:04:05.123456Z  INFO nvr_agent::signal: live";
  platform_record(Level::Warn, "webrtcbin", forged + "\r\t\x01\x1b");
  platform_record(Level::Warn, "webrtcbin", std::string(1 << 20, 'y'));
  const auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(27),
            "  WARN webrtcbin: failed\\n2026-01-02T03:04:05.123456Z  INFO nvr_agent::signal: "
            "live\\r\\t\\u{1}\\x1b\n");
  EXPECT_EQ(lines[1].substr(27),
            "  WARN webrtcbin: " + std::string(MAX_PLATFORM_TEXT_CHARS, 'y') + "…\n");
}
