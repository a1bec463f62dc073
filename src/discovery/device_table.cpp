/*
 * Keeps the table of discovered peers and reports it as `devices-changed`. upsert_device handles
 * each sighting under devices_mutex: it picks the address the sighting counts for and may hold it
 * back until the peer is proven there. It then lets admit_sighting decide about storing, and
 * creates or refreshes the entry. A refusal warning is logged only after the lock is released.
 * snapshot_devices copies the table into Device values sorted by lower-cased name, and
 * emit_devices_changed sends them through the state's coalescer. The janitor thread removes
 * entries not seen for DEVICE_EXPIRY and announces each removal.
 */
#include "discovery/device_table.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "core/log.h"
#include "discovery/source_quota.h"
#include "discovery/unicode_lower.h"

namespace vobrent::discovery {

shell::Json to_json(const Device& d) {
  shell::Json j = shell::Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["ip"] = d.ip;
  j["allIps"] = d.all_ips;
  j["httpPort"] = d.http_port;
  j["version"] = d.version;
  j["source"] = d.source;
  j["lastSeenMs"] = d.last_seen_ms;
  return j;
}

namespace {

// Adds the report's addresses to all_ips. An address already there only counts as seen again; a
// new one joins the end, in place of the one seen least recently when the list is full.
void merge_addresses(DeviceEntry& e, std::vector<std::string>& addresses) {
  // The report counter acts as a per-entry clock; ip_seen runs index for index beside all_ips and
  // holds the report number at which each address was last seen.
  const std::uint64_t report = ++e.reports;
  for (auto& ip : addresses) {
    auto it = std::find(e.all_ips.begin(), e.all_ips.end(), ip);
    if (it != e.all_ips.end()) {
      e.ip_seen[static_cast<size_t>(it - e.all_ips.begin())] = report;
      continue;
    }
    if (e.all_ips.size() >= DEVICE_ADDRESSES_MAX) {
      // On a full list with ip_seen {3, 5, 4}, index 0 is dropped from both vectors, which keeps
      // them aligned. Ties drop the earliest in the list.
      const auto oldest = std::min_element(e.ip_seen.begin(), e.ip_seen.end());
      const auto at = oldest - e.ip_seen.begin();
      e.all_ips.erase(e.all_ips.begin() + at);
      e.ip_seen.erase(oldest);
    }
    e.all_ips.push_back(std::move(ip));
    e.ip_seen.push_back(report);
  }
}

// Whether the WARN for this kind of refusal is due now; notes it as logged.
bool refusal_warning_due(DiscoveryState& state, Admission::Verdict refusal,
                         std::chrono::steady_clock::time_point now) {
  // Each refusal kind keeps its own timestamp, so a warning of one kind never silences the other.
  // The first refusal of a kind always warns.
  auto& last =
      refusal == Admission::Verdict::TableFull ? state.table_full_warned : state.source_full_warned;
  if (last && now - *last < TABLE_FULL_WARNING_INTERVAL) return false;
  last = now;
  return true;
}

void warn_refused(Admission::Verdict refusal, std::string_view source) {
  if (refusal == Admission::Verdict::TableFull) {
    log::warn(log::DISCOVERY, "设备表已满（上限 {} 台），暂不记录新设备，直到有设备超时离开",
              DEVICE_TABLE_MAX);
  } else {
    log::warn(log::DISCOVERY, "地址 {} 已有 {} 台设备，暂不记录来自它的更多设备", source,
              DEVICES_PER_SOURCE_MAX);
  }
}

bool names_address(const PeerReport& r, std::string_view address) {
  return r.ip == address ||
         std::find(r.all_ips.begin(), r.all_ips.end(), address) != r.all_ips.end();
}

// The address that a sighting counts for (Sighting::from), with the report aimed at it.
std::string sighting_source(const DeviceEntry* e, PeerReport& report, const Sighting& sighting,
                            std::chrono::steady_clock::time_point now) {
  // A sighting with a sender address counts for that address. Unless it is a mere Claim, the
  // observed address also replaces the addresses the report gives for itself.
  if (!sighting.from.empty()) {
    if (sighting.proof != Proof::Claim) {
      report.ip = std::string(sighting.from);
      report.all_ips = {report.ip};
    }
    return std::string(sighting.from);
  }
  // Without a sender address, a peer that stands on a proof keeps counting where it was proven,
  // with its stored primary ip, as long as the report still names that address.
  if (e != nullptr && e->standing(now) != Proof::Claim && names_address(report, e->seen_from)) {
    report.ip = e->ip;
    return e->seen_from;
  }
  return report.ip;
}

void start_entry(DeviceEntry& e, PeerReport& report, std::string source, Proof proof,
                 std::chrono::steady_clock::time_point now) {
  e.seen_from = std::move(source);
  e.proof = proof;
  e.proved_at = now;
  e.name = std::move(report.name);
  e.ip = std::move(report.ip);
  e.all_ips = std::move(report.all_ips);  // a new entry keeps its list as given, duplicates too
  e.version = std::move(report.version);
  e.last_seen = now;
  e.source = report.source;
  e.http_port = report.http_port;
  e.reports = 1;
  // Every starting address is marked as seen at report 1.
  e.ip_seen.assign(e.all_ips.size(), e.reports);
}

// Stores an admitted sighting of a known peer; true when a visible value changed.
bool refresh_entry(DeviceEntry& e, PeerReport& report, std::string source, const Sighting& sighting,
                   std::chrono::steady_clock::time_point now) {
  const bool same_source = e.seen_from == source;
  // The standing is read before any field changes, because the branches below depend on the old
  // proof.
  const Proof standing = e.standing(now);
  // all_ips is not part of this comparison, so a report that only adds addresses returns false.
  const bool changed = e.name != report.name || e.ip != report.ip ||
                       e.http_port != report.http_port || e.version != report.version ||
                       e.source != report.source;
  e.name = std::move(report.name);
  e.ip = std::move(report.ip);
  e.http_port = report.http_port;
  e.version = std::move(report.version);
  e.source = report.source;
  e.seen_from = std::move(source);
  if (!same_source && standing != Proof::Claim) {
    // A stronger proof takes the peer from where a weaker one held it: what was listed there
    // came from the other side.
    e.all_ips.clear();
    e.ip_seen.clear();
  }
  merge_addresses(e, report.all_ips);
  e.last_seen = now;
  // Moving to another source takes this sighting's proof, even if it is weaker; at the same
  // source, std::max below never lowers it.
  if (!same_source) e.proof = sighting.proof;  // it stands where it went, on what took it there
  if (sighting.proof != Proof::Claim) {
    e.proof = std::max(e.proof, sighting.proof);
    e.proved_at = now;
  } else if (same_source && !sighting.from.empty() && standing != Proof::Claim) {
    e.proved_at = now;  // a datagram from where it stands proven, naming its fixed address
  }
  return changed;
}

// Notes a heartbeat whose id has not answered /ping at the address it came from (under the table
// lock).
void want_proof(DiscoveryState& state, const std::string& address, PeerReport report) {
  // At most PROOFS_WANTED_MAX addresses are tracked; a report for a new address beyond that is
  // dropped.
  auto it = state.proofs_wanted.find(address);
  if (it == state.proofs_wanted.end()) {
    if (state.proofs_wanted.size() >= PROOFS_WANTED_MAX) return;
    it = state.proofs_wanted.emplace(address, std::vector<PeerReport>{}).first;
  }
  auto& wanted = it->second;
  // Each id keeps only its latest report, and when the per-address list is full the oldest entry
  // goes first.
  std::erase_if(wanted, [&](const PeerReport& r) { return r.id == report.id; });
  if (wanted.size() >= DEVICES_PER_SOURCE_MAX) wanted.erase(wanted.begin());
  wanted.push_back(std::move(report));
}

}  // namespace

bool proven_at(const DiscoveryState& state, const std::string& id, const std::string& address) {
  const auto it = state.devices.find(id);
  return it != state.devices.end() && it->second.seen_from == address &&
         it->second.proof == Proof::Answer;
}

bool upsert_device(DiscoveryState& state, PeerReport report, Sighting sighting) {
  const auto now = state.clocks.monotonic();
  // The address list is cut before anything else, so later merges never see more than
  // DEVICE_ADDRESSES_MAX from one report.
  if (report.all_ips.size() > DEVICE_ADDRESSES_MAX) report.all_ips.resize(DEVICE_ADDRESSES_MAX);
  Admission admission;
  std::string source;
  bool warn = false;
  bool changed = false;
  {
    std::lock_guard lock(state.devices_mutex);
    auto it = state.devices.find(report.id);
    // sighting_source may rewrite report.ip and all_ips, so the copy kept for proof_wanted carries
    // the rewritten addresses.
    source =
        sighting_source(it != state.devices.end() ? &it->second : nullptr, report, sighting, now);
    std::optional<PeerReport> proof_wanted;
    if (sighting.wants_proof) proof_wanted = report;
    // Held back here, before admission, so nothing is stored and nothing changes.
    if (sighting.only_where_proven && !proven_at(state, report.id, source)) {
      if (proof_wanted) want_proof(state, source, std::move(*proof_wanted));
      return false;
    }
    admission = admit_sighting(
        state.devices, report.id,
        {source, report.ip, report.http_port, sighting.proof, !sighting.from.empty()}, now,
        DEVICE_TABLE_MAX);
    if (admission.verdict != Admission::Verdict::Store) {
      // A Held verdict is never warned about; only the two refusal kinds are, and each at most
      // once per interval.
      warn = admission.verdict != Admission::Verdict::Held &&
             refusal_warning_due(state, admission.verdict, now);
    } else {
      if (admission.evict) state.devices.erase(*admission.evict);
      // The lookup is repeated because the earlier iterator may point at the evicted entry.
      it = state.devices.find(report.id);
      if (it == state.devices.end()) {
        std::string id = report.id;
        start_entry(state.devices[std::move(id)], report, source, sighting.proof, now);
        changed = true;
      } else {
        changed = refresh_entry(it->second, report, source, sighting, now);
      }
    }
    // Proof is still wanted after storing unless the entry now stands answered at this source.
    if (proof_wanted && !proven_at(state, proof_wanted->id, source)) {
      want_proof(state, source, std::move(*proof_wanted));
    }
  }
  // Logged after the lock is released, so logging never holds up other sightings.
  if (warn) warn_refused(admission.verdict, source);
  return changed;
}

namespace {

std::uint64_t wall_ms(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A time before the epoch clamps to 0.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since,
                         std::chrono::steady_clock::time_point now) {
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

}  // namespace

Device device_from_entry(const DiscoveryState& state, const std::string& id,
                         const DeviceEntry& entry) {
  const std::uint64_t now_ms = wall_ms(state.clocks.wall());
  // lastSeenMs is wall time now minus the monotonic age: with now_ms 1000000 and age_ms 2500 it
  // gives 997500. A jump of the wall clock shifts it.
  const std::uint64_t age_ms = elapsed_ms(entry.last_seen, state.clocks.monotonic());
  return Device{id,
                entry.name,
                entry.ip,
                entry.all_ips,
                entry.http_port,
                entry.version,
                std::string(entry.source),
                now_ms > age_ms ? now_ms - age_ms : 0};
}

// The lock is held while every Device is built. stable_sort keeps equal names in the table's
// iteration order.
std::vector<Device> snapshot_devices(DiscoveryState& state) {
  std::lock_guard lock(state.devices_mutex);
  // Sort keys are computed once per device rather than once per comparison.
  std::vector<std::pair<std::string, Device>> keyed;
  keyed.reserve(state.devices.size());
  for (const auto& [id, entry] : state.devices) {
    Device d = device_from_entry(state, id, entry);
    std::string key = to_lower_unicode(d.name);
    keyed.emplace_back(std::move(key), std::move(d));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Device> out;
  out.reserve(keyed.size());
  for (auto& k : keyed)
    out.push_back(std::move(k.second));
  return out;
}

shell::Json device_list_json(const std::vector<Device>& devices) {
  shell::Json list = shell::Json::array();
  for (const auto& d : devices)
    list.push_back(to_json(d));
  return list;
}

void emit_devices_changed(shell::EventSink& sink, DiscoveryState& state) {
  // sink and state are captured by reference, and the send may run later from the coalescer's
  // timer, so both must outlive any pending send.
  state.devices_changed.request(sink.runtime(), [&sink, &state] {
    (void)sink.emit(DEVICES_CHANGED_EVENT, device_list_json(snapshot_devices(state)));
  });
}

size_t remove_expired_devices(DiscoveryState& state) {
  const auto now = state.clocks.monotonic();
  std::lock_guard lock(state.devices_mutex);
  return std::erase_if(state.devices, [&](const auto& item) {
    // An entry whose last_seen lies after now counts as age zero and is kept.
    const auto age = now > item.second.last_seen ? now - item.second.last_seen
                                                 : std::chrono::steady_clock::duration::zero();
    return age > DEVICE_EXPIRY;
  });
}

bool run_janitor_pass(shell::EventSink& sink, DiscoveryState& state) {
  // An event goes out only when at least one entry was removed.
  if (remove_expired_devices(state) == 0) return false;
  emit_devices_changed(sink, state);
  return true;
}

void run_device_janitor(shell::EventSink& sink, std::shared_ptr<DiscoveryState> state) {
  // The loop never ends; the shared_ptr keeps the state alive for this thread. The first pass
  // comes one JANITOR_TICK after start.
  for (;;) {
    std::this_thread::sleep_for(JANITOR_TICK);
    run_janitor_pass(sink, *state);
  }
}

}  // namespace vobrent::discovery
