// The listener's replies never make it wait. A reply to an address whose ARP look-up nobody
// answers stays in the socket's send buffer until the look-up fails, seconds later; this test
// builds that state in a network namespace of its own, where the only interface is a TAP device
// whose frames nobody reads, so nothing leaves the test and no ARP request is ever answered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "core/unique_fd.h"
#include "discovery/heartbeat.h"
#include "discovery/udp.h"

namespace vobrent::discovery {
namespace {

constexpr std::uint32_t SUBNET = 0x0A090000;  // 10.9.0.0/24, inside the private namespace only
constexpr std::uint32_t OWN_ADDRESS = SUBNET | 1;

sockaddr_in endpoint(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

// Sets an IPv4 address (or netmask) of the interface through SIOCSIFADDR (or SIOCSIFNETMASK).
bool set_ipv4(int ctl, const char* name, unsigned long request, std::uint32_t value) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  const sockaddr_in sa = endpoint(value, 0);
  std::memcpy(&ifr.ifr_addr, &sa, sizeof sa);
  return ::ioctl(ctl, request, &ifr) == 0;
}

// In the calling thread's own network namespace: a TAP interface with OWN_ADDRESS/24, up. The
// returned descriptor keeps it; what the kernel sends through it (the ARP requests) stays unread.
UniqueFd silent_lan() {
  UniqueFd tap(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!tap.valid()) return tap;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "silent0", IFNAMSIZ - 1);
  const UniqueFd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (::ioctl(tap.get(), TUNSETIFF, &ifr) != 0 || !ctl.valid() ||
      !set_ipv4(ctl.get(), ifr.ifr_name, SIOCSIFADDR, OWN_ADDRESS) ||
      !set_ipv4(ctl.get(), ifr.ifr_name, SIOCSIFNETMASK, 0xFFFFFF00) ||
      ::ioctl(ctl.get(), SIOCGIFFLAGS, &ifr) != 0) {
    return UniqueFd();
  }
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(ctl.get(), SIOCSIFFLAGS, &ifr) != 0) return UniqueFd();
  return tap;
}

// Runs `body` on a thread of its own in a new network namespace with a silent LAN (silent_lan);
// false when the system allows neither (no root, no TUN device).
template <typename Body>
bool in_silent_lan(Body body) {
  bool ran = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    const UniqueFd lan = silent_lan();
    if (!lan.valid()) return;
    ran = true;
    body();
  }).join();
  return ran;
}

TEST(UdpReplyTest, AFullSendBufferDropsTheReplyInsteadOfWaiting) {
  const bool ran = in_silent_lan([] {
    const UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sock.valid());
    const int small = 4096;  // a few replies fill it
    ASSERT_EQ(::setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    const std::string reply = build_heartbeat_json("me", "Me", "10.9.0.1", 53311, 1);

    // One reply to each of many hosts that never answer ARP, until the socket takes no more.
    std::uint32_t host = 2;
    int err = 0;
    for (; host < 250; ++host) {
      const sockaddr_in to = endpoint(SUBNET | host, 47418);
      if (::sendto(sock.get(), reply.data(), reply.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        err = errno;
        break;
      }
    }
    ASSERT_EQ(err, EAGAIN) << "the replies waiting on ARP fill the send buffer (" << host - 2
                           << " sent)";

    // A blocking send would wait here until the first look-ups fail, then send.
    EXPECT_FALSE(send_reply(sock.get(), reply, SUBNET | 250));
    EXPECT_FALSE(send_reply(sock.get(), reply, SUBNET | 2));
  });
  if (!ran) GTEST_SKIP() << "needs root and /dev/net/tun for a private network namespace";
}

}  // namespace
}  // namespace vobrent::discovery
