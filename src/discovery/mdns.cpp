/*
 * Builds and registers this device's mDNS record, queues browse events, and turns resolved
 * services into peer reports. mdns_discovery_loop starts the responder, stores it in a
 * process-wide cell, registers the record and sets mdns_ok, then browses. follow_mdns_browse reads
 * the stream. A service with addresses on other hosts is stored at once; one that resolves only to
 * this host is only scheduled for a /ping probe. Every PROBE_TICK the loop sends the probes that
 * are due, and each answer is stored as a sighting that the answering address proves.
 * Registrations run one at a time under MdnsRegistration's mutex.
 */
#include "discovery/mdns.h"

#include <atomic>
#include <functional>
#include <set>

#include "core/constants.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/once_cell.h"
#include "core/process_store.h"
#include "core/text.h"
#include "discovery/addresses.h"
#include "discovery/mdns_avahi.h"
#include "discovery/peer_address.h"
#include "discovery/ping_probe.h"
#include "discovery/probe_schedule.h"

namespace vobrent::discovery {

// Counts code points by skipping continuation bytes (10xxxxxx). Example: "aé" is 61 C3 A9; a count
// of 1 gives "a", and a count of 2 steps past C3 and then past A9, giving all three bytes.
std::string first_characters(std::string_view text, size_t count) {
  size_t end = 0;
  for (size_t n = 0; n < count && end < text.size(); ++n) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      ++end;
  }
  return std::string(text.substr(0, end));
}

std::string mdns_host_label(std::string_view device_id) {
  return "vobrent-" + first_characters(device_id, 8);
}

MdnsService build_mdns_service(std::string_view name, std::string_view device_id,
                               std::uint16_t http_port) {
  const std::string short_id = first_characters(device_id, 8);
  const std::string suffix = "-" + short_id;
  MdnsService s;
  s.service_type = MDNS_SERVICE_TYPE;
  // A DNS label holds 63 bytes: a longer name is cut in the instance name only (peers read the
  // whole name from TXT "name"), so that a long device name does not cost the mDNS record.
  const size_t room = suffix.size() < MDNS_LABEL_MAX ? MDNS_LABEL_MAX - suffix.size() : 0;
  // With an ASCII id the suffix is 9 bytes, which leaves 54 for the name. The guard keeps the
  // unsigned subtraction from wrapping.
  s.instance_name = format_text("{}{}", utf8_prefix(name, room), suffix);
  s.host_name = mdns_host_label(device_id) + ".local.";
  // The SRV port is the discovery port; the HTTP port travels only in TXT "http".
  s.port = DISCOVERY_PORT;
  s.txt = {{"id", std::string(device_id)},
           {"name", std::string(name)},
           {"v", std::to_string(PROTOCOL_VERSION)},
           {"http", std::to_string(http_port)}};
  return s;
}

void MdnsEventStream::push(MdnsEvent e) {
  {
    std::lock_guard lock(mutex_);
    // Events pushed after close are dropped.
    if (closed_) return;
    queue_.push_back(std::move(e));
  }
  cv_.notify_one();
}

void MdnsEventStream::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<MdnsEvent> MdnsEventStream::next(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and an event queued before the wait began.
  cv_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); });
  // An empty queue means either a time-out or a closed, drained stream; callers use ended() to
  // tell the two apart.
  if (queue_.empty()) return std::nullopt;
  MdnsEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

bool MdnsEventStream::ended() {
  std::lock_guard lock(mutex_);
  return closed_ && queue_.empty();
}

namespace {

// The mDNS daemon, a process-wide store: detached threads use the responder until the process
// ends.
struct DaemonCell {
  OnceCell<std::shared_ptr<MdnsResponder>> responder;
};
OnceCell<std::shared_ptr<MdnsResponder>>& daemon_cell() {
  return process_store<DaemonCell>().responder;
}

}  // namespace

std::shared_ptr<MdnsResponder> mdns_daemon() {
  const auto* responder = daemon_cell().get();
  return responder != nullptr ? *responder : nullptr;
}

// OnceCell::set keeps the first responder; false tells the caller its own was not stored.
bool install_mdns_daemon(std::shared_ptr<MdnsResponder> responder) {
  return daemon_cell().set(std::move(responder));
}

MdnsRegistration& mdns_registered_name() {
  return process_store<MdnsRegistration>();
}

