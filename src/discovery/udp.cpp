#include "discovery/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <thread>

#include "core/constants.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "discovery/addresses.h"
#include "discovery/device_table.h"
#include "discovery/heartbeat.h"
#include "discovery/peer_address.h"
#include "discovery/reply_limit.h"

namespace vobrent::discovery {

namespace {

// An IPv4 UDP socket; not valid when the system refuses one (errno says why).
UniqueFd udp_socket() {
  return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

sockaddr_in ipv4_endpoint(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

// 0 on success, else errno.
int bind_any(int fd, std::uint16_t port) {
  const sockaddr_in sa = ipv4_endpoint(INADDR_ANY, port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
}

bool send_datagram(int fd, std::string_view text, const sockaddr_in& to, int flags = 0) {
  return ::sendto(fd, text.data(), text.size(), flags, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) >= 0;
}

void log_transition(HeartbeatTransition t) {
  if (t == HeartbeatTransition::Recovered) {
    log::info(log::DISCOVERY, "UDP 心跳广播恢复");
  } else if (t == HeartbeatTransition::AllFailed) {
    log::warn(log::DISCOVERY, "UDP 心跳广播全部失败（检查防火墙与网卡状态）");
  }
}

}  // namespace

bool send_reply(int fd, std::string_view text, std::uint32_t to) {
  return send_datagram(fd, text, ipv4_endpoint(to, DISCOVERY_PORT), MSG_DONTWAIT);
}

void udp_heartbeat_loop(std::shared_ptr<DiscoveryState> state) {
  const UniqueFd sock = udp_socket();
  const int err = sock.valid() ? bind_any(sock.get(), 0) : errno;
  if (err != 0) {
    log::warn(log::DISCOVERY, "UDP 心跳 socket 创建失败: {}", errno_text(err));
    return;
  }
  const int on = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    log::warn(log::DISCOVERY, "UDP 广播开关设置失败");
  }
  const std::string id = device_id();
  for (;;) {
    // One query per cycle: the announced address and the broadcast targets agree.
    const std::vector<InterfaceAddress> interfaces = local_ipv4_interfaces();
    const std::uint16_t port = HTTP_PORT.load();
    const std::string text = build_heartbeat_json(
        id, state->device_name(), announced_address(dotted_addresses(interfaces)), port, 0);
    bool reached_any = false;
    for (const auto& iface : interfaces) {
      reached_any |=
          send_datagram(sock.get(), text, ipv4_endpoint(directed_broadcast(iface), DISCOVERY_PORT));
    }
    reached_any |= send_datagram(sock.get(), text, ipv4_endpoint(INADDR_BROADCAST, DISCOVERY_PORT));
    log_transition(record_heartbeat_cycle(HEARTBEAT_OK, reached_any));
    state->heartbeat_pace.wait_next(port, HEARTBEAT_INTERVAL);
  }
}

namespace {

// What a heartbeat tells of its peer.
PeerReport report_of(const ReceivedHeartbeat& hb) {
  return PeerReport{hb.id,     hb.name, hb.ip, {hb.ip}, hb.http_port, std::string(APP_VERSION),
                    SOURCE_UDP};
}

// Another program on this computer (another user's; this one's own id never gets here): it stands
// at this host's address only where it has answered /ping with its id, and gets no answer, as
// the port that it would listen on is this program's.
void heard_from_this_host(shell::EventSink& sink, DiscoveryState& state,
                          const ReceivedHeartbeat& hb, const std::string& source) {
  if (hb.ip != source || hb.http_port == 0) return;
  const Sighting sighting{source, Proof::Datagram, true, true};
  if (upsert_device(state, report_of(hb), sighting)) emit_devices_changed(sink, state);
}

}  // namespace

std::optional<std::string> handle_heartbeat_datagram(shell::EventSink& sink, DiscoveryState& state,
                                                     std::string_view payload,
                                                     const std::optional<std::string>& source_ip,
                                                     std::string_view own_id,
                                                     const std::function<bool()>& may_reply) {
  const auto local = state.local_interfaces();
  const bool from_this_host = source_ip && is_own_address(*source_ip, *local);
  // No peer sends from such an address: the datagram is forged, and gets no answer either.
  if (source_ip && !from_this_host && !is_peer_address(*source_ip, *local)) return std::nullopt;
  auto hb = parse_heartbeat(payload, source_ip, own_id);
  if (!hb) return std::nullopt;
  if (from_this_host) {
    heard_from_this_host(sink, state, *hb, *source_ip);
    return std::nullopt;
  }
  // Only an address that a peer can have is stored: for any other text the datagram's source
  // stands in.
  if (!is_peer_address(hb->ip, *local)) {
    if (!source_ip) return std::nullopt;
    hb->ip = *source_ip;
  }
  // The datagram proves the address it came from; any other address in it is only a claim.
  const std::string from = source_ip.value_or(std::string());
  const bool proves = source_ip == hb->ip;
  const Sighting sighting{from, proves ? Proof::Datagram : Proof::Claim,
                          proves && hb->http_port != 0 && on_local_subnet(from, *local)};
  if (upsert_device(state, report_of(*hb), sighting)) emit_devices_changed(sink, state);
  if (hb->is_reply || (may_reply && !may_reply())) return std::nullopt;
  return build_heartbeat_json(own_id, state.device_name(), announced_address(), HTTP_PORT.load(),
                              1);
}

void udp_listen_loop(shell::EventSink& sink, std::shared_ptr<DiscoveryState> state) {
  const UniqueFd sock = udp_socket();
  const int err = sock.valid() ? bind_any(sock.get(), DISCOVERY_PORT) : errno;
  if (err != 0) {
    log::warn(log::DISCOVERY, "UDP 端口 {} 监听失败（可能被占用）: {}", DISCOVERY_PORT,
              errno_text(err));
    return;
  }
  state->udp_ok.store(true);
  timeval timeout{};
  timeout.tv_sec = UDP_RECV_TIMEOUT.count() / 1000;
  timeout.tv_usec = (UDP_RECV_TIMEOUT.count() % 1000) * 1000;
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string own_id = device_id();

  ReplyLimiter replies;
  std::array<char, UDP_RECV_BUFFER> buffer{};
  for (;;) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC reports a datagram's real length, so one larger than the buffer is dropped
    // instead of being read cut short.
    const ssize_t n = ::recvfrom(sock.get(), buffer.data(), buffer.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      log::error(log::DISCOVERY, "UDP 接收异常: {}", errno_text(errno));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    if (static_cast<size_t>(n) > buffer.size()) continue;
    std::optional<std::string> source;
    if (from.sin_family == AF_INET) source = dotted(ntohl(from.sin_addr.s_addr));
    const std::uint32_t to = ntohl(from.sin_addr.s_addr);
    const auto may_reply = [&] {
      return source && replies.allow(to, std::chrono::steady_clock::now());
    };
    const auto reply = handle_heartbeat_datagram(
        sink, *state, std::string_view(buffer.data(), static_cast<size_t>(n)), source, own_id,
        may_reply);
    if (reply) (void)send_reply(sock.get(), *reply, to);
  }
}

}  // namespace vobrent::discovery
