// The agent's window on GTK 3: a fixed-size window whose labels and controls sit at fixed
// positions (GtkFixed), scaled by the display's font resolution; GTK itself multiplies by the
// window's integer scale factor. Everything shown comes from UiState; setters on other threads
// wake the window through an idle callback, and the window re-reads the whole state.
//
// The UI thread owns GLib's default main context for the life of the process.
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "ui/ui_shared.hpp"
#include "ui/window.hpp"
#include "ui/window_logic.hpp"

namespace nvr::ui {

namespace {

// The style class the status label carries while a session is live.
constexpr const char* LIVE_CLASS = "live";

struct MainWindow {
  std::shared_ptr<UiShared> ui;
  int dpi = BASE_DPI;
  bool destroyed = false;
  // Set by every refresh: the log view keeps to its end while GTK is still measuring the lines
  // (the scroll range grows as it goes), until the user scrolls the log.
  bool follow_end = false;
  GtkWidget* window = nullptr;
  GtkWidget* access_number = nullptr;
  GtkWidget* password = nullptr;
  GtkWidget* status = nullptr;
  GtkWidget* change_password = nullptr;
  GtkWidget* chat_log = nullptr;
  GtkWidget* chat_input = nullptr;
};

std::string window_css(int dpi) {
  const auto px = [dpi](int value) { return std::to_string(scale_length(value, dpi)) + "px"; };
  std::string css;
  css += "#" + std::string(WIDGET_WINDOW) +
         " { background-color: #ffffff; font-family: " + std::string(UI_FONT_FAMILIES) +
         "; font-size: " + px(FONT_NORMAL_PX) + "; }\n";
  for (const char* caption : {WIDGET_ACCESS_CAPTION, WIDGET_PASSWORD_CAPTION}) {
    css += "#" + std::string(caption) + " { font-size: " + px(FONT_SMALL_PX) +
           "; font-weight: normal; color: " + css_color(COLOR_CAPTION) + "; }\n";
  }
  for (const char* value : {WIDGET_ACCESS_NUMBER, WIDGET_PASSWORD}) {
    css += "#" + std::string(value) + " { font-size: " + px(FONT_LARGE_PX) +
           "; font-weight: bold; color: " + css_color(COLOR_VALUE) + "; }\n";
  }
  css += "#" + std::string(WIDGET_STATUS) + " { color: " + css_color(status_color(false)) + "; }\n";
  css += "#" + std::string(WIDGET_STATUS) + "." + LIVE_CLASS +
         " { color: " + css_color(status_color(true)) + "; }\n";
  // The themes' minimum sizes and paddings would make the controls larger than their places.
  for (const char* button : {WIDGET_CHANGE_PASSWORD, WIDGET_SEND}) {
    css += "#" + std::string(button) + " { min-height: 0; min-width: 0; padding: 0 4px; }\n";
  }
  css += "#" + std::string(WIDGET_CHAT_INPUT) +
         " { min-height: 0; padding-top: 0; padding-bottom: 0; }\n";
  return css;
}

void install_style(int dpi) {
  GtkCssProvider* provider = gtk_css_provider_new();
  const std::string css = window_css(dpi);
  gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()), nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

void place(GtkWidget* fixed, GtkWidget* widget, const LayoutRect& rect, int dpi) {
  const LayoutRect r = scale_rect(rect, dpi);
  gtk_widget_set_size_request(widget, r.width, r.height);
  gtk_fixed_put(GTK_FIXED(fixed), widget, r.x, r.y);
}

// A single-line, left-aligned, vertically centred label. A text too long for its place ends in
// an ellipsis instead of widening the label beyond it.
GtkWidget* add_label(MainWindow& w, GtkWidget* fixed, const char* name, std::string_view text,
                     const LayoutRect& rect) {
  GtkWidget* label = gtk_label_new(std::string(text).c_str());
  gtk_widget_set_name(label, name);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  gtk_label_set_yalign(GTK_LABEL(label), 0.5F);
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 1);  // natural width = the place's width
  place(fixed, label, rect, w.dpi);
  return label;
}

void on_change_password(GtkButton*, gpointer data) {
  // Built in place: GCC 12 with the sanitizers wrongly warns about the converted temporary.
  UiEvent event(std::in_place_type<ChangePasswordRequest>);
  static_cast<MainWindow*>(data)->ui->event_tx().push(std::move(event));
}

void on_send(GtkButton*, gpointer data) {
  auto& w = *static_cast<MainWindow*>(data);
  GtkEntry* entry = GTK_ENTRY(w.chat_input);
  const std::string input = gtk_entry_get_text(entry);
  if (input.empty()) return;
  std::optional<std::string> text = chat_text_to_send(input);
  // Cleared also when nothing is sent, so whitespace does not linger in the input.
  gtk_entry_set_text(entry, "");
  // No echo here: the log shows the user's line once the session has sent it.
  if (text) w.ui->event_tx().push(ChatRequest{std::move(*text)});
}

void keep_log_at_end(GtkAdjustment* adjustment, gpointer data) {
  if (!static_cast<MainWindow*>(data)->follow_end) return;
  gtk_adjustment_set_value(
      adjustment, gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment));
}

