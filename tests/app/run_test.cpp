#include "app/run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/files.h"
#include "history/history.h"
#include "support/scoped.h"

namespace vobrent::app {
namespace {

// history.json reaches the disk behind the appending thread; a program that ends right after a
// transfer must still leave its record in the file.
TEST(EndProcess, WritesTheNewestHistoryRecordsBeforeTheProcessEnds) {
  // A fresh process (a forked one would inherit a history writer whose thread did not follow);
  // it runs this test again from the start and finds the folder in its environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* FOLDER = "VOBRENT_END_PROCESS_TEST_DIR";
  std::optional<testing::TempDir> dir;
  std::optional<testing::EnvVar> folder;
  if (std::getenv(FOLDER) == nullptr) {
    dir.emplace("run");
    folder.emplace(FOLDER, dir->path.c_str());
  }
  const auto path = std::filesystem::path(std::getenv(FOLDER)) / "history.json";
  const history::HistoryRecord rec{1765000000,         "recv", "peer", "report.pdf", 10, "success",
                                   "0123456789abcdef", false};
  EXPECT_EXIT(
      {
        history::load_history_from(path);
        for (int i = 0; i < 50; ++i)
          history::append_history(rec);
        end_process(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(read_whole_file(path).value(),
            history::serialize_history_pretty(std::vector<history::HistoryRecord>(50, rec)));
}

}  // namespace
}  // namespace vobrent::app
