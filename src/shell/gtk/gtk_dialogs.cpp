// Native file and folder choosers, run modally on the main thread without an owner window, and
// the clipboard's file list.
#include <chrono>
#include <future>
#include <memory>

#include "shell/gtk/gtk_app.h"
#include "shell/gtk/main_thread.h"

namespace vobrent::shell::gtk {

namespace {

constexpr const char* URI_LIST_TARGET = "text/uri-list";

GtkFileChooserNative* chooser(std::string_view title, GtkFileChooserAction action) {
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(std::string(title).c_str(), nullptr, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(native), TRUE);
  return native;
}

void add_filter(GtkFileChooserNative* native, const FileFilter& filter) {
  GtkFileFilter* f = gtk_file_filter_new();
  gtk_file_filter_set_name(f, filter.name.c_str());
  for (const std::string& pattern : filter.patterns)
    gtk_file_filter_add_pattern(f, pattern.c_str());
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), f);  // takes the floating reference
}

}  // namespace

std::optional<std::string> GtkApp::run_chooser(GtkFileChooserNative* native) {
  open_chooser_ = GTK_NATIVE_DIALOG(native);
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(native));
  open_chooser_ = nullptr;
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
    if (name != nullptr) path = name;
    g_free(name);
  }
  g_object_unref(native);
  return path;
}

std::optional<std::string> GtkApp::pick_file(std::string_view title,
                                             const std::vector<FileFilter>& filters) {
  GtkFileChooserNative* native = chooser(title, GTK_FILE_CHOOSER_ACTION_OPEN);
  for (const FileFilter& filter : filters)
    add_filter(native, filter);
  return run_chooser(native);
}

std::optional<std::string> GtkApp::pick_folder(std::string_view title) {
  return run_chooser(chooser(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER));
}

namespace {

std::optional<std::string> read_uri_list_on_main() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  GtkSelectionData* data =
      gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string(URI_LIST_TARGET));
  if (data == nullptr) return std::nullopt;
  std::optional<std::string> list;
  const gint length = gtk_selection_data_get_length(data);
  if (length >= 0) {
    list.emplace(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                 static_cast<size_t>(length));
    // Some owners count a terminating NUL into the data.
    while (!list->empty() && list->back() == '\0')
      list->pop_back();
  }
  gtk_selection_data_free(data);
  return list;
}

}  // namespace

// GTK's clipboard belongs to the main thread; a send task on the async runtime asks it there.
std::optional<std::string> GtkApp::clipboard_uri_list() {
  if (on_main_thread()) return read_uri_list_on_main();
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  std::future<std::optional<std::string>> result = answer->get_future();
  post_to_main([answer] { answer->set_value(read_uri_list_on_main()); });
  // An owner that never answers, or a loop that has ended, counts as an empty clipboard.
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

}  // namespace vobrent::shell::gtk
