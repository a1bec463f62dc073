#include "app/offer_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_app.h"

namespace vobrent::app {
namespace {

using testing::FakeApp;

// Every offer presents the window: also one that is shown but covered by other windows, which
// the shell cannot tell from one in front.
TEST(OfferWindow, EveryOfferPresentsTheWindow) {
  FakeApp app;
  transport::IncomingState state;
  show_window_on_offers(app, state);
  ASSERT_TRUE(state.on_offer);
  state.on_offer();
  state.on_offer();
  const std::vector<std::string> once = {"unminimize", "show", "focus"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(app.window_calls, twice);
  EXPECT_EQ(app.events_named("window-shown").size(), 2u);
}

}  // namespace
}  // namespace vobrent::app
