/*
 * Runs an avahi-core server on its own threaded poll loop. It publishes this host's IPv4 A records
 * and the registered services, and browses for peer services. Public operations take the poll
 * lock, and callbacks run on the poll thread, so all shared state is touched by one side at a
 * time. Server state changes publish everything on RUNNING, and empty the groups on REGISTERING or
 * COLLISION. A two-second timer re-checks local addresses and carries out renames that callbacks
 * only flag. Each browse keeps one resolver per discovered service and one A-record watch per peer
 * host, and pushes Resolved and Removed events into its stream.
 */
#include "discovery/mdns_avahi.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include "core/log.h"
#include "discovery/addresses.h"
#include "discovery/device_table.h"
#include "discovery/peer_address.h"

namespace vobrent::discovery {

namespace {

// Period of the repeating timer; each tick compares local addresses with the published set and
// republishes renamed services, and kick() pulls the next tick forward to now.
constexpr unsigned kAddressCheckMs = 2000;
constexpr std::string_view kAvahiLogTarget = "avahi";

// Error and warn keep their level, notice and info become Info, and anything else (debug) stays
// Debug; the text is written only when that level is enabled for the "avahi" target.
void route_avahi_log(AvahiLogLevel level, const char* text) {
  log::Level ours = log::Level::Debug;
  switch (level) {
    case AVAHI_LOG_ERROR:
      ours = log::Level::Error;
      break;
    case AVAHI_LOG_WARN:
      ours = log::Level::Warn;
      break;
    case AVAHI_LOG_NOTICE:
    case AVAHI_LOG_INFO:
      ours = log::Level::Info;
      break;
    default:
      break;
  }
  if (log::enabled(ours, kAvahiLogTarget)) log::write(ours, kAvahiLogTarget, text);
}

std::string avahi_error(int code) {
  return avahi_strerror(code);
}

// Holds the threaded poll's lock for a scope, so a public operation excludes the poll thread's
// callbacks until it returns, early returns included.
class PollLock {
 public:
  explicit PollLock(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
  ~PollLock() { avahi_threaded_poll_unlock(p_); }
  PollLock(const PollLock&) = delete;
  PollLock& operator=(const PollLock&) = delete;

 private:
  AvahiThreadedPoll* p_;
};

// "_vobrent._tcp.local." -> {"_vobrent._tcp", "local"}
std::pair<std::string, std::string> split_service_type(std::string_view full) {
  // The root dot is dropped first, so "x._tcp.local." and "x._tcp.local" split alike. A type with
  // no dot at all, such as "_x", is taken whole with domain "local".
  if (full.ends_with('.')) full.remove_suffix(1);
  const size_t dot = full.rfind('.');
  if (dot == std::string_view::npos) return {std::string(full), "local"};
  return {std::string(full.substr(0, dot)), std::string(full.substr(dot + 1))};
}

// A key without a value becomes a bare "key" item; any other entry becomes "key=value", with the
// value's bytes passed with their size. Walking backwards leaves the list in the vector's order.
// The caller owns and frees the list.
AvahiStringList* make_txt(const std::vector<TxtEntry>& txt) {
  AvahiStringList* list = nullptr;
  for (auto it = txt.rbegin(); it != txt.rend(); ++it) {  // adding prepends
    if (it->value) {
      list = avahi_string_list_add_pair_arbitrary(
          list, it->key.c_str(), reinterpret_cast<const uint8_t*>(it->value->data()),
          it->value->size());
    } else {
      list = avahi_string_list_add(list, it->key.c_str());
    }
  }
  return list;
}

// Each item is split at its first '=', so "a=b=c" gives key "a" and value "b=c". An item without
// '=' gives a key with no value, which keeps "flag" apart from "flag=" (an empty value).
std::vector<TxtEntry> read_txt(AvahiStringList* list) {
  std::vector<TxtEntry> out;
  for (AvahiStringList* l = list; l != nullptr; l = avahi_string_list_get_next(l)) {
    std::string_view item(reinterpret_cast<const char*>(avahi_string_list_get_text(l)),
                          avahi_string_list_get_size(l));
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      out.push_back({std::string(item), std::nullopt});
    } else {
      out.push_back({std::string(item.substr(0, eq)), std::string(item.substr(eq + 1))});
    }
  }
  std::reverse(out.begin(), out.end());  // Avahi hands the items over in reverse wire order
  return out;
}

// The address arrives in network byte order and is turned to host order before dotted() formats
// it.
std::string dotted_network_order(std::uint32_t address) {
  return dotted(ntohl(address));
}

// Whether a record's address (network byte order) can be a peer's: records name any address
// they like, and one that no other host can have is never passed on (peer_address.h).
bool from_peer(std::uint32_t address) {
  return is_peer_address(ntohl(address));
}

// The host's addresses as they are to be published: one A record per (interface, address).
using PublishedAddress = std::pair<unsigned, std::uint32_t>;
// Repeated (interface index, address) pairs are dropped and first-seen order is kept. The same
// address on two interfaces still gives two entries. publish_addresses compares this vector with
// published_, so a mere change of order also counts as a change.
std::vector<PublishedAddress> addresses_to_publish() {
  std::vector<PublishedAddress> out;
  for (const auto& a : local_ipv4_interfaces()) {
    PublishedAddress p{a.interface_index, a.address};
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// Slots, browses, peers and host watches live behind unique_ptr, so their addresses stay fixed
// while the maps and vector grow; those raw addresses are what Avahi hands back as callback
// userdata.
class AvahiResponder final : public MdnsResponder {
 public:
  static Result<std::shared_ptr<MdnsResponder>> start(const std::string& host_label);
  ~AvahiResponder() override;

  Status check_service(const MdnsService& service) override;
  Status register_service(const MdnsService& service) override;
  Status unregister_service(const std::string& full_name) override;
  Result<std::shared_ptr<MdnsEventStream>> browse(const std::string& service_type) override;

 private:
  // Everything below is used only with the poll lock held: callbacks run on the poll thread,
  // which holds it, and the public operations take it.

  struct ServiceSlot {
    // Back pointer for on_service_group, whose userdata is the slot and not the responder.
    AvahiResponder* owner = nullptr;
    MdnsService service;
    std::string type;
    std::string domain;
    std::string instance;  // the instance name in use; a collision moves it to "name #2" ...
    // Created on the first publish while the server runs; later publishes reset and refill it
    // instead of making a new one.
    AvahiSEntryGroup* group = nullptr;
    // Set by a name collision so that the next timer tick publishes the slot again under the new
    // instance; publish_slot clears it.
    bool republish = false;
  };

  struct Browse;
  using ServiceKey = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string, std::string>;

  // The A records of one peer host, watched while a resolved service points at it.
  struct HostWatch {
    // The browse whose hosts map owns this watch; on_host_record reaches the browse's peers
    // through it.
    Browse* browse = nullptr;
    std::string host;
    AvahiSRecordBrowser* browser = nullptr;
    // Dotted A-record addresses of the host, oldest first, capped at DEVICE_ADDRESSES_MAX.
    std::vector<std::string> addresses;
    // Number of this browse's peers whose resolved host is this one; the watch and its record
    // browser go when it falls to zero.
    int users = 0;
  };

  struct PeerService {
    Browse* browse = nullptr;
    std::string instance;
    AvahiSServiceResolver* resolver = nullptr;
    std::string host;
    // False until the first FOUND; host record changes report only resolved peers, so no event
    // goes out without TXT data.
    bool resolved = false;
    std::vector<TxtEntry> txt;
    std::string address;  // the one the resolver reported, when IPv4
  };

  struct Browse {
    AvahiResponder* owner = nullptr;
    std::shared_ptr<MdnsEventStream> stream;
    AvahiSServiceBrowser* browser = nullptr;
    std::map<ServiceKey, std::unique_ptr<PeerService>> peers;
    // Keyed by host name and shared only among this browse's peers.
    std::map<std::string, std::unique_ptr<HostWatch>> hosts;
  };

  AvahiResponder() = default;

  static void on_server_state(AvahiServer* s, AvahiServerState state, void* userdata);
  static void on_address_group(AvahiServer* s, AvahiSEntryGroup* g, AvahiEntryGroupState state,
                               void* userdata);
  static void on_service_group(AvahiServer* s, AvahiSEntryGroup* g, AvahiEntryGroupState state,
                               void* userdata);
  static void on_timer(AvahiTimeout* t, void* userdata);
  static void on_browse(AvahiSServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol proto,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags flags, void* userdata);
  static void on_resolve(AvahiSServiceResolver* r, AvahiIfIndex iface, AvahiProtocol proto,
                         AvahiResolverEvent event, const char* name, const char* type,
                         const char* domain, const char* host_name, const AvahiAddress* a,
                         uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags flags,
                         void* userdata);
  static void on_host_record(AvahiSRecordBrowser* b, AvahiIfIndex iface, AvahiProtocol proto,
                             AvahiBrowserEvent event, AvahiRecord* record,
                             AvahiLookupResultFlags flags, void* userdata);

  // Records can be added only while the server is RUNNING; calls made earlier are deferred until
  // on_server_state sees that state.
  bool running() const {
    return server_ != nullptr && avahi_server_get_state(server_) == AVAHI_SERVER_RUNNING;
  }
  void kick();
  void reset_groups();
  void publish_all();
  void publish_addresses(bool force);
  int publish_slot(ServiceSlot& slot);
  void drop_slot(ServiceSlot& slot);
  void rename_host();

  HostWatch* watch_host(Browse& b, const std::string& host);
  void unwatch_host(Browse& b, const std::string& host);
  void forget_peer(Browse& b, PeerService& p);
  void report(Browse& b, const PeerService& p);

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  // Repeating timer created in start and re-armed by on_timer itself.
  AvahiTimeout* timer_ = nullptr;
  AvahiSEntryGroup* address_group_ = nullptr;
  // The pairs address_group_ currently holds; reset_groups empties it together with the group.
  std::vector<PublishedAddress> published_;
  // Set by the address group's collision callback and consumed by the next timer tick.
  bool host_collision_ = false;
  std::map<std::string, std::unique_ptr<ServiceSlot>> services_;  // by MdnsService::full_name
  std::vector<std::unique_ptr<Browse>> browses_;
};

// The log function is installed before the server is created so its first messages are routed too.
// The state callback can fire inside avahi_server_new, so self must already exist. The timer is
// made before the poll thread starts, so no lock is needed yet. On any error, returning drops
// self, and the destructor frees whatever was created.
Result<std::shared_ptr<MdnsResponder>> AvahiResponder::start(const std::string& host_label) {
  avahi_set_log_function(route_avahi_log);
  std::shared_ptr<AvahiResponder> self(new AvahiResponder());
  self->poll_ = avahi_threaded_poll_new();
  if (self->poll_ == nullptr) return make_error(avahi_error(AVAHI_ERR_NO_MEMORY));

  AvahiServerConfig config;
  avahi_server_config_init(&config);
  // The copy is owned by config and released by avahi_server_config_free below.
  config.host_name = avahi_strdup(host_label.c_str());
  config.publish_hinfo = 0;
  config.publish_addresses = 0;  // see addresses_to_publish: A records without reverse PTRs
  config.publish_workstation = 0;
  config.publish_domain = 0;
  config.enable_wide_area = 0;
  config.add_service_cookie = 0;
  config.use_iff_running = 1;  // a host that regains its link announces again at once
  // Loopback is kept off every lookup and publication.
  config.deny_interfaces = avahi_string_list_new("lo", nullptr);
  int error = 0;
  // The state callback runs inside avahi_server_new already (it sets server_ itself).
  AvahiServer* server = avahi_server_new(avahi_threaded_poll_get(self->poll_), &config,
                                         on_server_state, self.get(), &error);
  avahi_server_config_free(&config);
  self->server_ = server;
  if (server == nullptr) {
    self->address_group_ = nullptr;  // went with the server
    return make_error(avahi_error(error));
  }

  const AvahiPoll* api = avahi_threaded_poll_get(self->poll_);
  timeval tv{};
  // First tick after kAddressCheckMs; from then on on_timer re-arms it.
  self->timer_ =
      api->timeout_new(api, avahi_elapse_time(&tv, kAddressCheckMs, 0), on_timer, self.get());
  if (avahi_threaded_poll_start(self->poll_) < 0) {
    return make_error("the mDNS thread could not be started");
  }
  return std::shared_ptr<MdnsResponder>(std::move(self));
}

// The thread is stopped first, so nothing runs concurrently with the teardown. Resolvers and
// record browsers are freed before their service browser. Each stream is closed so its readers see
// the end. The timer and server go before the poll whose API they use. A null poll means start
// failed before anything else existed.
AvahiResponder::~AvahiResponder() {
  if (poll_ == nullptr) return;
  avahi_threaded_poll_stop(poll_);  // no callbacks from here on
  for (auto& b : browses_) {
    for (auto& [key, peer] : b->peers) {
      if (peer->resolver != nullptr) avahi_s_service_resolver_free(peer->resolver);
    }
    for (auto& [host, watch] : b->hosts) {
      if (watch->browser != nullptr) avahi_s_record_browser_free(watch->browser);
    }
    if (b->browser != nullptr) avahi_s_service_browser_free(b->browser);
    b->stream->close();
  }
  if (timer_ != nullptr) {
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    api->timeout_free(timer_);
  }
  if (server_ != nullptr) avahi_server_free(server_);  // sends goodbyes, frees the groups
  avahi_threaded_poll_free(poll_);
}

// Sets the timer to fire at once on the poll thread. Callbacks use it to defer work that must not
// run inside the callback itself. Callers already hold the poll lock.
void AvahiResponder::kick() {
  if (timer_ == nullptr) return;
  const AvahiPoll* api = avahi_threaded_poll_get(poll_);
  timeval tv{};
  api->timeout_update(timer_, avahi_elapse_time(&tv, 0, 0));
}

// RUNNING publishes the addresses (forced) and every slot. REGISTERING, entered for example after
// a host rename, withdraws all records so they are re-added under the new name on RUNNING.
// COLLISION also picks a new host name. FAILURE only logs.
void AvahiResponder::on_server_state(AvahiServer* s, AvahiServerState state, void* userdata) {
  auto* self = static_cast<AvahiResponder*>(userdata);
  self->server_ = s;
  switch (state) {
    case AVAHI_SERVER_RUNNING:
      self->publish_all();
      break;
    case AVAHI_SERVER_REGISTERING:
      self->reset_groups();
      break;
    case AVAHI_SERVER_COLLISION:
      self->reset_groups();
      self->rename_host();
      break;
    case AVAHI_SERVER_FAILURE:
      log::warn(log::DISCOVERY, "mDNS 服务异常: {}", avahi_error(avahi_server_errno(s)));
      break;
    default:
      break;
  }
}

// Resetting withdraws the records but keeps the group objects for reuse; published_ is cleared to
// match.
void AvahiResponder::reset_groups() {
  if (address_group_ != nullptr) avahi_s_entry_group_reset(address_group_);
  published_.clear();
  for (auto& [name, slot] : services_) {
    if (slot->group != nullptr) avahi_s_entry_group_reset(slot->group);
  }
}

void AvahiResponder::publish_all() {
  publish_addresses(/*force=*/true);
  for (auto& [name, slot] : services_) {
    if (int r = publish_slot(*slot); r != AVAHI_OK) {
      log::warn(log::DISCOVERY, "mDNS 注册失败: {}", avahi_error(r));
    }
  }
}

// Without force, the tick does nothing while the wanted set equals published_. When an interface
// gains or loses an address, the group is reset so that vanished addresses are withdrawn, then
// refilled with the whole set. Interface index 0 publishes on any interface. A pair that fails to
// add is only logged, and published_ still records it, so it is not retried until the set changes.
// The group is committed only if at least one record went in.
void AvahiResponder::publish_addresses(bool force) {
  if (!running()) return;
  std::vector<PublishedAddress> wanted = addresses_to_publish();
  if (!force && wanted == published_) return;
  if (address_group_ == nullptr) {
    address_group_ = avahi_s_entry_group_new(server_, on_address_group, this);
    if (address_group_ == nullptr) return;
  } else {
    avahi_s_entry_group_reset(address_group_);
  }
  published_ = wanted;
  const char* fqdn = avahi_server_get_host_name_fqdn(server_);
  for (const auto& [index, address] : wanted) {
    AvahiAddress a{};
    a.proto = AVAHI_PROTO_INET;
    a.data.ipv4.address = htonl(address);
    const AvahiIfIndex iface = index != 0 ? static_cast<AvahiIfIndex>(index) : AVAHI_IF_UNSPEC;
    if (int r = avahi_server_add_address(server_, address_group_, iface, AVAHI_PROTO_INET,
                                         AVAHI_PUBLISH_NO_REVERSE, fqdn, &a);
        r != AVAHI_OK) {
      log::debug(log::DISCOVERY, "mDNS 地址 {} 发布失败: {}", dotted(address), avahi_error(r));
    }
  }
  if (!avahi_s_entry_group_is_empty(address_group_)) avahi_s_entry_group_commit(address_group_);
}

// Returns AVAHI_OK while the server is not running, so a registration succeeds and is published
// later from publish_all. The group's userdata is the slot, whose address stays fixed inside its
// unique_ptr. The first error from the add or the commit is returned to the caller.
int AvahiResponder::publish_slot(ServiceSlot& slot) {
  slot.republish = false;
  if (!running()) return AVAHI_OK;  // published when the server reaches RUNNING
  if (slot.group == nullptr) {
    slot.group = avahi_s_entry_group_new(server_, on_service_group, &slot);
    if (slot.group == nullptr) return avahi_server_errno(server_);
  } else {
    avahi_s_entry_group_reset(slot.group);
  }
  AvahiStringList* txt = make_txt(slot.service.txt);
  int r = avahi_server_add_service_strlst(server_, slot.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                          static_cast<AvahiPublishFlags>(0), slot.instance.c_str(),
                                          slot.type.c_str(), slot.domain.c_str(), nullptr,
                                          slot.service.port, txt);
  avahi_string_list_free(txt);
  if (r == AVAHI_OK) r = avahi_s_entry_group_commit(slot.group);
  return r;
}

// Clearing the group's data makes any late callback stop at on_service_group's null check.
void AvahiResponder::drop_slot(ServiceSlot& slot) {
  if (slot.group == nullptr) return;
  avahi_s_entry_group_set_data(slot.group, nullptr);  // no callback may reach the freed slot
  avahi_s_entry_group_free(slot.group);               // withdraws the records with goodbyes
  slot.group = nullptr;
}

// Called from the server state callback or the timer, never from the address group's own callback.
void AvahiResponder::rename_host() {
  char* next = avahi_alternative_host_name(avahi_server_get_host_name(server_));
  log::info(log::DISCOVERY, "mDNS 主机名冲突，改用 {}", next);
  // Goes through REGISTERING and RUNNING, which reset and re-add every group under the new name.
  avahi_server_set_host_name(server_, next);
  avahi_free(next);
}

void AvahiResponder::on_address_group(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state,
                                      void* userdata) {
  // Only COLLISION is handled; other states of the address group are ignored.
  if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
  // Another host holds our host name. Renaming from inside the group's own callback would reset
  // this very group, so the timer does it next.
  auto* self = static_cast<AvahiResponder*>(userdata);
  self->host_collision_ = true;
  self->kick();
}

// On a collision the instance moves to Avahi's alternative name. The republish is deferred to the
// timer, like the host rename, instead of resetting the group inside its own callback. FAILURE is
// only logged.
void AvahiResponder::on_service_group(AvahiServer*, AvahiSEntryGroup*, AvahiEntryGroupState state,
                                      void* userdata) {
  auto* slot = static_cast<ServiceSlot*>(userdata);
  if (slot == nullptr) return;
  if (state == AVAHI_ENTRY_GROUP_COLLISION) {
    char* next = avahi_alternative_service_name(slot->instance.c_str());
    log::info(log::DISCOVERY, "mDNS 服务名冲突，改用 {}", next);
    slot->instance = next;
    avahi_free(next);
    slot->republish = true;
    slot->owner->kick();
  } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
    log::warn(log::DISCOVERY, "mDNS 注册失败: {}",
              avahi_error(avahi_server_errno(slot->owner->server_)));
  }
}

// A pending host rename takes the whole tick, because the REGISTERING and RUNNING states it causes
// republish everything; address and slot checks wait for the next tick. The timer is re-armed for
// kAddressCheckMs in every case, also after a kick.
void AvahiResponder::on_timer(AvahiTimeout* t, void* userdata) {
  auto* self = static_cast<AvahiResponder*>(userdata);
  if (std::exchange(self->host_collision_, false)) {
    self->rename_host();
  } else {
    self->publish_addresses(/*force=*/false);
    for (auto& [name, slot] : self->services_) {
      if (!slot->republish) continue;
      if (int r = self->publish_slot(*slot); r != AVAHI_OK) {
        log::warn(log::DISCOVERY, "mDNS 注册失败: {}", avahi_error(r));
      }
    }
  }
  const AvahiPoll* api = avahi_threaded_poll_get(self->poll_);
  timeval tv{};
  api->timeout_update(t, avahi_elapse_time(&tv, kAddressCheckMs, 0));
}

// Touches no server state, so it takes no lock. A TXT item counts the key, plus '=' and the value
// when present, against the 255 limit of one length byte. For example, key "id" with a 10-byte
// value counts 13. Empty keys and keys holding '=' are refused, since read_txt splits at the first
// '='.
Status AvahiResponder::check_service(const MdnsService& service) {
  const auto [type, domain] = split_service_type(service.service_type);
  if (!avahi_is_valid_service_name(service.instance_name.c_str())) {
    return make_error(avahi_error(AVAHI_ERR_INVALID_SERVICE_NAME));
  }
  if (!avahi_is_valid_service_type_strict(type.c_str())) {
    return make_error(avahi_error(AVAHI_ERR_INVALID_SERVICE_TYPE));
  }
  for (const auto& item : service.txt) {
    const size_t size = item.key.size() + (item.value ? 1 + item.value->size() : 0);
    if (item.key.empty() || item.key.find('=') != std::string::npos || size > 255) {
      return make_error(avahi_error(AVAHI_ERR_INVALID_RECORD));
    }
  }
  return {};
}

// A slot with the same full name is replaced: its group is freed, sending goodbyes, before the new
// one is published. `ref` stays valid after the move into the map because the slot lives on the
// heap. A failed publish removes the slot again, so the name is left unregistered.
Status AvahiResponder::register_service(const MdnsService& service) {
  PollLock lock(poll_);
  const std::string full_name = service.full_name();
  if (auto it = services_.find(full_name); it != services_.end()) {
    drop_slot(*it->second);
    services_.erase(it);
  }
  auto slot = std::make_unique<ServiceSlot>();
  slot->owner = this;
  slot->service = service;
  std::tie(slot->type, slot->domain) = split_service_type(service.service_type);
  slot->instance = service.instance_name;
  ServiceSlot& ref = *slot;
  services_[full_name] = std::move(slot);
  if (int r = publish_slot(ref); r != AVAHI_OK) {
    drop_slot(ref);
    services_.erase(full_name);
    return make_error(avahi_error(r));
  }
  return {};
}

Status AvahiResponder::unregister_service(const std::string& full_name) {
  PollLock lock(poll_);
  auto it = services_.find(full_name);
  if (it == services_.end()) return {};  // never published (its registration failed)
  drop_slot(*it->second);
  services_.erase(it);
  return {};
}

// The browser's userdata is the Browse, whose heap address survives growth of browses_. Each
// browse lives until the responder is destroyed, and the stream is shared with the caller. If the
// browser cannot be created, `b` is simply dropped.
Result<std::shared_ptr<MdnsEventStream>> AvahiResponder::browse(const std::string& service_type) {
  PollLock lock(poll_);
  const auto [type, domain] = split_service_type(service_type);
  auto b = std::make_unique<Browse>();
  b->owner = this;
  b->stream = std::make_shared<MdnsEventStream>();
  // IPv4 only: resolving IPv6 entries for IPv4 addresses would only time out.
  b->browser = avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, type.c_str(),
                                           domain.c_str(), static_cast<AvahiLookupFlags>(0),
                                           on_browse, b.get());
  if (b->browser == nullptr) return make_error(avahi_error(avahi_server_errno(server_)));
  auto stream = b->stream;
  browses_.push_back(std::move(b));
  return stream;
}

// NEW skips our own records and keys already known, and keeps a resolver per key. If the resolver
// cannot be made, the service is dropped with no event. REMOVE frees the key's resolver and host
// watch. FAILURE closes the stream, while the browser itself stays until the destructor.
void AvahiResponder::on_browse(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                               AvahiBrowserEvent event, const char* name, const char* type,
                               const char* domain, AvahiLookupResultFlags flags, void* userdata) {
  auto* b = static_cast<Browse*>(userdata);
  AvahiResponder* self = b->owner;
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      if ((flags & AVAHI_LOOKUP_RESULT_LOCAL) != 0) return;  // our own record
      ServiceKey key{iface, proto, name, type, domain};
      if (b->peers.count(key) != 0) return;
      auto peer = std::make_unique<PeerService>();
      peer->browse = b;
      peer->instance = name;
      // Kept until REMOVE, so that later changes of the record (TXT, host) arrive as well.
      peer->resolver = avahi_s_service_resolver_new(
          self->server_, iface, proto, name, type, domain, AVAHI_PROTO_INET,
          static_cast<AvahiLookupFlags>(0), on_resolve, peer.get());
      if (peer->resolver == nullptr) return;
      b->peers.emplace(std::move(key), std::move(peer));
      break;
    }
    case AVAHI_BROWSER_REMOVE: {
      auto it = b->peers.find(ServiceKey{iface, proto, name, type, domain});
      if (it == b->peers.end()) return;
      self->forget_peer(*b, *it->second);
      b->peers.erase(it);
      // The same instance may still be there on another interface.
      const bool last = std::none_of(b->peers.begin(), b->peers.end(),
                                     [&](const auto& p) { return p.second->instance == name; });
      // Removed is pushed only when no key with that instance name remains.
      if (last) b->stream->push({MdnsEvent::Kind::Removed, {}, {}, name});
      break;
    }
    case AVAHI_BROWSER_FAILURE:
      b->stream->close();
      break;
    default:
      break;
  }
}