gboolean stop_following_log(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<MainWindow*>(data)->follow_end = false;
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  static_cast<MainWindow*>(data)->destroyed = true;
  gtk_main_quit();
}

void build_window(MainWindow& w) {
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(w.window, WIDGET_WINDOW);
  gtk_window_set_title(GTK_WINDOW(w.window), std::string(WINDOW_TITLE).c_str());
  gtk_window_set_resizable(GTK_WINDOW(w.window), FALSE);
  g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), &w);

  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, scale_length(WINDOW_WIDTH, w.dpi),
                              scale_length(WINDOW_HEIGHT, w.dpi));
  gtk_container_add(GTK_CONTAINER(w.window), fixed);

  add_label(w, fixed, WIDGET_ACCESS_CAPTION, ACCESS_NUMBER_CAPTION, ACCESS_CAPTION_RECT);
  w.access_number = add_label(w, fixed, WIDGET_ACCESS_NUMBER, "-", ACCESS_VALUE_RECT);
  add_label(w, fixed, WIDGET_PASSWORD_CAPTION, PASSWORD_CAPTION, PASSWORD_CAPTION_RECT);
  w.password = add_label(w, fixed, WIDGET_PASSWORD, "-", PASSWORD_VALUE_RECT);
  w.status = add_label(w, fixed, WIDGET_STATUS, "", STATUS_RECT);

  w.change_password = gtk_button_new_with_label(std::string(CHANGE_PASSWORD_TEXT).c_str());
  gtk_widget_set_name(w.change_password, WIDGET_CHANGE_PASSWORD);
  g_signal_connect(w.change_password, "clicked", G_CALLBACK(on_change_password), &w);
  place(fixed, w.change_password, CHANGE_PASSWORD_RECT, w.dpi);

  // A read-only log that wraps long lines and always shows its vertical scroll bar.
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_name(scroll, WIDGET_CHAT_SCROLL);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_ALWAYS);
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroll), FALSE);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll), GTK_SHADOW_IN);
  w.chat_log = gtk_text_view_new();
  gtk_widget_set_name(w.chat_log, WIDGET_CHAT_LOG);
  gtk_text_view_set_editable(GTK_TEXT_VIEW(w.chat_log), FALSE);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(w.chat_log), GTK_WRAP_WORD_CHAR);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(w.chat_log), 2);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(w.chat_log), 2);
  gtk_container_add(GTK_CONTAINER(scroll), w.chat_log);
  g_signal_connect(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll)), "changed",
                   G_CALLBACK(keep_log_at_end), &w);
  for (GtkWidget* user_input :
       {w.chat_log, gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(scroll))}) {
    for (const char* event : {"scroll-event", "button-press-event", "key-press-event"}) {
      g_signal_connect(user_input, event, G_CALLBACK(stop_following_log), &w);
    }
  }
  place(fixed, scroll, CHAT_LOG_RECT, w.dpi);

  // Enter in the input sends nothing: only the button sends.
  w.chat_input = gtk_entry_new();
  gtk_widget_set_name(w.chat_input, WIDGET_CHAT_INPUT);
  place(fixed, w.chat_input, CHAT_INPUT_RECT, w.dpi);

  GtkWidget* send = gtk_button_new_with_label(std::string(SEND_TEXT).c_str());
  gtk_widget_set_name(send, WIDGET_SEND);
  g_signal_connect(send, "clicked", G_CALLBACK(on_send), &w);
  place(fixed, send, SEND_RECT, w.dpi);
}

