// The UDP heartbeat channel: the sender thread `discovery-udp-send` and the listener thread
// `discovery-udp-recv`, both on port DISCOVERY_PORT.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/state.h"
#include "shell/event_sink.h"

namespace vobrent::discovery {

// Broadcasts a heartbeat every HEARTBEAT_INTERVAL: to each interface's directed broadcast
// address, then to 255.255.255.255. A heartbeat that named no port is followed as soon as the HTTP
// server publishes its port (heartbeat_pace.h). Returns only when its socket cannot be opened.
void udp_heartbeat_loop(std::shared_ptr<DiscoveryState> state);

// Listens on 0.0.0.0:DISCOVERY_PORT, records accepted heartbeats and answers those that are not
// replies. Returns only when the port cannot be bound (udp_ok then stays false).
void udp_listen_loop(shell::EventSink& sink, std::shared_ptr<DiscoveryState> state);

// Sends a reply from the listener's socket `fd` to port DISCOVERY_PORT of `to` (IPv4, host order)
// without ever waiting; false when the socket cannot take it now, and the reply is dropped. A reply
// is a courtesy, and the peer's next heartbeat brings another. Replies to an address whose ARP
// look-up nobody answers stay in the socket's send buffer until the look-up fails, some seconds
// later, so a host that sends from many forged addresses fills that buffer: a listener that waited
// there would leave every incoming heartbeat, real peers' included, to be dropped by the kernel.
bool send_reply(int fd, std::string_view text, std::uint32_t to);

// What the listener does with one received datagram: records an accepted one (emitting
// `devices-changed` when the table changed) and returns the reply to send back to the source's
// DISCOVERY_PORT, if the datagram calls for one (the listener sends at most one a second to one
// source: reply_limit.h). An `ip` that is not the dotted address of a possible peer, or that names
// this host (peer_address.h), is replaced by the source address; without an IPv4 source such a
// datagram is dropped. A datagram whose source no peer can have, or this host's own, is dropped
// unanswered. The entry counts for the source address (source_quota.h); the datagram proves that
// address when its `ip` is the source, and then asks for a /ping there unless the peer's id has
// answered at that address already. `may_reply`, when given, is asked only for a datagram that
// calls for a reply, before the reply is built: the listener passes its reply limit, so that the
// datagrams of a flood that it does not answer cost it no reply.
std::optional<std::string> handle_heartbeat_datagram(shell::EventSink& sink, DiscoveryState& state,
                                                     std::string_view payload,
                                                     const std::optional<std::string>& source_ip,
                                                     std::string_view own_id,
                                                     const std::function<bool()>& may_reply = {});

}  // namespace vobrent::discovery
