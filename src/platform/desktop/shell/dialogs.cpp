// The file and message dialogs: GTK's file chooser (the desktop's own where
// a portal offers one) and message dialog, modal to the window, shown on the
// main loop while the asking worker waits.
#include "base/text.hpp"
#include "platform/desktop/shell/internal.hpp"

namespace tovu::shell {

namespace {

// "*.vcf;*.vcard" becomes one filter with two patterns.
void AddFilters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.Name.c_str());
    std::string_view rest = f.Pattern;
    // The pattern is added before the end check, so the piece after the last semicolon is not
    // lost; with no semicolon left, substr takes the whole rest. Empty pieces, as after a trailing
    // ";", are skipped.
    while (true) {
      const auto semi = rest.find(';');
      const std::string_view pattern = base::TrimSpace(rest.substr(0, semi));
      if (!pattern.empty()) gtk_file_filter_add_pattern(filter, std::string(pattern).c_str());
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Shares the wait with the asking side, so it stays valid until the signal handler is gone.
struct ChooserState {
  std::shared_ptr<DialogWait> Wait;
};

// Anything but accept leaves the path empty, so a cancelled dialog is a successful answer of ""
// and not an error.
void OnChooserResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<ChooserState*>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    // GTK hands over ownership of this string, so it is copied and then freed.
    if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = f;
      g_free(f);
    }
  }
  // Cleared before the answer goes out, because the dialog is released right after and the wait
  // must not keep a dangling pointer.
  state->Wait->Dialog = nullptr;
  state->Wait->Finish(std::move(path));
  // Gives up the reference from gtk_file_chooser_native_new, which kept the dialog alive while it
  // showed; unlike a GtkWindow, a native dialog is not held by GTK itself.
  g_object_unref(dialog);
}

// Returns as soon as the dialog shows; the answer comes later through OnChooserResponse.
GObject* MakeChooser(GtkWindow* parent, const std::shared_ptr<DialogWait>& wait, const FileDialog& d,
                     GtkFileChooserAction action) {
  // The null labels let GTK use its own texts for the accept and cancel buttons.
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(d.Title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  AddFilters(chooser, d.Filters);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!d.DefaultName.empty()) gtk_file_chooser_set_current_name(chooser, d.DefaultName.c_str());
  }
  // The state belongs to the signal connection: its destroy callback deletes it, even when the
  // dialog goes away without a response.
  g_signal_connect_data(dialog, "response", G_CALLBACK(OnChooserResponse), new ChooserState{wait},
                        [](gpointer p, GClosure*) { delete static_cast<ChooserState*>(p); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return G_OBJECT(dialog);
}

// Keeps the labels, because a response brings back just a number.
struct MessageState {
  std::shared_ptr<DialogWait> Wait;
  std::vector<std::string> Buttons;
};

void OnMessageResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<MessageState*>(data);
  std::string label;
  // Responses are positions in Buttons: with "Yes" and "No", 1 gives "No". Closing the dialog
  // without a button yields a negative GTK code, and the label stays empty.
  if (response >= 0 && static_cast<std::size_t>(response) < state->Buttons.size()) label = state->Buttons[response];
  state->Wait->Dialog = nullptr;
  state->Wait->Finish(std::move(label));
  // Comes last, since destroying the dialog drops the handler and with it the state.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

GtkMessageType TypeOf(MessageKind k) {
  switch (k) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Question:
      return GTK_MESSAGE_QUESTION;
    case MessageKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// A file dialog the window cannot show is also the bridge's "no file
// dialog", so the page gets the answer it gets without a window.
base::Result<std::string> AsFileDialog(base::Result<std::string> r) {
  // Other errors, and successful answers, pass through unchanged; the new error keeps the text of
  // the old one behind its own.
  if (!r && base::Is(r.error(), ErrDialogUnavailable)) {
    return base::Fail(base::Errorf("{}: {}", uibridge::ErrNoFileDialog, r.error()));
  }
  return r;
}

}  // namespace

base::Result<std::string> Window::OpenFile(const FileDialog& dialog) {
  // The dialog is captured by value, so the builder does not depend on the caller's reference when
  // it runs on the main loop.
  return AsFileDialog(impl_->RunDialog([dialog](GtkWindow* parent, std::shared_ptr<DialogWait> wait) {
    return MakeChooser(parent, wait, dialog, GTK_FILE_CHOOSER_ACTION_OPEN);
  }));
}

base::Result<std::string> Window::SaveFile(const FileDialog& dialog) {
  return AsFileDialog(impl_->RunDialog([dialog](GtkWindow* parent, std::shared_ptr<DialogWait> wait) {
    return MakeChooser(parent, wait, dialog, GTK_FILE_CHOOSER_ACTION_SAVE);
  }));
}

base::Result<std::string> Window::Message(const MessageDialog& dialog) {
  return impl_->RunDialog([dialog](GtkWindow* parent, std::shared_ptr<DialogWait> wait) {
    auto* state = new MessageState{std::move(wait), dialog.Buttons};
    // Without a button the user could not answer; the default goes into the state, so its label is
    // found like any other.
    if (state->Buttons.empty()) state->Buttons.push_back("OK");
    // The "%s" keeps percent signs in the message from being read as a format. No stock buttons
    // are asked for, as theirs carry negative codes that OnMessageResponse would not map to a
    // label.
    GtkWidget* d = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          TypeOf(dialog.Kind), GTK_BUTTONS_NONE, "%s", dialog.Message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), dialog.Title.c_str());
    for (std::size_t i = 0; i < state->Buttons.size(); ++i) {
      // The position doubles as the response id that OnMessageResponse looks up.
      gtk_dialog_add_button(GTK_DIALOG(d), state->Buttons[i].c_str(), static_cast<gint>(i));
    }
    // From here the connection owns the state and deletes it when the dialog is destroyed.
    g_signal_connect_data(d, "response", G_CALLBACK(OnMessageResponse), state,
                          [](gpointer p, GClosure*) { delete static_cast<MessageState*>(p); }, GConnectFlags(0));
    gtk_widget_show(d);
    return G_OBJECT(d);
  });
}

}  // namespace tovu::shell
