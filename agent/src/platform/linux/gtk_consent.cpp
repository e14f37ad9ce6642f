// The consent prompt on GTK 3: a message dialog opened on the UI thread for a caller on another
// thread. Everything about a prompt (opening, the answer, the withdrawal) happens on the UI
// thread, so its state needs no lock; the caller's handle only posts the withdrawal there. No
// prompt runs a nested main loop and no thread waits for one, so several can be open at once,
// each answering its own caller, while the main window keeps working.
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>

#include "ui/consent.hpp"
#include "ui/window_logic.hpp"

namespace nvr::ui {

namespace {

// Touched on the UI thread only, apart from the counting of its shared references.
struct PromptState {
  ConsentAnswer answer;
  GtkWidget* dialog = nullptr;
  bool withdrawn = false;
};
using PromptRef = std::shared_ptr<PromptState>;

// Runs `job` with the prompt on the UI thread, always queued: the dialog lives there.
template <class Job>
void on_ui_thread(PromptRef prompt, Job job) {
  struct Call {
    PromptRef prompt;
    Job job;
  };
  g_idle_add(
      [](gpointer data) -> gboolean {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        call->job(call->prompt);
        return G_SOURCE_REMOVE;
      },
      new Call{std::move(prompt), std::move(job)});
}

void close_dialog(PromptState& prompt) {
  if (GtkWidget* dialog = std::exchange(prompt.dialog, nullptr)) gtk_widget_destroy(dialog);
}

// Yes answers yes; No, Enter on the default No, Escape and closing the prompt answer no.
void on_response(GtkDialog*, gint response, gpointer data) {
  const PromptRef prompt = *static_cast<PromptRef*>(data);  // the dialog's reference goes now
  close_dialog(*prompt);
  if (prompt->withdrawn || !prompt->answer) return;
  ConsentAnswer answer = std::exchange(prompt->answer, nullptr);
  answer(response == GTK_RESPONSE_YES);
}

void release_prompt_ref(gpointer data, GClosure*) {
  delete static_cast<PromptRef*>(data);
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

void open_prompt(const PromptRef& prompt) {
  if (prompt->withdrawn) return;  // withdrawn before it ever came up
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
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), new PromptRef(prompt),
                        release_prompt_ref, GConnectFlags(0));
  prompt->dialog = dialog;

  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(no);
  gtk_window_present(GTK_WINDOW(dialog));
}

class GtkConsentPrompt final : public ConsentPromptHandle {
 public:
  explicit GtkConsentPrompt(PromptRef prompt) : prompt_(std::move(prompt)) {}
  ~GtkConsentPrompt() override {
    on_ui_thread(std::move(prompt_), [](const PromptRef& prompt) {
      prompt->withdrawn = true;
      prompt->answer = nullptr;  // releases what the answer holds, on this thread
      close_dialog(*prompt);
    });
  }
  GtkConsentPrompt(const GtkConsentPrompt&) = delete;
  GtkConsentPrompt& operator=(const GtkConsentPrompt&) = delete;

 private:
  PromptRef prompt_;
};

}  // namespace

std::unique_ptr<ConsentPromptHandle> show_consent_prompt(ConsentAnswer answer) {
  auto prompt = std::make_shared<PromptState>();
  prompt->answer = std::move(answer);
  on_ui_thread(prompt, open_prompt);
  return std::make_unique<GtkConsentPrompt>(std::move(prompt));
}

}  // namespace nvr::ui
