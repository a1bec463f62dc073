/*
 * Tests how local IPv4 addresses are found and used: choosing a primary address by its leading
 * text, reducing a getifaddrs chain to qualifying IPv4 entries with their directed broadcasts,
 * checking whether an address lies on one of those subnets, caching the interface query over time,
 * and choosing the address to announce from the current settings. InterfaceList builds a fake
 * getifaddrs chain so the filtering can be checked without the host's real interfaces.
 */
#include "discovery/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>
#include <deque>

namespace vobrent::discovery {
namespace {

TEST(PickPrimaryIpTest, PrefersPrivateRangesByTheirLeadingCharacters) {
  struct Case {
    std::vector<std::string> ips;
    std::string expected;
  };
  // Matching is by text prefix, so incomplete texts such as "172.16." still qualify. "192.168."
  // ranks above the 172 prefixes, and those rank above 10. With no preferred prefix the first
  // entry is returned, and an empty list gives an empty string.
  const Case cases[] = {
      {{}, ""},
      {{"10.0.0.5", "192.168.1.7"}, "192.168.1.7"},
      {{"10.1.1.1", "172.20.0.9"}, "172.20.0.9"},
      {{"172.24.0.3", "10.1.1.1"}, "172.24.0.3"},
      {{"172.31.5.5", "172.23.9.9"}, "172.23.9.9"},
      {{"172.16.0.1", "192.168.0.1"}, "192.168.0.1"},
      {{"10.9.9.9", "172.16."}, "172.16."},
      {{"10.9.9.9", "192.168."}, "192.168."},
      {{"172.160.0.1", "10.0.0.1"}, "172.160.0.1"},  // not "172.16.": the first wins
      {{"not an address"}, "not an address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_primary_ip(c.ips), c.expected) << ::testing::PrintToString(c.ips);
  }
}

// A hand-made interface list as getifaddrs hands it over.
class InterfaceList {
 public:
  // The sockaddrs live inside the Entry itself, so ifa_addr and ifa_netmask point into storage the
  // list owns.
  void add_v4(const char* name, const char* address, const char* netmask) {
    auto& e = entries_.emplace_back();
    e.addr = v4(address);
    e.ifa.ifa_name = const_cast<char*>(name);
    e.ifa.ifa_addr = reinterpret_cast<sockaddr*>(&e.addr);
    // A null netmask leaves ifa_netmask null, because the entry is value-initialized.
    if (netmask != nullptr) {
      e.mask = v4(netmask);
      e.ifa.ifa_netmask = reinterpret_cast<sockaddr*>(&e.mask);
    }
  }
  // Only the family is set. The IPv6 entry exists to be skipped.
  void add_v6(const char* name) {
    auto& e = entries_.emplace_back();
    e.addr6.sin6_family = AF_INET6;
    e.ifa.ifa_name = const_cast<char*>(name);
    e.ifa.ifa_addr = reinterpret_cast<sockaddr*>(&e.addr6);
  }
  // The entries are linked only here, after all of them are added. The last ifa_next stays null to
  // end the chain, and an empty list gives nullptr.
  const ifaddrs* head() {
    for (size_t i = 0; i + 1 < entries_.size(); ++i)
      entries_[i].ifa.ifa_next = &entries_[i + 1].ifa;
    return entries_.empty() ? nullptr : &entries_.front().ifa;
  }

 private:
  // The result of inet_pton is not checked, so text it cannot parse leaves a zero address in
  // network byte order.
  static sockaddr_in v4(const char* text) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, text, &sa.sin_addr);
    return sa;
  }
  struct Entry {
    ifaddrs ifa{};
    sockaddr_in addr{};
    sockaddr_in mask{};
    sockaddr_in6 addr6{};
  };
  // A deque never moves existing elements on emplace_back, so the pointers stored in earlier
  // entries stay valid as more are added.
  std::deque<Entry> entries_;
};

TEST(LocalAddressesTest, KeepsQualifyingIpv4EntriesInOrderWithDuplicates) {
  InterfaceList list;
  list.add_v4("lo", "127.0.0.1", "255.0.0.0");
  list.add_v4("eth0", "192.168.1.20", "255.255.255.0");
  list.add_v6("eth0");
  list.add_v4("eth1", "169.254.10.3", "255.255.0.0");
  list.add_v4("eth2", "0.0.0.0", "255.0.0.0");
  list.add_v4("eth3", "10.0.0.5", "255.0.0.0");
  list.add_v4("eth4", "192.168.1.20", "255.255.255.255");
  list.add_v4("tun0", "169.253.1.1", nullptr);
  const auto got = qualifying_ipv4_addresses(list.head());
  std::vector<std::string> texts;
  for (const auto& a : got)
    texts.push_back(dotted(a.address));
  EXPECT_EQ(texts,
            (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "192.168.1.20", "169.253.1.1"}));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(dotted(directed_broadcast(got[0])), "192.168.1.255");
  EXPECT_EQ(dotted(directed_broadcast(got[1])), "10.255.255.255");
  EXPECT_EQ(dotted(directed_broadcast(got[2])), "192.168.1.20");  // a /32 gets its own address
  EXPECT_EQ(dotted(directed_broadcast(got[3])), "169.253.1.1");   // no netmask: a host route
  EXPECT_TRUE(qualifying_ipv4_addresses(nullptr).empty());
}

