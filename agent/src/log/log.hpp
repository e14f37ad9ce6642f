// Structured log events written one per line to agent.log.
//
// An event is a level, a target, a message and named fields in a fixed order. Events below INFO
// are dropped. A line is formatted in full on the calling thread and then written with one write
// under one lock, so lines from different threads never mix. Without an installed sink (the log
// file could not be opened) every event is discarded.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace nvr::log {

enum class Level { Trace, Debug, Info, Warn, Error };

inline constexpr std::string_view SIGNAL = "nvr_agent::signal";
inline constexpr std::string_view RTC = "nvr_agent::rtc";

// A field's value is cut to this many characters, then "…": values reach the log from outside
// (a server's error code, a session id), and one of them must not be able to fill the disk.
inline constexpr std::size_t MAX_FIELD_CHARS = 256;
// A platform component's record text is cut likewise; it may quote what a peer sent.
inline constexpr std::size_t MAX_PLATFORM_TEXT_CHARS = 1024;

// One named field. Text fields are written in double quotes with escapes; display fields (error
// texts, codes) are written without quotes, ordinary values unchanged, with control characters
// escaped as in text fields so that no value can end the line or steer a terminal.
struct Field {
  enum class Kind { Text, Display };
  std::string_view name;
  std::string_view value;
  Kind kind;
};

inline Field text(std::string_view name, std::string_view value) {
  return {name, value, Field::Kind::Text};
}
inline Field display(std::string_view name, std::string_view value) {
  return {name, value, Field::Kind::Display};
}
// The `error` field: the error's outermost message only; the causes below it are not written.
// The error must outlive the event call.
inline Field error_field(const Error& error) {
  return display("error", error.message());
}

// Where finished lines go. write() receives one whole line, line feed included.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) = 0;
};

// Formats one line: time, level, target, message, fields, line feed.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);

// Installs the process-wide sink. Called once at start-up, before anything logs (tests install
// sinks of their own; a null sink turns logging off).
void install(std::shared_ptr<Sink> sink);

inline constexpr std::string_view LOG_FILE_NAME = "agent.log";

// agent.log in `data_dir`, opened for appending only (created 0600 when missing, old lines kept),
// as a sink that writes each line with one write under one lock; a failed write loses the line.
// Null when the file cannot be opened.
std::shared_ptr<Sink> open_log_file(const std::filesystem::path& data_dir);

// Opens agent.log in `data_dir` for appending and installs it; without the file, nothing is
// installed and the process runs without logging.
void init_logging(const std::filesystem::path& data_dir);

// Writes one event, from any thread.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}

// A platform component's log record as an event of its own target with its text as message and
// no fields. The text is what the component made, possibly out of what a peer sent: secrets
// (values of key, srtp-key, ice-pwd, credential, password and the like) are replaced by
// "<redacted>", every control character is escaped, line breaks included, and the text is cut to
// MAX_PLATFORM_TEXT_CHARS.
void platform_record(Level level, std::string_view target, std::string_view text);

// The record text with the value of every secret-looking field replaced by "<redacted>".
std::string redact_secrets(std::string_view text);

// Installs the bridge that turns the platform components' own log records into platform records
// (GStreamer: the category as target; GLib, the default handler and the structured writer that
// GTK uses: the domain as target). Which records pass:
// - ERROR and WARNING of every category and domain, and GLib's MESSAGE;
// - INFO (and GStreamer's FIXME) only from the categories that tell about the session's health
//   (is_health_category); the rest are dropped before they are formatted: they are many, and
//   some print caps with the SRTP keys in them;
// - DEBUG and TRACE never.
// GStreamer's records are taken from the start; once GStreamer is initialised the same call also
// lowers its thresholds so that dropped records are not even produced. Called by init_logging and
// again when GStreamer is first initialised; later calls change nothing. Installed whether or not
// logging is on: it also keeps the records off the standard error stream.
void install_platform_bridge();

// The GStreamer categories whose INFO records reach the log.
bool is_health_category(std::string_view category);

}  // namespace nvr::log