void register_mdns_service_with(MdnsResponder& responder, MdnsRegistration& registration,
                                const DiscoveryState& state, std::string_view device_id,
                                const std::atomic<std::uint16_t>& http_port) {
  // Without a device id the record would have no id to carry, so nothing is registered.
  if (device_id.empty()) return;
  // Name and port are read inside the serialized section: a call that started earlier but
  // registers later must not put back an older name or port.
  std::lock_guard lock(registration.mutex);
  const MdnsService service = build_mdns_service(state.device_name(), device_id, http_port.load());
  if (Status s = responder.check_service(service); !s) {
    log::warn(log::DISCOVERY, "mDNS ServiceInfo 构造失败: {}", s.error());
    return;
  }
  // The old name is cleared before the withdrawal is tried, so a failed withdrawal is logged and
  // not retried later.
  if (auto previous = std::exchange(registration.full_name, std::nullopt)) {
    if (Status s = responder.unregister_service(*previous); !s) {
      log::warn(log::DISCOVERY, "mDNS 旧服务注销失败: {}", s.error());
    }
  }
  // Stored before registering, so the next call withdraws this name even if this registration
  // failed.
  registration.full_name = service.full_name();
  if (Status s = responder.register_service(service); s) {
    log::info(log::DISCOVERY, "mDNS 已注册: {}", service.instance_name);
  } else {
    log::warn(log::DISCOVERY, "mDNS 注册失败: {}", s.error());
  }
}

void register_mdns_service(DiscoveryState& state) {
  auto responder = mdns_daemon();
  if (!responder) return;
  register_mdns_service_with(*responder, mdns_registered_name(), state, device_id(), HTTP_PORT);
}

// Digits after an optional "+": "+8080" gives 8080, while "", "+", "80a" and "65536" give 0.
// Checking after each digit keeps the 32-bit sum from overflowing.
std::uint16_t parse_txt_port(const std::optional<std::string>& value) {
  if (!value) return 0;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return 0;
  }
  return static_cast<std::uint16_t>(port);
}

namespace {

// The value as UTF-8 text; none when missing, valueless or not UTF-8.
std::optional<std::string> txt_text(const std::vector<TxtEntry>& txt, std::string_view key) {
  // None when the key is missing, has no "=", or is not valid UTF-8.
  const TxtEntry* e = find_txt(txt, key);
  if (e == nullptr || !e->value || !is_valid_utf8(*e->value)) return std::nullopt;
  return e->value;
}

}  // namespace

// With duplicate keys, the first in wire order wins.
const TxtEntry* find_txt(const std::vector<TxtEntry>& txt, std::string_view key) {
  for (const auto& e : txt) {
    if (equals_ignoring_case(e.key, key)) return &e;
  }
  return nullptr;
}

namespace {

std::optional<PeerReport> report_from_mdns(const MdnsEvent& event, std::string_view own_id,
                                           std::string_view version,
                                           const std::function<bool(std::uint32_t)>& keep) {
  if (event.kind != MdnsEvent::Kind::Resolved) return std::nullopt;
  auto id = txt_text(event.txt, "id");
  // Ignores records with a missing or empty id, and this device's own record.
  if (!id || id->empty() || *id == own_id) return std::nullopt;
  // A missing name becomes empty and is rejected below.
  std::string name = txt_text(event.txt, "name").value_or("");
  const TxtEntry* http = find_txt(event.txt, "http");
  // A missing or malformed "http" leaves port 0.
  const std::uint16_t port = http != nullptr ? parse_txt_port(http->value) : 0;
  std::vector<std::string> addresses;
  std::set<std::string> seen;
  for (const auto& a : event.addresses) {
    const auto address = parse_dotted_ipv4(a);
    if (addresses.size() < DEVICE_ADDRESSES_MAX && address && keep(*address) &&
        seen.insert(a).second) {
      addresses.push_back(a);
    }
  }
  if (name.empty() || addresses.empty()) return std::nullopt;
  // The report's `ip` is chosen by pick_primary_ip from the addresses kept.
  std::string ip = pick_primary_ip(addresses);
  return PeerReport{std::move(*id), std::move(name),      std::move(ip), std::move(addresses),
                    port,           std::string(version), SOURCE_MDNS};
}

}  // namespace

std::optional<PeerReport> peer_from_mdns(const MdnsEvent& event, std::string_view own_id,
                                         std::string_view version,
                                         const std::vector<InterfaceAddress>& local) {
  return report_from_mdns(event, own_id, version,
                          [&](std::uint32_t a) { return !names_this_host(a, local); });
}

std::optional<PeerReport> peer_on_this_host(const MdnsEvent& event, std::string_view own_id,
                                            std::string_view version,
                                            const std::vector<InterfaceAddress>& local) {
  // A record with any address on another host is handled by peer_from_mdns. So this gives a report
  // only when every address was dropped there as naming this host, and some of them are its
  // interfaces' own.
  if (peer_from_mdns(event, own_id, version, local)) return std::nullopt;
  return report_from_mdns(event, own_id, version,
                          [&](std::uint32_t a) { return is_own_address(a, local); });
}

