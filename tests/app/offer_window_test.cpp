#include "app/offer_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_app.h"

namespace vobrent::app {
namespace {

using testing::FakeApp;

// The receiver's hook brings up a window that is out of view (hidden or minimised, which the
// shell reports alike) and leaves one in view alone.
TEST(OfferWindow, AnOfferBringsUpOnlyAWindowOutOfView) {
  const struct {
    bool in_view;
    std::vector<std::string> calls;
    size_t window_shown;
  } cases[] = {
      {true, {}, 0},
      {false, {"unminimize", "show", "focus"}, 1},
  };
  for (const auto& c : cases) {
    FakeApp app;
    app.window_in_view = c.in_view;
    transport::IncomingState state;
    show_window_on_offers(app, state);
    ASSERT_TRUE(state.on_offer);
    state.on_offer();
    EXPECT_EQ(app.window_calls, c.calls) << "in view: " << c.in_view;
    EXPECT_EQ(app.events_named("window-shown").size(), c.window_shown) << "in view: " << c.in_view;
  }
}

}  // namespace
}  // namespace vobrent::app
