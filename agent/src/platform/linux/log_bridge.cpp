// Carries the log records of GStreamer (the WebRTC stack), GLib and GTK into the agent's own log,
// so they land in agent.log in its line format instead of on the standard error stream.
#include <glib.h>
#include <gst/gst.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>

#include "log/log.hpp"

namespace nvr::log {

namespace {

constexpr std::string_view GLIB_DEFAULT_TARGET = "glib";
constexpr std::string_view GST_DEFAULT_TARGET = "gstreamer";

// INFO from these says how the session is doing: ICE gathering and connection, DTLS handshake,
// the state of the peer connection. Every other category's INFO is left out: webrtcbin and the
// core categories (GST_EVENT, GST_CAPS, GST_PADS...) print whole caps, the SRTP keys among them,
// and thousands of lines per minute of a session.
constexpr std::string_view HEALTH_CATEGORIES[] = {"webrtcice", "webrtcnice", "dtlsconnection",
                                                  "dtlsagent"};

std::optional<Level> level_of(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_ERROR:
      return Level::Error;
    case GST_LEVEL_WARNING:
      return Level::Warn;
    case GST_LEVEL_FIXME:
    case GST_LEVEL_INFO:
      return Level::Info;
    default:
      return std::nullopt;
  }
}

std::optional<Level> level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & G_LOG_LEVEL_MESSAGE) return Level::Info;
  return std::nullopt;  // GLib's INFO and DEBUG are for developers
}

// The level and category are checked before gst_debug_message_get, which is where GStreamer
// formats the text.
void forward_gst_record(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*,
                        gint, GObject*, GstDebugMessage* message, gpointer) {
  const auto mapped = level_of(level);
  if (!mapped) return;
  const char* name = category ? gst_debug_category_get_name(category) : nullptr;
  const std::string_view target = name ? std::string_view(name) : GST_DEFAULT_TARGET;
  if (*mapped == Level::Info && !is_health_category(target)) return;
  const gchar* text = gst_debug_message_get(message);
  platform_record(*mapped, target, text ? text : "");
}

void forward_glib_record(const gchar* domain, GLogLevelFlags flags, const gchar* text, gpointer) {
  const auto mapped = level_of(flags);
  if (!mapped) return;
  platform_record(*mapped, domain ? std::string_view(domain) : GLIB_DEFAULT_TARGET,
                  text ? text : "");
}

// GTK, GDK and every g_warning built with structured logging come here, past the default handler.
GLogWriterOutput write_glib_structured(GLogLevelFlags flags, const GLogField* fields, gsize count,
                                       gpointer) {
  const auto mapped = level_of(flags);
  if (!mapped) return G_LOG_WRITER_HANDLED;
  std::string_view domain = GLIB_DEFAULT_TARGET;
  std::string_view text;
  for (gsize i = 0; i < count; ++i) {
    const GLogField& field = fields[i];
    if (field.value == nullptr) continue;
    const auto* value = static_cast<const char*>(field.value);
    const std::string_view content =
        field.length < 0 ? std::string_view(value)
                         : std::string_view(value, static_cast<std::size_t>(field.length));
    if (g_strcmp0(field.key, "MESSAGE") == 0) text = content;
    if (g_strcmp0(field.key, "GLIB_DOMAIN") == 0) domain = content;
  }
  platform_record(*mapped, domain, text);
  return G_LOG_WRITER_HANDLED;
}

// What GStreamer produces at all: warnings and errors of every category, INFO of the health
// categories. GST_DEBUG cannot raise it, since what it would add is dropped anyway.
void set_gst_thresholds() {
  gst_debug_set_threshold_from_string("*:WARNING", TRUE);
  gst_debug_set_default_threshold(GST_LEVEL_WARNING);
  for (std::string_view category : HEALTH_CATEGORIES)
    gst_debug_set_threshold_for_name(std::string(category).c_str(), GST_LEVEL_INFO);
}

}  // namespace

bool is_health_category(std::string_view category) {
  return std::find(std::begin(HEALTH_CATEGORIES), std::end(HEALTH_CATEGORIES), category) !=
         std::end(HEALTH_CATEGORIES);
}

void install_platform_bridge() {
  // Installing twice would write every record twice.
  static std::once_flag installed;
  std::call_once(installed, [] {
    g_log_set_default_handler(forward_glib_record, nullptr);
    g_log_set_writer_func(write_glib_structured, nullptr, nullptr);
    // Both work before gst_init: the default function is then never added, and ours already
    // sees what initialisation itself reports.
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(forward_gst_record, nullptr, nullptr);
  });
  if (!gst_is_initialized()) return;
  static std::once_flag limited;
  std::call_once(limited, set_gst_thresholds);
}

}  // namespace nvr::log
