// The mDNS channel: this device's service record of type `_vobrent._tcp.local.`, its renewal,
// and the thread `discovery-mdns` that browses for peers. The responder itself sits behind
// MdnsResponder, so that each platform can bring its own (mdns_avahi.h on Linux).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "discovery/device_table.h"
#include "discovery/state.h"
#include "shell/event_sink.h"

namespace vobrent::discovery {

inline constexpr const char* MDNS_SERVICE_TYPE = "_vobrent._tcp.local.";
// Bytes in one DNS label, and so in an instance name.
inline constexpr size_t MDNS_LABEL_MAX = 63;

// One TXT item: a key and, when it had "=", its value bytes.
struct TxtEntry {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const TxtEntry&) const = default;
};

// This device's service record.
struct MdnsService {
  std::string service_type;   // MDNS_SERVICE_TYPE
  std::string instance_name;  // "{name}-{first 8 characters of the device id}", <= 63 bytes
  std::string host_name;      // "vobrent-{same 8 characters}.local."
  std::uint16_t port = 0;     // DISCOVERY_PORT; peers take the HTTP port from TXT "http"
  std::vector<TxtEntry> txt;  // id, name, v, http
  std::string full_name() const { return instance_name + "." + service_type; }
};

// The first `count` code points of UTF-8 text (the whole text when shorter).
std::string first_characters(std::string_view text, size_t count);
// "vobrent-" + the first 8 characters of the device id.
std::string mdns_host_label(std::string_view device_id);
MdnsService build_mdns_service(std::string_view name, std::string_view device_id,
                               std::uint16_t http_port);

// What a browse reports. Resolved carries the TXT items in wire order and every IPv4 address
// known for the service's host that a peer can have (peer_address.h), dotted (an address may
// repeat). Resolved and Removed name the service's instance; Removed comes once no service of
// that instance name is left.
struct MdnsEvent {
  enum class Kind { Resolved, Removed };
  Kind kind = Kind::Resolved;
  std::vector<TxtEntry> txt;
  std::vector<std::string> addresses;
  std::string instance;
};

// The browse stream: filled by the responder's thread, read by the mDNS thread in order.
class MdnsEventStream {
 public:
  void push(MdnsEvent e);
  // Ends the stream; readers get what is queued, then nothing.
  void close();
  // Waits until `deadline` at most for the next event; none at the time-out or once the stream
  // has ended, which ended() tells apart.
  std::optional<MdnsEvent> next(std::chrono::steady_clock::time_point deadline);
  // Closed, and every event taken.
  bool ended();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<MdnsEvent> queue_;
  bool closed_ = false;
};

// The platform's mDNS responder and browser. Every operation is safe from any thread and
// returns at once.
class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;
  // Fails with the responder's error text when it cannot publish this record as it stands.
  virtual Status check_service(const MdnsService& service) = 0;
  virtual Status register_service(const MdnsService& service) = 0;
  // Withdraws the record registered under this full name (MdnsService::full_name).
  virtual Status unregister_service(const std::string& full_name) = 0;
  virtual Result<std::shared_ptr<MdnsEventStream>> browse(const std::string& service_type) = 0;
};

// Starts a responder whose host is named `host_label` (".local." is added).
using MdnsResponderFactory =
    std::function<Result<std::shared_ptr<MdnsResponder>>(const std::string& host_label)>;

// MDNS_DAEMON: the running responder, set once by the mDNS thread; null until then (or for good
// when it could not start). install returns false when one was already set.
std::shared_ptr<MdnsResponder> mdns_daemon();
bool install_mdns_daemon(std::shared_ptr<MdnsResponder> responder);

// MDNS_REGISTERED_NAME: the full name of the last registration. Its mutex also serializes whole
// registrations, so that the record registered last is always the one built last.
struct MdnsRegistration {
  std::mutex mutex;
  std::optional<std::string> full_name;
};
MdnsRegistration& mdns_registered_name();

// Withdraws the previous record and registers one with the current name and HTTP port. Does
// nothing until the responder runs and the device id is set. Safe from any thread except the
// responder's own.
void register_mdns_service(DiscoveryState& state);
// The same against a given responder, registration record, device id and port (for tests).
void register_mdns_service_with(MdnsResponder& responder, MdnsRegistration& registration,
                                const DiscoveryState& state, std::string_view device_id,
                                const std::atomic<std::uint16_t>& http_port);

// TXT "http": decimal digits with at most one leading "+", up to 65535; 0 otherwise.
std::uint16_t parse_txt_port(const std::optional<std::string>& value);
// The value of the first item with this key (keys compare case-insensitively, as DNS-SD says).
const TxtEntry* find_txt(const std::vector<TxtEntry>& txt, std::string_view key);
// The report a resolved service gives, with each dotted IPv4 address once, in first-seen order
// (at most DEVICE_ADDRESSES_MAX), leaving out the addresses that name this host (`local`, its
// interfaces: peer_address.h); or none when it is to be ignored (no valid id, own id, no name, no
// IPv4 address left).
std::optional<PeerReport> peer_from_mdns(const MdnsEvent& event, std::string_view own_id,
                                         std::string_view version,
                                         const std::vector<InterfaceAddress>& local);
// The report of a resolved service whose addresses all name this host, with those that are its
// interfaces' own: another user's program on this computer, or a record forged in its name. It
// is followed and asked /ping there, never stored on the record's word. None when peer_from_mdns
// gives a report, or when the service is to be ignored as there.
std::optional<PeerReport> peer_on_this_host(const MdnsEvent& event, std::string_view own_id,
                                            std::string_view version,
                                            const std::vector<InterfaceAddress>& local);

// Feeds resolved peers into the table until the stream ends. Between events, every PROBE_TICK,
// it sends the /ping probes that are due (probe_schedule.h): signs of life of peers that have
// given none recently, proofs of the addresses that heartbeats came from; an answer is stored as
// a sighting that the answering address proves.
void follow_mdns_browse(shell::EventSink& sink, std::string_view version,
                        const std::shared_ptr<DiscoveryState>& state, MdnsEventStream& stream,
                        std::string_view own_id);

// Body of the thread `discovery-mdns`: starts the responder, registers this device and feeds
// resolved peers into the table until the browse stream ends.
void mdns_discovery_loop(shell::EventSink& sink, std::string version,
                         std::shared_ptr<DiscoveryState> state,
                         const MdnsResponderFactory& start_responder);
// The same with this platform's responder.
void mdns_discovery_loop(shell::EventSink& sink, std::string version,
                         std::shared_ptr<DiscoveryState> state);

}  // namespace vobrent::discovery
