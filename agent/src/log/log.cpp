// The line format of agent.log and the process-wide sink that every thread logs through.
#include "log/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/files.hpp"
#include "util/utf8.hpp"

namespace nvr::log {

namespace {

// The code point at `at` and the bytes it takes. A byte that does not start a well-formed sequence
// stands alone as U+FFFD, so the file stays UTF-8 whatever a platform component hands over and
// every bad byte of it shows.
struct CodePoint {
  char32_t value;
  std::size_t length;
  bool valid;
};

CodePoint decode_utf8(std::string_view text, std::size_t at) {
  const utf8::Decoded d = utf8::decode_front(text.substr(at));
  return {d.value, d.ok ? d.length : 1, d.ok};
}

void append_braced_escape(std::string& out, char32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(value));
  out += buffer;
}

void append_replacement(std::string& out) {
  out += utf8::REPLACEMENT_UTF8;
}

bool is_c1_control(char32_t c) {
  return c >= 0x80 && c <= 0x9F;
}

// Messages keep every character, line breaks included, except the few controls that would steer
// a terminal showing the file.
void append_message(std::string& out, std::string_view message) {
  for (std::size_t at = 0; at < message.size();) {
    const CodePoint cp = decode_utf8(message, at);
    switch (cp.value) {
      case 0x07:
      case 0x08:
      case 0x0C:
      case 0x1B:
      case 0x7F: {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(cp.value));
        out += buffer;
        break;
      }
      default:
        if (!cp.valid) {
          append_replacement(out);
        } else if (is_c1_control(cp.value)) {
          append_braced_escape(out, cp.value);
        } else {
          out.append(message.substr(at, cp.length));
        }
    }
    at += cp.length;
  }
}

// Text fields are quoted so that a value with blanks or "=" cannot pass for further fields.
void append_quoted(std::string& out, std::string_view value) {
  out += '"';
  for (std::size_t at = 0; at < value.size();) {
    const CodePoint cp = decode_utf8(value, at);
    switch (cp.value) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (!cp.valid) {
          append_replacement(out);
        } else if (cp.value < 0x20 || cp.value == 0x7F || is_c1_control(cp.value)) {
          append_braced_escape(out, cp.value);
        } else {
          out.append(value.substr(at, cp.length));
        }
    }
    at += cp.length;
  }
  out += '"';
}

// "2026-01-02T03:04:05.123456Z" in UTC, whatever the local time zone.
void append_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  char buffer[40];
  std::snprintf(
      buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%06dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  out += buffer;
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return " INFO";
    case Level::Warn:
      return " WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

// The file sink: one lock, held only for the single write of one finished line.
class FileSink final : public Sink {
 public:
  explicit FileSink(platform::AppendOnlyFile file) : file_(std::move(file)) {}

  void write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    (void)file_.write(line);  // a failed write loses the line; nothing is retried
  }

 private:
  std::mutex mutex_;
  platform::AppendOnlyFile file_;
};

// The installed sink. Never destroyed: detached threads may still log while the process ends.
std::atomic<std::shared_ptr<Sink>>& installed_sink() {
  static auto* sink = new std::atomic<std::shared_ptr<Sink>>();
  return *sink;
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(64 + target.size() + message.size());
  append_time(line, time);
  line += ' ';
  line += level_text(level);
  line += ' ';
  line += target;
  line += ": ";
  append_message(line, message);
  for (const Field& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    if (field.kind == Field::Kind::Text) {
      append_quoted(line, field.value);
    } else {
      line += field.value;
    }
  }
  line += '\n';
  return line;
}

void install(std::shared_ptr<Sink> sink) {
  installed_sink().store(std::move(sink));
}

std::shared_ptr<Sink> open_log_file(const std::filesystem::path& data_dir) {
  auto file = platform::AppendOnlyFile::open(data_dir / LOG_FILE_NAME);
  if (!file) return nullptr;
  return std::make_shared<FileSink>(std::move(file).value());
}

void init_logging(const std::filesystem::path& data_dir) {
  if (auto sink = open_log_file(data_dir)) install(std::move(sink));
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (level < Level::Info) return;
  const std::shared_ptr<Sink> sink = installed_sink().load();
  if (!sink) return;
  sink->write(format_line(std::chrono::system_clock::now(), level, target, message, fields));
}

}  // namespace nvr::log
