#include "app/offer_window.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/fake_app.h"

namespace vobrent::app {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeApp;
using Clock = RaiseSchedule::Clock;

// ---- The rule, on a clock of the test's own ---------------------------------------------------

// One offer as the schedule sees it: it waits for the user from `came` until `ends`.
struct Offer {
  Clock::duration came;
  Clock::duration ends;
};

// Plays `offers` through a schedule whose window is never in front, looking every 100 ms (and
// whenever the schedule says a raise is due) until `until`; the times of the raises.
std::vector<Clock::duration> raises(const std::vector<Offer>& offers, Clock::duration until) {
  const Clock::time_point t0{};
  Clock::time_point now = t0;
  RaiseSchedule schedule;
  std::vector<Clock::duration> out;
  std::size_t next = 0;
  while (now - t0 <= until) {
    for (; next < offers.size() && offers[next].came <= now - t0; ++next) {
      const auto ends = t0 + offers[next].ends;
      schedule.offer_came(now, false, [&now, ends] { return now < ends; });
    }
    if (schedule.raise_now(now, false)) out.push_back(now - t0);
    now += 100ms;
  }
  return out;
}

TEST(RaiseSchedule, AnOfferThatStillWaitsAMomentLaterBringsTheWindowForward) {
  EXPECT_EQ(raises({{0s, 120s}}, 5s), (std::vector<Clock::duration>{1s}));
}

// Fifty offers that hang up at once bring nothing forward, whatever their number.
TEST(RaiseSchedule, OffersThatHaveEndedBringNothingForward) {
  std::vector<Offer> offers;
  for (int i = 0; i < 50; ++i)
    offers.push_back({i * 10ms, i * 10ms + 200ms});
  EXPECT_TRUE(raises(offers, 15s).empty());
}

// One offer a second, each waiting 3 s: the window comes forward once every 10 s, not 20 times.
TEST(RaiseSchedule, AtMostOnceEveryTenSecondsWhateverArrives) {
  std::vector<Offer> offers;
  for (int i = 0; i < 20; ++i)
    offers.push_back({i * 1s, i * 1s + 3s});
  EXPECT_EQ(raises(offers, 25s), (std::vector<Clock::duration>{1s, 11s, 21s}));
}

// A raise that falls due after the gap is for an offer that still waits: one that came within
// the gap and ended before its end brings nothing forward.
TEST(RaiseSchedule, AnOfferThatEndsWithinTheGapBringsNothingForwardAfterIt) {
  EXPECT_EQ(raises({{0s, 120s}, {2s, 5s}}, 30s), (std::vector<Clock::duration>{1s}));
  EXPECT_EQ(raises({{0s, 120s}, {2s, 15s}}, 30s), (std::vector<Clock::duration>{1s, 11s}));
}

// The user has the window in front: an offer then only shows its prompt, and every prompt
// there counts as seen, however the window came to the front.
TEST(RaiseSchedule, PromptsSeenWithTheWindowInFrontBringNothingForward) {
  const Clock::time_point t0{};
  const auto always = [] { return true; };
  RaiseSchedule in_front;
  in_front.offer_came(t0, true, always);
  EXPECT_EQ(in_front.due(), std::nullopt);
  EXPECT_FALSE(in_front.raise_now(t0 + 5s, false));

  RaiseSchedule seen_later;
  seen_later.offer_came(t0, false, always);
  EXPECT_EQ(seen_later.due(), t0 + 1s);
  seen_later.window_seen();  // the user brought the window forward
  EXPECT_EQ(seen_later.due(), std::nullopt);
  EXPECT_FALSE(seen_later.raise_now(t0 + 5s, false));

  RaiseSchedule in_front_when_due;
  in_front_when_due.offer_came(t0, false, always);
  EXPECT_FALSE(in_front_when_due.raise_now(t0 + 1s, true));
  EXPECT_FALSE(in_front_when_due.raise_now(t0 + 2s, false));
}

// ---- The rule applied to the window ----------------------------------------------------------

constexpr OfferWindowTimings kShort{50ms, 400ms};
// For what the test does right after an offer: a busy machine may hold the test up for a while.
constexpr OfferWindowTimings kPatient{500ms, 10000ms};
const std::vector<std::string> kPresented = {"unminimize", "show", "focus"};

class OfferWindow : public ::testing::Test {
 protected:
  // Lets offers bring the window forward from now on.
  void watch(OfferWindowTimings timings = kShort) {
    show_window_on_offers(app_, state_, timings);
    ASSERT_TRUE(state_.on_offer);
  }

  // A new offer that waits for the user until its sender is dropped.
  std::unique_ptr<transport::DecisionSender> offer() {
    auto decision = std::make_shared<transport::Decision>();
    auto sender = std::make_unique<transport::DecisionSender>(decision);
    state_.on_offer(decision);
    return sender;
  }

  std::size_t presents() { return app_.events_named("window-shown").size(); }

  FakeApp app_;
  transport::IncomingState state_;
};

TEST_F(OfferWindow, AnOfferThatWaitsBringsTheWindowForwardOnce) {
  watch();
  auto waiting = offer();
  ASSERT_TRUE(eventually([&] { return presents() == 1; }));
  EXPECT_EQ(app_.window_calls, kPresented);
  std::this_thread::sleep_for(2 * kShort.gap);
  EXPECT_EQ(presents(), 1u) << "a prompt that has been brought forward is seen";
}

TEST_F(OfferWindow, AnOfferThatHasEndedBringsNothingForward) {
  watch(kPatient);
  offer().reset();  // the sender hung up at once
  std::this_thread::sleep_for(kPatient.settle * 3);
  EXPECT_TRUE(app_.window_calls.empty());
}

TEST_F(OfferWindow, AnOfferWhileTheWindowIsInFrontOnlyShowsItsPrompt) {
  watch();
  app_.window_active = true;
  auto waiting = offer();
  std::this_thread::sleep_for(kShort.settle * 4);
  EXPECT_TRUE(app_.window_calls.empty());
  EXPECT_EQ(presents(), 0u);
}

TEST_F(OfferWindow, ThePromptsTheUserHasSeenBringNothingForward) {
  watch(kPatient);
  auto waiting = offer();
  app_.dispatch_main_window_active();  // the user activates the window before the raise
  std::this_thread::sleep_for(kPatient.settle * 3);
  EXPECT_TRUE(app_.window_calls.empty());
}

TEST_F(OfferWindow, ALaterOfferWaitsForTheGap) {
  watch({50ms, 2000ms});
  auto first = offer();
  ASSERT_TRUE(eventually([&] { return presents() == 1; }));
  auto second = offer();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(presents(), 1u) << "the second offer came within the gap";
  ASSERT_TRUE(eventually([&] { return presents() == 2; }));
  std::vector<std::string> twice = kPresented;
  twice.insert(twice.end(), kPresented.begin(), kPresented.end());
  EXPECT_EQ(app_.window_calls, twice);
}

}  // namespace
}  // namespace vobrent::app