// Handles only FOUND results from other hosts. Because the resolver is kept, every later change of
// the record also comes here, and each call pushes one Resolved event.
void AvahiResponder::on_resolve(AvahiSServiceResolver*, AvahiIfIndex, AvahiProtocol,
                                AvahiResolverEvent event, const char*, const char*, const char*,
                                const char* host_name, const AvahiAddress* a, uint16_t,
                                AvahiStringList* txt, AvahiLookupResultFlags flags,
                                void* userdata) {
  if (event != AVAHI_RESOLVER_FOUND || (flags & AVAHI_LOOKUP_RESULT_LOCAL) != 0) return;
  auto* peer = static_cast<PeerService*>(userdata);
  Browse& b = *peer->browse;
  const std::string host = host_name != nullptr ? host_name : "";
  // A host change moves the peer's watch reference: the old host is released before the new one is
  // taken, and an empty host is not watched.
  if (host != peer->host) {
    if (!peer->host.empty()) b.owner->unwatch_host(b, peer->host);
    peer->host = host;
    if (!host.empty()) b.owner->watch_host(b, host);
  }
  peer->txt = read_txt(txt);
  // The resolver's address is kept only when it is IPv4 and a possible peer address; otherwise it
  // is left empty and the event carries only the watched A records.
  peer->address = a != nullptr && a->proto == AVAHI_PROTO_INET && from_peer(a->data.ipv4.address)
                      ? dotted_network_order(a->data.ipv4.address)
                      : std::string();
  peer->resolved = true;
  b.owner->report(b, *peer);
}