namespace {

void store(shell::EventSink& sink, DiscoveryState& state, PeerReport report,
           Sighting sighting = {}) {
  // Emits after upsert_device has returned, so the event is never sent under the table lock.
  if (upsert_device(state, std::move(report), sighting)) emit_devices_changed(sink, state);
}

// Starts each probe that is due; an answer that names a peer is stored as its sighting.
void send_due_probes(shell::EventSink& sink, const std::shared_ptr<DiscoveryState>& state,
                     const std::shared_ptr<ProbeSchedule>& schedule) {
  for (auto& target : schedule->due(*state, state->clocks.monotonic())) {
    // Copied before the call, because `target` is moved into the callback and the order in which
    // arguments are evaluated is unspecified.
    const std::string address = target.address;
    const std::uint16_t port = target.port;
    probe_ping(
        sink.runtime(), address, port, PROBE_TIMEOUT,
        [&sink, state, schedule, target = std::move(target)](std::optional<std::string> id) {
          // The answer came from the address asked: the sighting counts for that address.
          if (auto report = schedule->answered(*state, target, id, state->clocks.monotonic())) {
            store(sink, *state, std::move(*report), {target.address, Proof::Answer});
          }
        });
  }
}

}  // namespace

void follow_mdns_browse(shell::EventSink& sink, std::string_view version,
                        const std::shared_ptr<DiscoveryState>& state, MdnsEventStream& stream,
                        std::string_view own_id) {
  // Shared, because probe callbacks may still run after this loop has returned.
  auto schedule = std::make_shared<ProbeSchedule>();
  auto next_tick = std::chrono::steady_clock::now() + PROBE_TICK;
  for (;;) {
    // Waits no later than the next tick, so probes keep their pace when no events arrive.
    if (auto event = stream.next(next_tick)) {
      if (event->kind == MdnsEvent::Kind::Removed) {
        schedule->on_removed(event->instance);
      } else {
        // Read again for each event, so changes to the interfaces are applied to the next record.
        const auto local = state->local_interfaces();
        if (auto report = peer_from_mdns(*event, own_id, version, *local)) {
          schedule->on_report(*report, event->instance, state->clocks.monotonic());
          store(sink, *state, std::move(*report));
        } else if (auto here = peer_on_this_host(*event, own_id, version, *local)) {
          // Listed once it answers at this host's address with its id (send_due_probes).
          schedule->on_report(*here, event->instance, state->clocks.monotonic());
        }
      }
    } else if (stream.ended()) {
      return;
    }
    // Checked after every event too, so a steady stream of events cannot hold probes back.
    if (std::chrono::steady_clock::now() >= next_tick) {
      send_due_probes(sink, state, schedule);
      // The next tick counts from after the sends, so a slow round does not make ticks pile up.
      next_tick = std::chrono::steady_clock::now() + PROBE_TICK;
    }
  }
}

void mdns_discovery_loop(shell::EventSink& sink, std::string version,
                         std::shared_ptr<DiscoveryState> state,
                         const MdnsResponderFactory& start_responder) {
  auto started = start_responder(mdns_host_label(device_id()));
  if (!started) {
    log::warn(log::DISCOVERY, "mDNS 守护进程启动失败（发现仅剩 UDP 兜底）: {}", started.error());
    // With no responder there is no registration and no browse; mdns_ok is left as it was.
    return;
  }
  std::shared_ptr<MdnsResponder> responder = std::move(started.value());
  // When a responder was already installed, this thread warns and goes on with its own.
  if (!install_mdns_daemon(responder)) log::warn(log::DISCOVERY, "mDNS 守护进程重复初始化");
  // Registers before mdns_ok is set, so the flag is raised only after a registration was tried.
  register_mdns_service(*state);
  state->mdns_ok.store(true);

  auto stream = responder->browse(MDNS_SERVICE_TYPE);
  if (!stream) {
    // The record registered above stays, and mdns_ok stays true; only browsing stops.
    log::error(log::DISCOVERY, "mDNS browse 失败: {}", stream.error());
    return;
  }
  follow_mdns_browse(sink, version, state, *stream.value(), device_id());
  log::warn(log::DISCOVERY, "mDNS browse 通道退出");
}

void mdns_discovery_loop(shell::EventSink& sink, std::string version,
                         std::shared_ptr<DiscoveryState> state) {
  // The default factory is this platform's Avahi responder.
  mdns_discovery_loop(sink, std::move(version), std::move(state), start_avahi_responder);
}

}  // namespace vobrent::discovery
