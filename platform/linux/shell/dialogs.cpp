/*
 * Shows the GTK native file or folder chooser for the page's open request and answers the page
 * when the user responds. Options are read and the chooser is set up before it is shown; the reply
 * and the multiple flag move into a heap Job, which the response handler gets as its data and the
 * closure's destroy notifier deletes. The handler turns the chosen paths into JSON strings and
 * answers null, one path or an array, then drops the chooser.
 */
#include "dialogs.hpp"

#include "json/write.hpp"

namespace tarno::shell {

void open_file_dialog(GtkWindow* parent, const Json& args, Reply reply) {
  const bool directory = get_bool(args, "directory");
  const bool multiple = get_bool(args, "multiple");
  std::string title = get_string(args, "title");
  // A missing or empty title falls back to a fixed text that depends on folder mode.
  if (title.empty()) title = directory ? "Choose a folder" : "Choose files";

  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), parent,
                                  directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                                  nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
  // Start in a real folder: in "Recent" GTK leaves the accept button insensitive for
  // folders, so a typed path could not be taken.
  std::string start = get_string(args, "defaultPath");
  if (start.empty()) start = g_get_home_dir();
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());

  struct Job {
    Reply reply;
    bool multiple;
  };
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        auto* job = static_cast<Job*>(data);
        // Any response other than accept, such as cancel or closing the window, answers this null.
        std::string out = "null";
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
          std::string list = "[";
          std::string first;
          for (GSList* f = files; f != nullptr; f = f->next) {
            // Each path is converted with g_filename_display_name into UTF-8 text before being
            // written as a JSON string.
            gchar* utf8 = g_filename_display_name(static_cast<const char*>(f->data));
            std::string item;
            json::write_string(item, utf8);
            g_free(utf8);
            if (first.empty()) first = item;
            // The list already holds "[" alone before the first item, so only the later items get
            // a comma.
            if (list.size() > 1) list += ',';
            list += item;
          }
          g_slist_free_full(files, g_free);
          list += ']';
          // Without multiple, only the first path is answered: two files chosen give just the
          // first one's JSON string; no files leave null.
          if (job->multiple) {
            out = list;
          } else if (!first.empty()) {
            out = first;
          }
        }
        ReplyBox::answer(job->reply, out);
        // Releases the reference from gtk_file_chooser_native_new, after the reply is sent.
        g_object_unref(dialog);
      }),
      new Job{std::move(reply), multiple}, [](gpointer data, GClosure*) { delete static_cast<Job*>(data); },
      G_CONNECT_DEFAULT);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace tarno::shell