// Only A records from other hosts whose address a peer can have are counted.
void AvahiResponder::on_host_record(AvahiSRecordBrowser*, AvahiIfIndex, AvahiProtocol,
                                    AvahiBrowserEvent event, AvahiRecord* record,
                                    AvahiLookupResultFlags flags, void* userdata) {
  auto* watch = static_cast<HostWatch*>(userdata);
  if (record == nullptr || record->key->type != AVAHI_DNS_TYPE_A) return;
  if ((flags & AVAHI_LOOKUP_RESULT_LOCAL) != 0) return;
  if (!from_peer(record->data.a.address.address)) return;
  const std::string address = dotted_network_order(record->data.a.address.address);
  auto& list = watch->addresses;
  auto it = std::find(list.begin(), list.end(), address);
  // A new address is appended, dropping the oldest once DEVICE_ADDRESSES_MAX are held; each
  // resolved peer on this host is then reported again. A removal only erases the address and sends
  // no event.
  if (event == AVAHI_BROWSER_NEW && it == list.end()) {
    // A host may announce any number of addresses; the newest ones are kept.
    if (list.size() >= DEVICE_ADDRESSES_MAX) list.erase(list.begin());
    list.push_back(address);
    Browse& b = *watch->browse;
    for (const auto& [key, peer] : b.peers) {
      if (peer->resolved && peer->host == watch->host) b.owner->report(b, *peer);
    }
  } else if (event == AVAHI_BROWSER_REMOVE && it != list.end()) {
    list.erase(it);
  }
}

