// The line format of agent.log and the process-wide sink that every thread logs through.
#include "log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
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

// How a piece of a line is escaped:
// - Message: the program's own messages keep every character, line breaks included, except the
//   few controls that would steer a terminal showing the file;
// - Platform: a platform record's text is the message's escaping plus every other control
//   character escaped, so that a record quoting a peer cannot start a line of its own;
// - Display: fields written bare; control characters escaped as in quoted fields, everything else
//   unchanged;
// - Quoted: text fields, quoted so that a value with blanks or "=" cannot pass for further fields.
enum class Escaping { Message, Platform, Display, Quoted };

void append_hex_escape(std::string& out, char32_t value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(value));
  out += buffer;
}

// Escapes one code point of a field or a platform text; false when it is written unchanged.
bool append_field_escape(std::string& out, char32_t c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\0':
      out += "\\0";
      return true;
    default:
      if (c < 0x20 || c == 0x7F || is_c1_control(c)) {
        append_braced_escape(out, c);
        return true;
      }
      return false;
  }
}

// Appends `value` escaped as `how` says, cut after `max_chars` characters with "…".
void append_escaped(std::string& out, std::string_view value, Escaping how,
                    std::size_t max_chars = std::string_view::npos) {
  std::size_t chars = 0;
  for (std::size_t at = 0; at < value.size(); ++chars) {
    if (chars == max_chars) {
      out += "…";
      return;
    }
    const CodePoint cp = decode_utf8(value, at);
    const char32_t c = cp.value;
    at += cp.length;
    if (!cp.valid) {
      append_replacement(out);
      continue;
    }
    const std::string_view raw = value.substr(at - cp.length, cp.length);
    switch (how) {
      case Escaping::Message:
      case Escaping::Platform:
        if (c == 0x07 || c == 0x08 || c == 0x0C || c == 0x1B || c == 0x7F) {
          append_hex_escape(out, c);
        } else if (is_c1_control(c)) {
          append_braced_escape(out, c);
        } else if (how == Escaping::Message || !append_field_escape(out, c)) {
          out += raw;
        }
        break;
      case Escaping::Quoted:
        if (c == '"' || c == '\\') {
          out += '\\';
          out += raw;
          break;
        }
        [[fallthrough]];
      case Escaping::Display:
        if (!append_field_escape(out, c)) out += raw;
        break;
    }
  }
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
    (void)file_.write(line);  // a line that does not go out whole is lost; nothing is retried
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

// Field names whose value is a secret, alone or as the last part of a longer name ("srtp-key",
// "ice-pwd", "master_key").
constexpr std::string_view SECRET_NAMES[] = {"key",    "pwd",        "password",    "passwd",
                                             "secret", "credential", "credentials", "inline"};

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

bool is_secret_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string_view n(lower);
  return std::any_of(std::begin(SECRET_NAMES), std::end(SECRET_NAMES), [&](std::string_view s) {
    return n == s || (n.size() > s.size() && n.ends_with(s) &&
                      (n[n.size() - s.size() - 1] == '-' || n[n.size() - s.size() - 1] == '_'));
  });
}

bool ends_unquoted_value(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ';' || c == '}' ||
         c == ']' || c == ')' || c == '"' || c == '\'' || c == '&';
}

// Where the value after a secret name starts: past an optional closing quote (JSON), blanks, "="
// or ":", blanks and an optional "(type)" (GStreamer structures); npos when no value follows.
std::size_t secret_value_start(std::string_view text, std::size_t at) {
  auto skip_blanks = [&] {
    while (at < text.size() && text[at] == ' ')
      ++at;
  };
  if (at < text.size() && text[at] == '"') ++at;
  skip_blanks();
  if (at >= text.size() || (text[at] != '=' && text[at] != ':')) return std::string_view::npos;
  ++at;
  skip_blanks();
  if (at < text.size() && text[at] == '(') {
    std::size_t close = at + 1;
    while (close < text.size() && is_name_char(text[close]))
      ++close;
    if (close >= text.size() || text[close] != ')') return std::string_view::npos;
    at = close + 1;
  }
  return at;
}

// The end of the value that starts at `at`: a quoted one runs to its closing quote.
std::size_t secret_value_end(std::string_view text, std::size_t at) {
  if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
    const char quote = text[at];
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != quote)
      end += text[end] == '\\' ? 2 : 1;
    return std::min(end + 1, text.size());
  }
  std::size_t end = at;
  while (end < text.size() && !ends_unquoted_value(text[end]))
    ++end;
  return end;
}

void append_start(std::string& line, std::chrono::system_clock::time_point time, Level level,
                  std::string_view target) {
  append_time(line, time);
  line += ' ';
  line += level_text(level);
  line += ' ';
  line += target;
  line += ": ";
}

void append_fields(std::string& line, std::initializer_list<Field> fields) {
  for (const Field& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    if (field.kind == Field::Kind::Text) {
      line += '"';
      append_escaped(line, field.value, Escaping::Quoted, MAX_FIELD_CHARS);
      line += '"';
    } else {
      append_escaped(line, field.value, Escaping::Display, MAX_FIELD_CHARS);
    }
  }
  line += '\n';
}

void write_line(Level level, const std::function<std::string()>& format) {
  if (level < Level::Info) return;
  const std::shared_ptr<Sink> sink = installed_sink().load();
  if (!sink) return;
  sink->write(format());
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(64 + target.size() + message.size());
  append_start(line, time, level, target);
  append_escaped(line, message, Escaping::Message);
  append_fields(line, fields);
  return line;
}

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_name_char(text[at])) {
      out += text[at++];
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_name_char(text[end]))
      ++end;
    const std::string_view name = text.substr(at, end - at);
    out += name;
    at = end;
    if (!is_secret_name(name)) continue;
    const std::size_t value = secret_value_start(text, at);
    if (value == std::string_view::npos) continue;
    const std::size_t value_end = secret_value_end(text, value);
    if (value_end == value) continue;
    out += text.substr(at, value - at);
    // A quoted value keeps its quotes, so that the text around stays well formed.
    const char quote = text[value] == '"' || text[value] == '\'' ? text[value] : '\0';
    if (quote) out += quote;
    out += "<redacted>";
    if (quote && value_end > value + 1 && text[value_end - 1] == quote) out += quote;
    at = value_end;
  }
  return out;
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
  install_platform_bridge();
  // A folder of another user gets no log: its owner could read it or swap the file.
  if (!platform::ensure_own_dir(data_dir)) return;
  if (auto sink = open_log_file(data_dir)) install(std::move(sink));
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  write_line(level, [&] {
    return format_line(std::chrono::system_clock::now(), level, target, message, fields);
  });
}

void platform_record(Level level, std::string_view target, std::string_view text) {
  write_line(level, [&] {
    std::string line;
    line.reserve(64 + target.size() + std::min(text.size(), MAX_PLATFORM_TEXT_CHARS));
    append_start(line, std::chrono::system_clock::now(), level, target);
    append_escaped(line, redact_secrets(text), Escaping::Platform, MAX_PLATFORM_TEXT_CHARS);
    line += '\n';
    return line;
  });
}

}  // namespace nvr::log
