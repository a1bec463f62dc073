#include "app/run.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "history/history.h"
#include "support/scoped.h"

namespace vobrent::app {
namespace {

// history.json is written behind the appending thread; a program that ends right after a
// transfer must still leave its record in the file.
TEST(EndProcess, WritesTheNewestHistoryRecordsBeforeTheProcessEnds) {
  testing::TempDir dir("run");
  const auto path = dir.path / "history.json";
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
