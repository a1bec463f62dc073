// The receiver's shared record: the uploads being handled (the duplicate guard and the bound on
// offers per address) and the channels through which the user's answer reaches the waiting upload
// handler. An offer is known by the source address of its connection and the sender's id: the id
// travels in every heartbeat, so any host on the LAN can present it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vobrent::transport {

inline constexpr std::string_view NO_PENDING_TRANSFER = "没有待确认的传输";
inline constexpr std::string_view SEVERAL_PENDING_TRANSFERS =
    "有多个来自不同地址的传输使用此设备 ID 等待确认，请指明地址";

// Offers from one source address that may wait for the user at once; more are refused.
inline constexpr std::size_t MAX_WAITING_OFFERS_PER_ADDRESS = 8;
// Offers from all addresses together that may wait for the user at once (fewer where the server
// has few connections): each holds a connection, and /ping, /status and accepted transfers must
// always find one. A host may hold many addresses, so the bound does not refuse newcomers: an
// address that holds fewer than the biggest holder takes the place of that holder's oldest.
inline constexpr std::size_t MAX_WAITING_OFFERS = 64;

struct OfferKey {
  std::string ip;  // the source address of the upload's connection
  std::string mid;
  auto operator<=>(const OfferKey&) const = default;
};

class Decision;

struct PendingIncoming {
  std::string mid;
  std::string name;  // sanitised
  std::filesystem::path partial_path;
  std::filesystem::path save_dir;
  std::uint64_t size = 0;  // announced
  std::string ip;
  // False when another offer was writing the partial file that /status names, or it is kept for
  // another address's resume (set so before registration): this one writes a file of its own that
  // no later upload resumes.
  bool resumable = true;
  // The handler's end of the offer's channel: an offer whose channel still waits counts against
  // the bounds.
  std::shared_ptr<Decision> decision;
  std::uint64_t order = 0;  // of registration: the oldest waiting offer makes room first
};

// One-shot channel carrying one boolean (true = accept) from the decision command to the handler.
// The handler's end is the shared Decision; the sending end closes the channel when it is dropped
// without a value.
class Decision {
 public:
  // What the waiting handler sees. Displaced: the offer made way for another one (see
  // MAX_WAITING_OFFERS) and ends without the user's answer. NoRoom: it made way for another on
  // the disk (see disk_reserve.h) and ends as finding the disk full.
  enum class State { Waiting, Accepted, Refused, Closed, Displaced, NoRoom };
  State state() const;
  // Called (from any thread, once) when the state leaves Waiting; set by the handler before its
  // offer is registered.
  void on_change(std::function<void()> wake);
  void displace() { settle(State::Displaced); }
  void make_way() { settle(State::NoRoom); }

 private:
  friend class DecisionSender;
  void settle(State s);

  mutable std::mutex mu_;
  State state_ = State::Waiting;
  std::function<void()> wake_;
};

class DecisionSender {
 public:
  explicit DecisionSender(std::shared_ptr<Decision> d) : d_(std::move(d)) {}
  DecisionSender(DecisionSender&&) noexcept = default;
  DecisionSender& operator=(DecisionSender&& o) noexcept;
  DecisionSender(const DecisionSender&) = delete;
  DecisionSender& operator=(const DecisionSender&) = delete;
  ~DecisionSender();  // closes the channel when nothing was sent

  // Delivers the answer; a handler that stopped waiting takes it without effect.
  void send(bool accept) &&;
  bool belongs_to(const std::shared_ptr<Decision>& d) const { return d_ == d; }

 private:
  std::shared_ptr<Decision> d_;
};

struct IncomingState {
  // Called on the server's threads after each offer has gone to the page, with the offer's
  // channel: it leaves Waiting once the user has answered or the offer has ended. Set by start-up
  // before the server starts, and read only after that.
  std::function<void(const std::shared_ptr<const Decision>&)> on_offer;
  std::mutex pending_mutex;
  std::map<OfferKey, PendingIncoming> pending;
  std::uint64_t registrations = 0;  // under pending_mutex
  std::mutex decisions_mutex;
  std::map<OfferKey, DecisionSender> decisions;
};

enum class Admission {
  Registered,
  Duplicate,  // an upload from this address under this id is being handled
  // This address has MAX_WAITING_OFFERS_PER_ADDRESS offers waiting for the user, or is among those
  // that hold the most while all addresses together hold `max_waiting`.
  TooMany,
  // All addresses together hold `max_waiting`, and this one holds one fewer than the most.
  Busy,
};

// Registers an upload under (ip, mid) unless one is there already or its address has its share
// of waiting offers: the tests and the insertion happen under one hold of the lock. When all
// addresses together hold `max_waiting` offers waiting, an address that holds none, or at least
// two fewer than the biggest holder, takes the place of the oldest waiting offer of the biggest
// holders, which is displaced (its handler sees Decision::State::Displaced, and the decision
// command finds it no more). When another upload registered the same partial file, `entry` gets a
// free name of its own and `resumable` false, and so does an `entry` registered with `resumable`
// false. `displaced`, when given, receives the record of the
// offer that made way.
Admission register_pending(IncomingState& state, PendingIncoming& entry,
                           std::size_t max_waiting = MAX_WAITING_OFFERS,
                           std::optional<PendingIncoming>* displaced = nullptr);
void remove_pending(IncomingState& state, const OfferKey& key);
// True when an upload being handled writes `path`. Call with the pending lock held.
bool partial_in_use(const IncomingState& state, const std::filesystem::path& path);
// True when an upload from another address than `ip` writes `path`.
bool written_from_elsewhere(IncomingState& state, const std::filesystem::path& path,
                            const std::string& ip);

// Stores the sending end of `d` under key (replacing, and so closing, an older one).
void open_decision(IncomingState& state, const OfferKey& key, std::shared_ptr<Decision> d);
// Removes key's entry when it is still the given channel's (which closes the channel).
void close_decision(IncomingState& state, const OfferKey& key,
                    const std::shared_ptr<Decision>& mine);

// The decision command's body: takes the entry of (ip, mid) and sends `accept` through it. Without
// an address it answers the one upload that waits under mid, and nothing when several do (from
// several addresses). "没有待确认的传输" when none waits.
Status deliver_decision(IncomingState& state, const std::string& mid, bool accept,
                        const std::optional<std::string>& ip = std::nullopt);

}  // namespace vobrent::transport
