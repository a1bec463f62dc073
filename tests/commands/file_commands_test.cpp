// Pickers, the folder walk and the clipboard reader.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "commands/command_support.h"
#include "commands/file_commands.h"
#include "shell/uri_list.h"

namespace vobrent::testing {
namespace {

using commands::DirEntry;

// Remembers the filters the open-file dialog was given.
class DialogApp : public FakeApp {
 public:
  std::optional<std::string> pick_file(std::string_view title,
                                       const std::vector<shell::FileFilter>& filters) override {
    this->filters = filters;
    return FakeApp::pick_file(title, filters);
  }
  std::vector<shell::FileFilter> filters;
};

TEST(Pickers, ShowTheirTitlesAndAnswerThePathOrNull) {
  start_test_log();
  DialogApp app;
  app.dialog_answers = {"/tmp/秘密 文件.txt", std::nullopt, "/tmp/a folder"};
  EXPECT_EQ(invoke(app, "pick_file_dialog").text(), R"(ok:"/tmp/秘密 文件.txt")");
  EXPECT_EQ(invoke(app, "pick_file_dialog").text(), "ok:null");
  EXPECT_EQ(invoke(app, "pick_folder_dialog").text(), R"(ok:"/tmp/a folder")");
  EXPECT_EQ(invoke(app, "pick_folder_dialog").text(), "ok:null");  // nobody answers: cancelled
  // The settings' save folder is chosen under a title of its own; other purposes read as sending.
  EXPECT_EQ(invoke(app, "pick_folder_dialog", R"({"purpose":"saveDir"})").text(), "ok:null");
  EXPECT_EQ(invoke(app, "pick_folder_dialog", R"({"purpose":null})").text(), "ok:null");
  EXPECT_EQ(invoke(app, "pick_folder_dialog", R"({"purpose":"other"})").text(), "ok:null");
  EXPECT_EQ(invoke(app, "pick_folder_dialog", R"({"purpose":1})").text(),
            "error:invalid args `purpose` for command `pick_folder_dialog`: invalid type: integer "
            "`1`, expected a string");
  EXPECT_EQ(app.dialog_titles,
            (std::vector<std::string>{"选择要发送的文件", "选择要发送的文件", "选择要发送的文件夹",
                                      "选择要发送的文件夹", "选择保存文件夹", "选择要发送的文件夹",
                                      "选择要发送的文件夹"}));
  ASSERT_EQ(app.filters.size(), 1u);
  EXPECT_EQ(app.filters[0].name, "所有文件");

  const std::string log = logged_text();
  EXPECT_NE(log.find("pick_file_dialog: 弹出文件选择框"), std::string::npos);
  EXPECT_NE(log.find("pick_file_dialog: 结果=true"), std::string::npos);
  EXPECT_NE(log.find("pick_file_dialog: 结果=false"), std::string::npos);
  EXPECT_EQ(log.find("秘密"), std::string::npos);  // the user's path stays out of the log
}

class ListDir : public ::testing::Test {
 protected:
  fs::path root() const { return tmp.path / "root"; }
  void file(const std::string& rel) {
    fs::create_directories((root() / rel).parent_path());
    write_file(root() / rel, "x");
  }
  void link(const std::string& rel, const fs::path& target) {
    fs::create_directories((root() / rel).parent_path());
    fs::create_symlink(target, root() / rel);
  }
  // The answer of list_dir, as {name, path} pairs in order.
  std::vector<DirEntry> listed(const std::string& dir) {
    const Answer a = invoke(app, "list_dir", Json{{"dirPath", dir}});
    EXPECT_TRUE(a.result) << a.text();
    std::vector<DirEntry> out;
    if (a.result)
      for (const auto& e : *a.result)
        out.push_back({e.at("name").get<std::string>(), e.at("path").get<std::string>()});
    return out;
  }
  static std::set<std::string> names(const std::vector<DirEntry>& entries) {
    std::set<std::string> out;
    for (const auto& e : entries)
      out.insert(e.name);
    return out;
  }

