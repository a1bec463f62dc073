#include "commands/file_commands.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>

#include "core/log.h"
#include "core/os_error.h"
#include "core/text.h"
#include "shell/uri_list.h"
#include "transport/names.h"

namespace vobrent::commands {

namespace fs = std::filesystem;
using shell::Json;

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Folders on the current walk, from the listed one down, by device and inode.
using FolderChain = std::vector<std::pair<dev_t, ino_t>>;

bool on_chain(const FolderChain& chain, const struct stat& st) {
  for (const auto& [dev, ino] : chain)
    if (dev == st.st_dev && ino == st.st_ino) return true;
  return false;
}

std::string join_name(const std::string& prefix, const char* name) {
  return prefix.empty() ? std::string(name) : prefix + "/" + name;
}

// `rel` is the folder's path relative to the base ("" for the base itself).
Status walk(const fs::path& folder, const std::string& rel, FolderChain& chain,
            std::vector<DirEntry>& list) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return make_error(os_error_text(errno));
  for (;;) {
    errno = 0;
    const dirent* child = readdir(dir.get());
    if (child == nullptr) {
      if (errno != 0) return make_error(os_error_text(errno));
      return {};
    }
    const std::string_view name = child->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = folder / child->d_name;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (on_chain(chain, st)) continue;  // a link back up the walk: entering it would never end
      chain.emplace_back(st.st_dev, st.st_ino);
      Status inner = walk(path, join_name(rel, child->d_name), chain, list);
      chain.pop_back();
      if (!inner.ok()) return inner;
    } else {
      list.push_back({join_name(rel, child->d_name), path.string()});
    }
  }
}

}  // namespace

Json to_json(const DirEntry& e) {
  // File names are bytes; the page gets text, with bytes that are not UTF-8 replaced.
  Json j = Json::object();
  j["name"] = lossy_utf8(e.name);
  j["path"] = lossy_utf8(e.path);
  return j;
}

std::optional<std::string> pick_file_dialog(shell::App& app) {
  log::info(log::COMMANDS, "pick_file_dialog: 弹出文件选择框");
  auto path = app.pick_file(PICK_FILE_TITLE, {{ALL_FILES_FILTER, {"*"}}});
  // The outcome only: users' paths stay out of the log.
  log::info(log::COMMANDS, "pick_file_dialog: 结果={}", path.has_value());
  return path;
}

std::optional<std::string> pick_folder_dialog(shell::App& app, bool save_folder) {
  return app.pick_folder(save_folder ? PICK_SAVE_FOLDER_TITLE : PICK_FOLDER_TITLE);
}

Result<std::vector<DirEntry>> list_dir(const std::string& dir_path) {
  struct stat st {};
  if (dir_path.empty() || stat(dir_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return make_error(NOT_A_FOLDER);
  }
  std::vector<DirEntry> list;
  FolderChain chain{{st.st_dev, st.st_ino}};
  if (Status s = walk(dir_path, "", chain, list); !s.ok()) return make_error(s.error());
  return list;
}

std::vector<std::string> read_clipboard_file_list(shell::App& app) {
  auto uri_list = app.clipboard_uri_list();
  if (!uri_list) return {};
  return shell::paths_from_uri_list(*uri_list);
}

}  // namespace vobrent::commands
