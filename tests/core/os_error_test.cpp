#include "core/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/files.h"
#include "support/scoped.h"

namespace vobrent {
namespace {

// Transfer errors reach the peer and the page with the number; the program's other messages
// carry the system's text alone.
TEST(OsErrorText, TransfersNameTheNumberAndOtherMessagesDoNot) {
  struct Case {
    int err;
    const char* plain;
    const char* numbered;
  } cases[] = {
      {ENOENT, "No such file or directory", "No such file or directory (os error 2)"},
      {EEXIST, "File exists", "File exists (os error 17)"},
      {ELOOP, "Too many levels of symbolic links",
       "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errno_text(c.err), c.plain);
    EXPECT_EQ(os_error_text(c.err), c.numbered);
  }
  testing::TempDir dir;
  EXPECT_EQ(read_whole_file(dir.path / "missing").error(), "No such file or directory");
}

}  // namespace
}  // namespace vobrent