// Brings every widget up to date with the state. The log text is replaced as a whole and the
// view is moved to its end, whatever changed.
void refresh_window(MainWindow& w) {
  if (w.destroyed) return;
  const UiState state = w.ui->snapshot();

  gtk_label_set_text(GTK_LABEL(w.access_number),
                     sanitize_utf8(shown_value(state.access_number)).c_str());
  gtk_label_set_text(GTK_LABEL(w.password), sanitize_utf8(shown_value(state.password)).c_str());
  gtk_label_set_text(GTK_LABEL(w.status), sanitize_utf8(state.status).c_str());
  GtkStyleContext* status_style = gtk_widget_get_style_context(w.status);
  if (state.live) {
    gtk_style_context_add_class(status_style, LIVE_CLASS);
  } else {
    gtk_style_context_remove_class(status_style, LIVE_CLASS);
  }

  const std::string log = sanitize_utf8(chat_log_text(state.chat_lines));
  GtkTextView* view = GTK_TEXT_VIEW(w.chat_log);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(view);
  gtk_text_buffer_set_text(buffer, log.c_str(), static_cast<gint>(log.size()));
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(buffer, &end);
  gtk_text_buffer_place_cursor(buffer, &end);
  w.follow_end = true;
  gtk_text_view_scroll_to_mark(view, gtk_text_buffer_get_insert(buffer), 0.0, FALSE, 0.0, 0.0);

  gtk_widget_set_sensitive(w.change_password, !state.live);
}

// Wakes the UI thread after a setter. Refreshes are coalesced: while one is queued, further
// wake-ups add nothing, and the flag is cleared before the state is read, so no change is missed.
class IdleRefresh final : public WindowNotifier {
 public:
  explicit IdleRefresh(MainWindow& window) : window_(window) {}

  void post_refresh() override {
    if (pending_.exchange(true)) return;
    // g_idle_add, not g_main_context_invoke: the latter may run the callback on the calling
    // thread while the UI thread does not hold the context yet.
    g_idle_add(&IdleRefresh::run, this);
  }

 private:
  static gboolean run(gpointer data) {
    auto* self = static_cast<IdleRefresh*>(data);
    self->pending_.store(false);
    refresh_window(self->window_);
    return G_SOURCE_REMOVE;
  }

  MainWindow& window_;
  std::atomic<bool> pending_{false};
};

}  // namespace

void ui_thread_main() {
  if (!gtk_init_check(nullptr, nullptr)) _exit(0);

  // Nothing below is ever destroyed: the process ends on this thread before this frame unwinds,
  // so the notifier that other threads call stays valid.
  MainWindow w;
  w.ui = ui_shared();
  w.dpi = effective_dpi(gdk_screen_get_resolution(gdk_screen_get_default()));
  install_style(w.dpi);
  build_window(w);

  IdleRefresh notifier(w);
  w.ui->set_window_notifier(&notifier);
  gtk_widget_show_all(w.window);
  refresh_window(w);  // picks up every change made before the notifier was installed

  gtk_main();
  _exit(0);
}

}  // namespace nvr::ui
