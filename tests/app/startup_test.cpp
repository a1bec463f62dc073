/*
 * Checks two start-up helpers from app/setup.h. choose_http_port keeps a stored port or derives
 * one from a clock reading. ensure_firewall_rule runs netsh through a callable passed in by the
 * caller. FakeNetsh stands in for that callable: it records each argv and answers exit codes, so
 * the tests can see which commands ran and in what order.
 */
#include <gtest/gtest.h>

#include "app/setup.h"

namespace vobrent::app {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The expected ports trace the derivation: nanoseconds since the epoch, modulo 65536, then modulo
// 100, added to 53318. For example, 65535 gives 65535 % 100 = 35, so port 53353. 65536 wraps to 0,
// so 53318.
TEST(ChooseHttpPort, StoredPortWinsElseOneOfAHundredFromTheClock) {
  settings::Settings s;
  s.http_port = 8080;
  EXPECT_EQ(choose_http_port(s, system_clock::now()), 8080);

  // Zero means no stored port, so the clock reading decides.
  s.http_port = 0;
  struct Case {
    long long ns;
    std::uint16_t port;
  } cases[] = {
      {0, 53318},
      {99, 53417},
      {100, 53318},
      {65535, 53318 + 65535 % 100},
      {65536, 53318},
      {1765000000123456789LL,
       static_cast<std::uint16_t>(53318 + (1765000000123456789LL % 65536) % 100)},
      {-1, 53318},  // before 1970
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_http_port(s, system_clock::time_point(nanoseconds(c.ns))), c.port) << c.ns;
  }
}

// Records the programs run and answers "show" with a chosen exit code.
struct FakeNetsh {
  int show_exit = 1;
  bool startable = true;
  std::vector<std::vector<std::string>> calls;
  Result<shell::ProcessOutput> operator()(const std::vector<std::string>& argv) {
    calls.push_back(argv);
    if (!startable) return make_error("No such file or directory");
    shell::ProcessOutput out;
    // Index 3 is the netsh verb. Only show takes the configured exit code, so an add always
    // reports failure, and the helper must carry on past it.
    out.exit_code = argv[3] == "show" ? show_exit : 1;
    return out;
  }
};

TEST(FirewallRule, ShowFirstAndAddOnlyWhenTheRuleIsMissing) {
  FakeNetsh present;
  present.show_exit = 0;
  // std::ref passes the fake by reference, so the calls it records stay visible here after the
  // helper returns.
  ensure_firewall_rule(8080, std::ref(present));
  ASSERT_EQ(present.calls.size(), 1u);
  EXPECT_EQ(present.calls[0], (std::vector<std::string>{"netsh", "advfirewall", "firewall", "show",
                                                        "rule", "name=Vobrent-HTTP-8080"}));

  FakeNetsh missing;
  ensure_firewall_rule(53320, std::ref(missing));
  ASSERT_EQ(missing.calls.size(), 2u);
  EXPECT_EQ(missing.calls[1],
            (std::vector<std::string>{"netsh", "advfirewall", "firewall", "add", "rule",
                                      "name=Vobrent-HTTP-53320", "dir=in", "action=allow",
                                      "protocol=TCP", "localport=53320", "profile=any"}));

  // A program that cannot start makes show fail as well, so the helper goes on to add.
  FakeNetsh absent;
  absent.startable = false;
  ensure_firewall_rule(1, std::ref(absent));
  EXPECT_EQ(absent.calls.size(), 2u);  // cannot start: tries to add, ignores the failure
}

}  // namespace
}  // namespace vobrent::app