// A second peer on the same host only raises the count. If the key or record browser cannot be
// made, the watch still exists with a null browser, and reports then carry only the resolver's
// address.
AvahiResponder::HostWatch* AvahiResponder::watch_host(Browse& b, const std::string& host) {
  auto it = b.hosts.find(host);
  if (it != b.hosts.end()) {
    ++it->second->users;
    return it->second.get();
  }
  auto watch = std::make_unique<HostWatch>();
  watch->browse = &b;
  watch->host = host;
  watch->users = 1;
  HostWatch* raw = watch.get();
  b.hosts.emplace(host, std::move(watch));
  // A resolver reports one address of the host; the A records give all of them.
  AvahiKey* key = avahi_key_new(host.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A);
  if (key != nullptr) {
    raw->browser = avahi_s_record_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, key,
                                              AVAHI_LOOKUP_USE_MULTICAST, on_host_record, raw);
    avahi_key_unref(key);
  }
  return raw;
}

// Decrements the count; the record browser is freed and the watch erased only when the count
// reaches zero.
void AvahiResponder::unwatch_host(Browse& b, const std::string& host) {
  auto it = b.hosts.find(host);
  if (it == b.hosts.end() || --it->second->users > 0) return;
  if (it->second->browser != nullptr) avahi_s_record_browser_free(it->second->browser);
  b.hosts.erase(it);
}

// Releases the peer's resolver and host reference; the caller erases the peer afterwards.
void AvahiResponder::forget_peer(Browse& b, PeerService& p) {
  if (p.resolver != nullptr) avahi_s_service_resolver_free(p.resolver);
  p.resolver = nullptr;
  if (!p.host.empty()) unwatch_host(b, p.host);
}

// The resolver's address comes first, then the watched A records in their order. The lists are not
// merged, so one address can appear twice.
void AvahiResponder::report(Browse& b, const PeerService& p) {
  MdnsEvent e;
  e.kind = MdnsEvent::Kind::Resolved;
  e.txt = p.txt;
  e.instance = p.instance;
  if (!p.address.empty()) e.addresses.push_back(p.address);
  if (auto it = b.hosts.find(p.host); it != b.hosts.end()) {
    const auto& known = it->second->addresses;
    e.addresses.insert(e.addresses.end(), known.begin(), known.end());
  }
  b.stream->push(std::move(e));
}

}  // namespace

Result<std::shared_ptr<MdnsResponder>> start_avahi_responder(const std::string& host_label) {
  return AvahiResponder::start(host_label);
}

}  // namespace vobrent::discovery