TEST(LocalSubnetTest, AnAddressIsLocalWhenOneInterfaceSubnetHoldsIt) {
  // This host: 10.0.0.2/24 and 192.168.1.7/16.
  const std::vector<InterfaceAddress> local = {{0x0A000002, 0xFFFFFF00, 1},
                                               {0xC0A80107, 0xFFFF0000, 1}};
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"10.0.0.5", true},        {"10.0.1.5", false},
      {"192.168.200.1", true},   {"192.169.0.1", false},
      {"8.8.8.8", false},        {"127.0.0.1", false},
      {"0.0.0.0", false},        {"10.0.0.05", false},
      {"not an address", false}, {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(on_local_subnet(c.address, local), c.local) << c.address;
  EXPECT_FALSE(on_local_subnet("10.0.0.5", {}));
}

// The channels read the interfaces for every datagram and record: one query a second serves them.
TEST(InterfaceCacheTest, AsksThePlatformAtMostOnceASecond) {
  int queries = 0;
  // Each query returns a different address, so the results show which query served each call.
  InterfaceCache cache([&] {
    ++queries;
    return std::vector<InterfaceAddress>{{0x0A000000u + static_cast<std::uint32_t>(queries), 0, 1}};
  });
  // An arbitrary steady-clock time, one hour after that clock's epoch.
  const std::chrono::steady_clock::time_point t{std::chrono::hours(1)};
  EXPECT_EQ(cache.get(t)->front().address, 0x0A000001u);
  // One millisecond before the refresh interval ends, the first query's result is still served.
  EXPECT_EQ(cache.get(t + LOCAL_INTERFACES_REFRESH - std::chrono::milliseconds(1))->front().address,
            0x0A000001u);
  // At exactly the interval the cache queries again, so a refresh happens once the elapsed time
  // reaches LOCAL_INTERFACES_REFRESH.
  EXPECT_EQ(cache.get(t + LOCAL_INTERFACES_REFRESH)->front().address, 0x0A000002u);
  EXPECT_EQ(queries, 2);
}

TEST(AnnouncedAddressTest, FixedIpIsAnnouncedAsStoredElseTheLocalPreference) {
  // set_current_settings changes process-wide state, and announced_address reads it.
  settings::Settings s = settings::default_settings();
  s.fixed_ip = " 10.9.8.7x";
  settings::set_current_settings(s);
  // A fixed IP is announced exactly as stored, with its leading space and trailing letter, neither
  // trimmed nor validated.
  EXPECT_EQ(announced_address(), " 10.9.8.7x");
  s.fixed_ip = "";
  settings::set_current_settings(s);
  EXPECT_EQ(announced_address(), pick_primary_ip(local_ipv4_texts()));
}

}  // namespace
}  // namespace vobrent::discovery
