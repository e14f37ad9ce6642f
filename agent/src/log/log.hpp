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

// One named field. Text fields are written in double quotes with escapes; display fields (error
// texts, codes) are written unchanged.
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

// Installs the bridge that turns the platform components' own log records (GStreamer, GLib) at
// INFO and above into events of their own target (the GStreamer category or the GLib domain) with
// the record's text as message; lower records are dropped before formatting. Initialises GStreamer
// when it is not yet, because its default log function is only in place after that. Install it
// whether or not logging is on: it also keeps the records off the standard error stream.
void install_platform_bridge();

}  // namespace nvr::log
