#include "core/threads.h"

#include <pthread.h>

#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace vobrent {
namespace {

// The name as the running thread itself reads it back.
std::string name_seen_by(std::string_view name) {
  auto seen = std::make_shared<std::promise<std::string>>();
  const bool started = start_named_thread(name, [seen] {
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen->set_value(buf);
  });
  return started ? seen->get_future().get() : "(not started)";
}

TEST(StartNamedThread, KeepsTheFirstFifteenBytesOfTheName) {
  EXPECT_EQ(name_seen_by("ctrl-c"), "ctrl-c");
  EXPECT_EQ(name_seen_by("discovery-janit"), "discovery-janit");   // exactly 15
  EXPECT_EQ(name_seen_by("transport-server"), "transport-serve");  // 16: Linux refuses it whole
}

}  // namespace
}  // namespace vobrent
