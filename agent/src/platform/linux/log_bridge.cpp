// Carries the log records of GStreamer (the WebRTC stack) and GLib into the agent's own log, so
// they land in agent.log in its line format instead of on the standard error stream.
#include <glib.h>
#include <gst/gst.h>

#include <mutex>
#include <optional>

#include "log/log.hpp"

namespace nvr::log {

namespace {

constexpr std::string_view GLIB_DEFAULT_TARGET = "glib";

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
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return std::nullopt;
}

// The level is checked before gst_debug_message_get, which is where GStreamer formats the text.
void forward_gst_record(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*,
                        gint, GObject*, GstDebugMessage* message, gpointer) {
  const auto mapped = level_of(level);
  if (!mapped) return;
  const gchar* text = gst_debug_message_get(message);
  const char* name = category ? gst_debug_category_get_name(category) : nullptr;
  event(*mapped, name ? name : "gstreamer", text ? text : "");
}

void forward_glib_record(const gchar* domain, GLogLevelFlags flags, const gchar* text, gpointer) {
  const auto mapped = level_of(flags);
  if (!mapped) return;
  event(*mapped, domain ? std::string_view(domain) : GLIB_DEFAULT_TARGET, text ? text : "");
}

}  // namespace

void install_platform_bridge() {
  // Installing twice would write every record twice.
  static std::once_flag installed;
  std::call_once(installed, [] {
    gst_init_check(nullptr, nullptr, nullptr);
    // Records more verbose than INFO are then never produced, whatever GST_DEBUG asked for.
    gst_debug_set_threshold_from_string("*:INFO", TRUE);
    gst_debug_set_default_threshold(GST_LEVEL_INFO);
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(forward_gst_record, nullptr, nullptr);
    g_log_set_default_handler(forward_glib_record, nullptr);
  });
}

}  // namespace nvr::log
