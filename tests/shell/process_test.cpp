/*
 * Checks run_program, which runs an argument vector and returns the exit code with standard output
 * and standard error captured separately. The 300000-byte case fills both streams at once, so it
 * ends only if both are drained together. cat ending at once shows the child gets no input. An
 * empty or unknown command gives an error.
 */
#include "shell/process.h"

#include <gtest/gtest.h>

namespace vobrent::shell {
namespace {

TEST(RunProgram, CapturesBothStreamsAndTheExitCode) {
  auto r = run_program({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST(RunProgram, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto r = run_program({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST(RunProgram, GetsNoInputAndFailsForAMissingProgram) {
  auto r = run_program({"cat"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out, "");
  EXPECT_FALSE(run_program({"vobrent-no-such-program"}).ok());
  EXPECT_FALSE(run_program({}).ok());
}

}  // namespace
}  // namespace vobrent::shell
