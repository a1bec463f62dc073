#include "core/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/scoped.h"

namespace vobrent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

struct LeftoverCase {
  std::string name;
  std::chrono::minutes age;  // since its last modification
  bool removed;
};

// What a process killed between writing and renaming leaves beside the file it replaces.
TEST(StaleTempFiles, GoByTheirExactNameOnceOldEnough) {
  testing::TempDir dir;
  const fs::path target = dir.path / "history.json";
  const std::vector<LeftoverCase> cases = {
      {temp_file_name(target), 60min, true},
      {".history.json.tmp-0123456789ab", STALE_TEMP_AGE, true},
      // Young: may be another instance's write in progress.
      {".history.json.tmp-00000000000f", STALE_TEMP_AGE - 1min, false},
      {".history.json.tmp-0123456789abc", 60min, false},
      {".history.json.tmp-0123456789aB", 60min, false},
      {".history.json.tmp-", 60min, false},
      {".settings.json.tmp-0123456789ab", 60min, false},
      {"history.json", 60min, false},
  };
  const auto now = system_clock::now();
  for (const auto& c : cases) {
    testing::write_file(dir.path / c.name, "x");
    ASSERT_TRUE(testing::set_modified_time(dir.path / c.name, now - c.age)) << c.name;
  }
  size_t expected = 0;
  for (const auto& c : cases)
    expected += c.removed;

  EXPECT_EQ(remove_stale_temp_files(target, now, STALE_TEMP_AGE), expected);
  for (const auto& c : cases)
    EXPECT_EQ(!fs::exists(dir.path / c.name), c.removed) << c.name;
}

TEST(StaleTempFiles, MissingFolderRemovesNothing) {
  testing::TempDir dir;
  EXPECT_EQ(remove_stale_temp_files(dir.path / "none" / "settings.json", system_clock::now(),
                                    STALE_TEMP_AGE),
            0u);
}

// A write whose flush is left to the caller keeps the version last on disk beside the file until
// the caller has flushed: a power loss in between may empty the new file, never both.
TEST(FlushedCopy, HoldsTheLastVersionOnDiskUntilDropped) {
  testing::TempDir dir;
  const fs::path target = dir.path / "history.json";
  const fs::path copy = flushed_copy_path(target);
  EXPECT_EQ(copy, dir.path / ".history.json.flushed");

  ASSERT_TRUE(write_file_atomically(target, "v0", DiskFlush::ByCaller).ok());
  EXPECT_FALSE(fs::exists(copy)) << "nothing was on disk before the first version";
  drop_flushed_copy(target);

  ASSERT_TRUE(write_file_atomically(target, "v1", DiskFlush::ByCaller).ok());
  EXPECT_EQ(testing::read_file(copy), "v0");
  ASSERT_TRUE(write_file_atomically(target, "v2", DiskFlush::ByCaller).ok());
  EXPECT_EQ(testing::read_file(copy), "v0") << "v1 was never flushed: the copy stays at v0";
  EXPECT_EQ(testing::read_file(target), "v2");

  drop_flushed_copy(target);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"history.json"});

  // A write that flushes before its rename needs no copy.
  ASSERT_TRUE(write_file_atomically(target, "v3").ok());
  EXPECT_FALSE(fs::exists(copy));
}

// At every step of putting a new version in place, a power loss leaves the version last flushed
// to disk: as the flushed copy, or, while there is none, as the file itself.
TEST(FlushedCopy, EveryStepOfAWriteLeavesTheFlushedVersion) {
  testing::TempDir dir;
  const fs::path target = dir.path / "history.json";
  const fs::path copy = flushed_copy_path(target);
  std::string flushed;
  std::vector<std::string> seen;  // per step: what a power loss would leave
  observe_placing_steps_for_tests([&](const fs::path& path) {
    const bool has_copy = fs::exists(copy);
    seen.push_back((has_copy ? "copy " : "file ") + testing::read_file(has_copy ? copy : path));
  });
  auto write = [&](const std::string& text) {
    seen.clear();
    ASSERT_TRUE(write_file_atomically(target, text, DiskFlush::ByCaller).ok());
    ASSERT_FALSE(seen.empty());
    for (const auto& s : seen)
      EXPECT_TRUE(s == "copy " + flushed || s == "file " + flushed)
          << "writing " << text << ", a step leaves " << s << " where " << flushed
          << " was flushed";
    EXPECT_EQ(testing::read_file(target), text);
    EXPECT_EQ(testing::read_file(copy), flushed);
  };
  ASSERT_TRUE(write_file_atomically(target, "v0").ok());
  flushed = "v0";
  write("v1");  // the flushed file becomes the copy
  write("v2");  // the copy stays
  ASSERT_TRUE(sync_file_and_folder(target).ok());
  drop_flushed_copy(target);
  flushed = "v2";
  write("v3");
  observe_placing_steps_for_tests({});

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".history.json.flushed", "history.json"}))
      << "no temporary file is left";
}

}  // namespace
}  // namespace vobrent