  TempDir tmp;
  FakeApp app;
};

TEST_F(ListDir, AnythingButAFolderIsNotAValidFolder) {
  file("a.txt");
  link("dangling", tmp.path / "nowhere");
  for (const std::string& p : {(root() / "a.txt").string(), (root() / "missing").string(),
                               std::string(), (root() / "dangling").string()}) {
    EXPECT_EQ(invoke(app, "list_dir", Json{{"dirPath", p}}).text(), "error:不是有效目录") << p;
  }
}

TEST_F(ListDir, EmptyFoldersGiveNothing) {
  fs::create_directories(root() / "a/b/c");
  fs::create_directories(root() / "d");
  EXPECT_TRUE(listed(root().string()).empty());
}

// Depth first: the files below a sub-folder stand together, where the sub-folder stands.
TEST_F(ListDir, ListsEveryFileBelowWithRelativeNamesAndFullPaths) {
  for (const char* f : {"a.txt", "sub/b.txt", "sub/deeper/c.txt", "sub/d.txt", "z.txt"})
    file(f);
  const std::string given = root().string() + "/";  // the caller's form is kept
  const auto entries = listed(given);
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& e : entries)
    pairs.insert({e.name, e.path});
  EXPECT_EQ(pairs, (std::set<std::pair<std::string, std::string>>{
                       {"a.txt", given + "a.txt"},
                       {"sub/b.txt", given + "sub/b.txt"},
                       {"sub/deeper/c.txt", given + "sub/deeper/c.txt"},
                       {"sub/d.txt", given + "sub/d.txt"},
                       {"z.txt", given + "z.txt"}}));
  const auto first_sub = std::find_if(entries.begin(), entries.end(),
                                      [](const DirEntry& e) { return e.name.starts_with("sub/"); });
  ASSERT_NE(first_sub, entries.end());
  EXPECT_TRUE(std::all_of(first_sub, first_sub + 3,
                          [](const DirEntry& e) { return e.name.starts_with("sub/"); }));
}

TEST_F(ListDir, FollowsLinksAndListsADanglingOneAsAFile) {
  file("data/one.txt");
  fs::create_directories(tmp.path / "outside");
  write_file(tmp.path / "outside/two.txt", "x");
  link("to-outside", tmp.path / "outside");
  link("broken", tmp.path / "nowhere");
  EXPECT_EQ(names(listed(root().string())),
            (std::set<std::string>{"data/one.txt", "to-outside/two.txt", "broken"}));
}

// A link back up the walk is not entered again; the walk ends and lists every file once.
TEST_F(ListDir, ALinkCycleIsWalkedOnce) {
  file("a.txt");
  file("sub/b.txt");
  link("sub/up", "..");
  link("self", ".");
  link("sub/deep/root", root());
  EXPECT_EQ(names(listed(root().string())), (std::set<std::string>{"a.txt", "sub/b.txt"}));
}

// Two folders that link to each other: each is walked once along every path into it.
TEST_F(ListDir, FoldersLinkingToEachOtherEnd) {
  file("x/1.txt");
  file("y/2.txt");
  link("x/to-y", root() / "y");
  link("y/to-x", root() / "x");
  EXPECT_EQ(names(listed(root().string())),
            (std::set<std::string>{"x/1.txt", "x/to-y/2.txt", "y/2.txt", "y/to-x/1.txt"}));
}

// Without the capabilities that let root read any folder (dropped for one thread only), a locked
// folder cannot be listed by anyone.
bool drop_folder_read_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    data[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// A folder below the listed one that cannot be listed fails the whole walk with the system's
// text; no partial list is answered.
TEST_F(ListDir, AFolderThatCannotBeListedFailsTheWholeWalk) {
  file("a.txt");
  file("locked/b.txt");
  fs::permissions(root() / "locked", fs::perms::none);
  std::string answer;
  std::thread([&] {
    if (drop_folder_read_override())
      answer = invoke(app, "list_dir", Json{{"dirPath", root().string()}}).text();
  }).join();
  fs::permissions(root() / "locked", fs::perms::owner_all);
  EXPECT_EQ(answer, "error:Permission denied (os error 13)");
}

TEST_F(ListDir, NamesThatAreNotUtf8ReachThePageAsText) {
  file("bad\xff.txt");
  const auto entries = listed(root().string());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "bad\xEF\xBF\xBD.txt");
}

TEST(Clipboard, ReadsTheFileListAndNothingElse) {
  FakeApp app;
  const struct {
    std::optional<std::string> clipboard;
    std::vector<std::string> paths;
  } cases[] = {
      {"file:///tmp/a%20b.txt\r\nfile:///home/u/%E6%96%87%E4%BB%B6%20%E4%B8%80.pdf\r\n",
       {"/tmp/a b.txt", "/home/u/文件 一.pdf"}},
      {shell::uri_list_from_paths({"/tmp/x y/z", "/tmp/名字"}), {"/tmp/x y/z", "/tmp/名字"}},
      {"just some text", {}},
      {"https://example.invalid/a", {}},
      {"", {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    app.clipboard = c.clipboard;
    EXPECT_EQ(invoke(app, "read_clipboard_files").text(), "ok:" + Json(c.paths).dump())
        << c.clipboard.value_or("<none>");
    EXPECT_EQ(commands::read_clipboard_file_list(app), c.paths);
  }
}

}  // namespace
}  // namespace vobrent::testing
