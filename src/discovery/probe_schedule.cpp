/*
 * Decides which /ping probes go out and what their answers prove. One mutex guards three maps:
 * followed services by mDNS instance name, heartbeats waiting for proof by source address, and
 * probe history by address and port. due pulls in the table's new proofs wanted, forgets stale
 * entries, collects endpoints that are due on local subnets, ranks them and marks up to
 * PROBES_IN_FLIGHT_MAX as asking. answered must follow each probe that due returned; it clears
 * that mark, updates failures and rotation, and returns the report to store, if any.
 */
#include "discovery/probe_schedule.h"

#include <algorithm>

#include "discovery/addresses.h"
#include "discovery/source_quota.h"

namespace vobrent::discovery {

namespace {

using Clock = std::chrono::steady_clock;

// An address and port that nobody asks is forgotten after this long: longer than any pause.
constexpr auto ENDPOINT_MEMORY = 4 * RETRY_MAX;

// The preferred address first, then the others in their order.
std::vector<std::string> probe_addresses(const PeerReport& r) {
  // The preferred ip stays first even when all_ips repeats it; duplicates are dropped so each
  // address holds one slot in the next_address rotation.
  std::vector<std::string> out{r.ip};
  for (const auto& a : r.all_ips) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

bool names_endpoint(const PeerReport& r, const std::string& address, std::uint16_t port) {
  // A report names an endpoint only when the HTTP port matches and the address is its ip or one of
  // its all_ips.
  return r.http_port == port && (r.ip == address || std::find(r.all_ips.begin(), r.all_ips.end(),
                                                              address) != r.all_ips.end());
}

std::string endpoint_key(const std::string& address, std::uint16_t port) {
  return address + ":" + std::to_string(port);
}

// Missing from the table, or its latest sighting, over either channel, is PROBE_AGE old.
bool needs_sign_of_life(const DeviceEntry* entry, Clock::time_point now) {
  // The comparison is >=, so a sighting exactly PROBE_AGE old is already due.
  return entry == nullptr || now - entry->last_seen >= PROBE_AGE;
}

const DeviceEntry* find_entry(const DiscoveryState& state, const std::string& id) {
  const auto it = state.devices.find(id);
  return it != state.devices.end() ? &it->second : nullptr;
}

// The pause before the next probe after `failures` failed ones in a row, at `now`, of an address
// and port that last answered at `last_answered`.
Clock::duration retry_interval(unsigned failures,
                               const std::optional<Clock::time_point>& last_answered,
                               Clock::time_point now) {
  Clock::duration cap = RETRY_MAX;
  if (last_answered) {
    // Example: a last answer 200 s ago gives a 20 s cap; 30 s ago gives 3 s, raised to
    // PROBE_INTERVAL; 3600 s ago gives 360 s, cut to RETRY_MAX.
    cap = std::clamp<Clock::duration>((now - *last_answered) / ANSWERED_RETRY_SHARE, PROBE_INTERVAL,
                                      RETRY_MAX);
  }
  Clock::duration pause = PROBE_INTERVAL;
  // Doubling stops once the pause reaches the cap, so a large failure count cannot overflow it.
  // Example: 3 failures under a 20 s cap go 4, 8, 16, 32 s, and 20 s is returned; an endpoint that
  // never answered reaches 64 s after 4 failures.
  for (unsigned i = 0; i < failures && pause < cap; ++i)
    pause *= 2;
  return std::min(pause, cap);
}

}  // namespace

// A probe that could go out now, and how urgent it is.
struct ProbeSchedule::Choice {
  int rank = 0;             // 0: its address answered before; 1: never asked; 2: the others
  Clock::duration order{};  // within a rank, the smaller goes first
  std::string endpoint;
  ProbeTarget target;
};

void ProbeSchedule::on_report(const PeerReport& report, const std::string& instance,
                              Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = services_.find(instance);
  if (it == services_.end()) {
    // At the cap, the victim is the service whose peer never answered and whose last_sign is
    // oldest.
    if (services_.size() >= SERVICES_FOLLOWED_MAX) {
      // Records whose peers never answered make room for a new one, never the other way round.
      auto oldest = services_.end();
      for (auto s = services_.begin(); s != services_.end(); ++s) {
        if (s->second.answered) continue;
        if (oldest == services_.end() || s->second.last_sign < oldest->second.last_sign) oldest = s;
      }
      // Every followed service has answered, so the new instance is not followed at all.
      if (oldest == services_.end()) return;
      services_.erase(oldest);
    }
    it = services_.emplace(instance, Service{}).first;
  }
  Service& s = it->second;
  // A changed address list restarts the rotation at the preferred address, because next_address
  // indexed the old list.
  if (s.report.ip != report.ip || s.report.all_ips != report.all_ips) s.next_address = 0;
  // A different id under the same instance name has proven nothing yet, so it can again be evicted
  // or given up on.
  if (s.report.id != report.id) s.answered = false;
  s.report = report;
  // reported picks the latest service in answered, while last_sign, also moved by good answers,
  // drives giving up.
  s.reported = now;
  s.last_sign = now;
}

void ProbeSchedule::on_removed(std::string_view instance) {
  std::lock_guard lock(mutex_);
  std::erase_if(services_, [&](const auto& item) { return item.first == instance; });
}

void ProbeSchedule::forget_stale(DiscoveryState& state, Clock::time_point now,
                                 std::vector<std::string>& services_due) {
  for (auto it = services_.begin(); it != services_.end();) {
    const Service& s = it->second;
    const DeviceEntry* e = find_entry(state, s.report.id);
    // A service is dropped only when its peer never answered, the table has no entry for its id,
    // and no report or answer came within PROBE_GIVE_UP.
    if (!s.answered && e == nullptr && now - s.last_sign > PROBE_GIVE_UP) {
      it = services_.erase(it);
      continue;
    }
    // Due means an HTTP port, no probe within PROBE_INTERVAL, and a missing or PROBE_AGE-old table
    // entry; which address is asked is chosen later in due.
    if (s.report.http_port != 0 && (!s.last_asked || now - *s.last_asked >= PROBE_INTERVAL) &&
        needs_sign_of_life(e, now)) {
      services_due.push_back(it->first);
    }
    ++it;
  }
  for (auto it = proofs_.begin(); it != proofs_.end();) {
    std::erase_if(it->second, [&](const ProofWanted& p) {
      // A heartbeat stops waiting once proven_at holds for its id at this address, or once it was
      // last heard DEVICE_EXPIRY ago.
      return proven_at(state, p.report.id, it->first) || now - p.last_seen > DEVICE_EXPIRY;
    });
    // Addresses left with no waiting heartbeat are removed, so proofs_ never keeps an empty list.
    it = it->second.empty() ? proofs_.erase(it) : std::next(it);
  }
}

void ProbeSchedule::take_proofs_wanted(
    std::unordered_map<std::string, std::vector<PeerReport>> wanted, Clock::time_point now) {
  for (auto& [address, reports] : wanted) {
    auto it = proofs_.find(address);
    if (it == proofs_.end()) {
      // A new address can only replace one where every waiting heartbeat's endpoint is remembered
      // with failures, the one whose newest heartbeat is oldest; if none qualifies, the new
      // address's heartbeats are discarded with the local map.
      if (proofs_.size() >= PROOFS_WANTED_MAX) {
        // Room comes from an address whose every probe has failed, the one heard longest ago.
        auto worst = proofs_.end();
        Clock::time_point worst_seen = Clock::time_point::max();
        for (auto p = proofs_.begin(); p != proofs_.end(); ++p) {
          Clock::time_point seen = Clock::time_point::min();
          bool failed = true;
          for (const auto& w : p->second) {
            const auto ep = endpoints_.find(endpoint_key(p->first, w.report.http_port));
            // An endpoint never asked has no entry and counts as not failed, so an address holding
            // such a heartbeat is never evicted.
            failed = failed && ep != endpoints_.end() && ep->second.failures > 0;
            seen = std::max(seen, w.last_seen);
          }
          if (failed && seen < worst_seen) {
            worst = p;
            worst_seen = seen;
          }
        }
        if (worst == proofs_.end()) continue;
        proofs_.erase(worst);
      }
      it = proofs_.emplace(address, std::vector<ProofWanted>{}).first;
    }
    auto& list = it->second;
    for (auto& r : reports) {
      // Every heartbeat heard here can grant its endpoint an early ask, even one already waiting
      // in the list.
      note_heard_back(endpoint_key(address, r.http_port));
      auto known = std::find_if(list.begin(), list.end(),
                                [&](const ProofWanted& p) { return p.report.id == r.id; });
      if (known != list.end()) {
        known->report = std::move(r);
        known->last_seen = now;
        continue;
      }
      // At DEVICES_PER_SOURCE_MAX ids for one address, the earliest one still listed makes room
      // for the new id.
      if (list.size() >= DEVICES_PER_SOURCE_MAX) list.erase(list.begin());
      // first_seen orders never-asked probes in due; last_seen decides when the wait expires.
      list.push_back({std::move(r), now, now});
    }
  }
}

void ProbeSchedule::note_heard_back(const std::string& key) {
  const auto it = endpoints_.find(key);
  if (it == endpoints_.end()) return;
  Endpoint& ep = it->second;
  // Only where a peer answered before: forged sources that never did keep their pauses, and a
  // host that answered and fell silent gets one early ask per answer, however often it sends.
  if (ep.last_answered && ep.failures > 0 && !ep.back_used) ep.heard_back = true;
}

bool ProbeSchedule::endpoint_due(const std::string& key, Clock::time_point now) const {
  const auto it = endpoints_.find(key);
  // An endpoint never asked, or already forgotten, is due at once.
  if (it == endpoints_.end()) return true;
  const Endpoint& ep = it->second;
  if (ep.asking) return false;
  if (!ep.last_asked) return true;
  // heard_back shortens the pause to one probe period, whatever the failure count.
  const Clock::duration pause =
      ep.heard_back ? PROBE_INTERVAL : retry_interval(ep.failures, ep.last_answered, now);
  return now - *ep.last_asked >= pause;
}

void ProbeSchedule::forget_old_endpoints(Clock::time_point now) {
  std::erase_if(endpoints_, [&](const auto& item) {
    const Endpoint& ep = item.second;
    // Entries with a probe out are kept whatever their age, because answered still updates them.
    return !ep.asking && (!ep.last_asked || now - *ep.last_asked > ENDPOINT_MEMORY);
  });
  if (endpoints_.size() <= ENDPOINTS_REMEMBERED_MAX) return;
  std::vector<std::pair<Clock::time_point, std::string>> idle;
  for (const auto& [key, ep] : endpoints_) {
    // Every idle entry left here has a last_asked, because the pass above removed those without
    // one.
    if (!ep.asking) idle.emplace_back(*ep.last_asked, key);
  }
  // Pairs sort by time first, so the idle endpoints asked longest ago go first; entries still
  // asking are never erased, so the map can stay above the cap.
  std::sort(idle.begin(), idle.end());
  for (size_t i = 0; i < idle.size() && endpoints_.size() > ENDPOINTS_REMEMBERED_MAX; ++i)
    endpoints_.erase(idle[i].second);
}

std::vector<ProbeTarget> ProbeSchedule::due(DiscoveryState& state, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> services_due;
  std::unordered_map<std::string, std::vector<PeerReport>> wanted;
  {
    // The table lock is taken inside this object's lock, the order the class requires; the swap
    // leaves the table an empty map for new heartbeats.
    std::lock_guard table(state.devices_mutex);
    wanted.swap(state.proofs_wanted);
    forget_stale(state, now, services_due);
  }
  take_proofs_wanted(std::move(wanted), now);
  forget_old_endpoints(now);
  // The interfaces are asked for without holding up the channels.
  const auto local = state.local_interfaces();

  std::vector<Choice> choices;
  auto consider = [&](ProbeTarget target, Clock::time_point first_seen) {
    std::string key = endpoint_key(target.address, target.port);
    if (!endpoint_due(key, now)) return;
    const auto ep = endpoints_.find(key);
    Choice c;
    // Rank 0 and rank 2 order by when last asked, oldest first; rank 1 negates first_seen so the
    // newest sighting sorts first.
    if (ep != endpoints_.end() && ep->second.last_answered) {
      c.rank = 0;
      c.order = ep->second.last_asked->time_since_epoch();
    } else if (ep == endpoints_.end() || !ep->second.last_asked) {
      c.rank = 1;
      c.order = -first_seen.time_since_epoch();  // the newest first
    } else {
      c.rank = 2;
      c.order = ep->second.last_asked->time_since_epoch();
    }
    c.endpoint = std::move(key);
    c.target = std::move(target);
    choices.push_back(std::move(c));
  };
  for (const auto& instance : services_due) {
    const Service& s = services_.at(instance);
    std::vector<std::string> addresses = probe_addresses(s.report);
    // Off-subnet addresses go before indexing, so next_address rotates among the remaining ones.
    std::erase_if(addresses, [&](const std::string& a) { return !on_local_subnet(a, *local); });
    if (addresses.empty()) continue;
    // Example: with 3 usable addresses and next_address 4, index 1 is asked.
    consider(
        {s.report.id, addresses[s.next_address % addresses.size()], s.report.http_port, instance},
        s.reported);
  }
  for (const auto& [address, list] : proofs_) {
    if (!on_local_subnet(address, *local)) continue;
    for (const auto& p : list)
      consider({p.report.id, address, p.report.http_port, {}}, p.first_seen);
  }
  std::sort(choices.begin(), choices.end(), [](const Choice& a, const Choice& b) {
    return std::tie(a.rank, a.order) < std::tie(b.rank, b.order);
  });

  // Probes still out from earlier rounds count against PROBES_IN_FLIGHT_MAX.
  size_t asking = static_cast<size_t>(std::count_if(
      endpoints_.begin(), endpoints_.end(), [](const auto& item) { return item.second.asking; }));
  std::vector<ProbeTarget> out;
  for (auto& c : choices) {
    if (asking >= PROBES_IN_FLIGHT_MAX) break;
    // operator[] creates the entry for an endpoint never asked before.
    Endpoint& ep = endpoints_[c.endpoint];
    // Asked already this round for another peer: its answer may count for this one too.
    if (ep.asking) continue;
    ep.asking = true;
    ep.last_asked = now;
    // The early ask that heard_back granted is spent here, and back_used blocks another until a
    // good answer.
    if (ep.heard_back) {
      ep.heard_back = false;
      ep.back_used = true;
    }
    ++asking;
    // Setting last_asked keeps the service from being due again within PROBE_INTERVAL, whatever
    // address it used.
    if (auto s = services_.find(c.target.instance); s != services_.end())
      s->second.last_asked = now;
    out.push_back(std::move(c.target));
  }
  return out;
}

std::optional<PeerReport> ProbeSchedule::answered(DiscoveryState& state, const ProbeTarget& probe,
                                                  const std::optional<std::string>& answer_id,
                                                  Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // operator[] recreates an entry forgotten meanwhile, and last_asked is then filled so later
  // rounds can read it.
  Endpoint& ep = endpoints_[endpoint_key(probe.address, probe.port)];
  ep.asking = false;
  if (!ep.last_asked) ep.last_asked = now;
  if (answer_id) {
    ep.failures = 0;
    ep.last_answered = now;
    ep.back_used = false;
  } else {
    ++ep.failures;
  }
  if (auto asked = services_.find(probe.instance);
      asked != services_.end() && answer_id != asked->second.report.id) {
    ++asked->second.next_address;
  }
  if (!answer_id) return std::nullopt;

  // The services of the answering peer that name this address and port: it runs there.
  Service* latest = nullptr;
  for (auto& [instance, s] : services_) {
    // Every service of the answering id that names this endpoint is marked answered; the most
    // recently reported one supplies the report.
    if (s.report.id != *answer_id || !names_endpoint(s.report, probe.address, probe.port)) continue;
    s.answered = true;
    if (latest == nullptr || s.reported > latest->reported) latest = &s;
  }
  // The heartbeats that wanted a proof at this address and port have one now, or never will:
  // another device answers there.
  std::optional<PeerReport> proof;
  if (auto it = proofs_.find(probe.address); it != proofs_.end()) {
    std::erase_if(it->second, [&](ProofWanted& p) {
      if (p.report.http_port != probe.port) return false;
      // All heartbeats waiting at this address and port stop waiting, whichever id answered; only
      // the one with the answering id becomes the proof.
      if (p.report.id == *answer_id) proof = std::move(p.report);
      return true;
    });
    if (it->second.empty()) proofs_.erase(it);
  }
  // A proven heartbeat takes precedence over a service report, and it refreshes the service's
  // last_sign without checking the table.
  if (proof) {
    if (latest != nullptr) latest->last_sign = now;
    return proof;
  }
  if (latest == nullptr) return std::nullopt;
  {
    std::lock_guard table(state.devices_mutex);
    // A peer sighted within PROBE_AGE, for example by a heartbeat that arrived meanwhile, gets
    // nothing stored.
    if (!needs_sign_of_life(find_entry(state, *answer_id), now)) return std::nullopt;
  }
  latest->last_sign = now;
  return latest->report;
}

size_t ProbeSchedule::services() const {
  std::lock_guard lock(mutex_);
  return services_.size();
}

size_t ProbeSchedule::proofs_wanted() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  // The total counts heartbeats across all addresses, not the addresses themselves.
  for (const auto& [address, list] : proofs_)
    n += list.size();
  return n;
}

}  // namespace vobrent::discovery
