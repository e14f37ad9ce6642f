// The consent prompt on GTK 3: a message dialog opened on the UI thread for a caller on another
// thread, which waits for the answer through a promise. Each prompt carries its own promise, and
// no prompt runs a nested main loop, so several can be open at once and each answers its own
// caller while the main window keeps working.
#include <gtk/gtk.h>

#include <future>
#include <string>

#include "ui/consent.hpp"
#include "ui/window_logic.hpp"

namespace nvr::ui {

namespace {

struct ConsentRequest {
  std::promise<bool> answer;
};

// Yes answers yes; No, Enter on the default No, Escape and closing the prompt answer no.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<ConsentRequest*>(data);
  g_signal_handlers_disconnect_by_data(dialog, data);
  request->answer.set_value(response == GTK_RESPONSE_YES);
  delete request;
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void use_korean_font(GtkWidget* dialog) {
  GtkCssProvider* provider = gtk_css_provider_new();
  const std::string css = "* { font-family: " + std::string(UI_FONT_FAMILIES) + "; }";
  gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()), nullptr);
  // The family is inherited, so setting it on the dialog reaches its text and buttons.
  gtk_style_context_add_provider(gtk_widget_get_style_context(dialog), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

gboolean open_prompt(gpointer data) {
  // Owned by no window, so it blocks nothing else of the agent.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                             "%s", std::string(CONSENT_TEXT).c_str());
  gtk_widget_set_name(dialog, WIDGET_CONSENT);
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(WINDOW_TITLE).c_str());
  use_korean_font(dialog);
  GtkWidget* no = gtk_dialog_add_button(GTK_DIALOG(dialog), "아니요(_N)", GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "예(_Y)", GTK_RESPONSE_YES);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), data);

  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(no);
  gtk_window_present(GTK_WINDOW(dialog));
  return G_SOURCE_REMOVE;
}

}  // namespace

bool show_consent_prompt() {
  auto* request = new ConsentRequest;
  std::future<bool> answer = request->answer.get_future();
  // Always queued, never run here: the dialog must be made on the UI thread.
  g_idle_add(&open_prompt, request);
  return answer.get();
}

}  // namespace nvr::ui
