// File, folder and clipboard commands: the paths the page sends come from native dialogs, a
// folder walk or the clipboard's file list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "shell/app.h"

namespace vobrent::commands {

inline constexpr const char* PICK_FILE_TITLE = "选择要发送的文件";
inline constexpr const char* PICK_FOLDER_TITLE = "选择要发送的文件夹";
inline constexpr const char* PICK_SAVE_FOLDER_TITLE = "选择保存文件夹";
// pick_folder_dialog's `purpose` when the settings choose the save folder.
inline constexpr const char* SAVE_FOLDER_PURPOSE = "saveDir";
inline constexpr const char* ALL_FILES_FILTER = "所有文件";
inline constexpr const char* NOT_A_FOLDER = "不是有效目录";

// One file below a listed folder. Field order is the order of its JSON keys.
struct DirEntry {
  std::string name;  // "name": the path relative to the listed folder, "/"-separated
  std::string path;  // "path": the listed folder as given, joined with the rest
  bool operator==(const DirEntry&) const = default;
};

shell::Json to_json(const DirEntry& e);

// The open-file and choose-folder dialogs; none when cancelled or when the dialog failed. The
// folder dialog is titled for sending unless it chooses the save folder.
std::optional<std::string> pick_file_dialog(shell::App& app);
std::optional<std::string> pick_folder_dialog(shell::App& app, bool save_folder);

// "不是有效目录" when `dir_path` is not a readable folder. Else every file below it, depth first,
// in the order the system lists the children. Links are followed; a child whose target cannot be
// read is listed as a file. A folder that is already being walked further up (a link cycle) is
// not entered again. The error is the system's text of the first failed listing.
Result<std::vector<DirEntry>> list_dir(const std::string& dir_path);

// The clipboard's file list, in its order; empty when it holds no list of local files.
std::vector<std::string> read_clipboard_file_list(shell::App& app);

}  // namespace vobrent::commands
