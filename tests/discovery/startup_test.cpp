#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include "support/fake_app.h"

namespace vobrent::discovery {
namespace {

// The process-wide cell: this is the only test in the program that fills it, and it never starts
// the threads (they would open sockets beyond 127.0.0.1).
TEST(DiscoveryCellTest, EmptyUntilCreatedThenKeepsTheFirstState) {
  testing::FakeApp app;
  EXPECT_EQ(discovery().error(), "discovery state not initialized");
  EXPECT_EQ(start_discovery_threads(app).error(), "discovery state not initialized");

  auto first = create_discovery_state("First");
  auto second = create_discovery_state("Second");
  EXPECT_EQ(first, second);
  EXPECT_EQ(discovery().value(), first);
  EXPECT_EQ(first->device_name(), "First");
  EXPECT_FALSE(first->mdns_ok);
  EXPECT_FALSE(first->udp_ok);
  EXPECT_TRUE(first->devices.empty());
}

}  // namespace
}  // namespace vobrent::discovery
