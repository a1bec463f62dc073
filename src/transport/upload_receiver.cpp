#include "transport/upload_receiver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "core/text.h"
#include "history/history.h"
#include "transport/async_util.h"
#include "transport/body_receiver.h"
#include "transport/names.h"
#include "transport/partial_owner.h"
#include "transport/placement.h"

namespace vobrent::transport {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Step = std::optional<Reply>;  // a reply ends the upload; none goes on to the next step

Reply failure(unsigned status, const std::string& reason) {
  nlohmann::json body;
  body["ok"] = false;
  body["reason"] = reason;
  return {status, std::move(body)};
}

Reply abandoned() {
  return {0, nlohmann::json(), true};
}

// A header value that the receiver checks against: present, not empty, visible ASCII or tabs.
bool usable_hash_header(const std::optional<std::string>& h) {
  if (!h || h->empty()) return false;
  return std::all_of(h->begin(), h->end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// The offer ended for another one: among those waiting for the user, or on the disk.
bool made_way(Decision::State s) {
  return s == Decision::State::Displaced || s == Decision::State::NoRoom;
}

// Wakes the handler when its offer's decision leaves Waiting: the user answered, or another
// offer took its place. Then the decision wait ends, and a body that is still being read is no
// longer read when the offer was displaced. It lives on the handler's thread; the decision, set
// on any thread, reaches it by posting there.
struct Wake {
  explicit Wake(asio::any_io_executor ex) : executor(ex), signal(std::make_shared<Signal>(ex)) {}
  asio::any_io_executor executor;
  std::shared_ptr<Signal> signal;
  RequestBody* receiving = nullptr;  // while the body is read

  // Weak: the channel may outlive the handler (and the server's runtime) in IncomingState.
  static void watch(const std::shared_ptr<Wake>& w, const std::shared_ptr<Decision>& d) {
    d->on_change([weak = std::weak_ptr<Wake>(w), dw = std::weak_ptr<Decision>(d)] {
      const auto self = weak.lock();
      if (!self) return;
      self->signal->raise();
      asio::post(self->executor, [weak, dw] {
        const auto me = weak.lock();
        const auto decision = dw.lock();
        if (me && decision && me->receiving && made_way(decision->state()))
          me->receiving->interrupt();
      });
    });
  }
};

// One upload as the handler's steps pass it on.
struct Upload {
  Upload(const UploadContext& c, RequestBody& b, const UploadQuery& q, std::string ip)
      : ctx(c),
        body(b),
        key{std::move(ip), q.mid},
        name(sanitize_file_name(q.name)),
        dir(resolve_save_dir()),
        size(q.size),
        resume(q.resume) {}

  const UploadContext& ctx;
  RequestBody& body;
  OfferKey key;
  std::string name;  // sanitised
  fs::path dir;
  fs::path partial;
  bool resumable = true;  // the partial file is the one /status names
  std::uint64_t size = 0;
  bool resume = false;
  std::shared_ptr<Decision> decision = std::make_shared<Decision>();
  std::shared_ptr<Wake> wake;
  // Its place in the disk's reckoning while its partial file holds unaccepted bytes: until the
  // upload ends.
  std::shared_ptr<DiskReserve::Holder> holder = ctx.reserve.join(decision);
  std::uint64_t offset = 0;
  std::uint64_t stored = 0;  // the partial file's length once the body has ended
  std::shared_ptr<RunningHash> running = std::make_shared<RunningHash>();
  std::optional<FileStamp> stamp;
  std::string hash;

  void forget() {
    remove_pending(ctx.state, key);
    close_decision(ctx.state, key, decision);
  }
};

void emit_ended(shell::App& app, const OfferKey& key, const std::string& name, const char* reason,
                const std::string& error = {}) {
  nlohmann::json p;
  p["ip"] = key.ip;
  p["mid"] = key.mid;
  p["name"] = name;
  p["reason"] = reason;
  if (!error.empty()) p["error"] = error;
  emit_sorted(app, INCOMING_ENDED_EVENT, p);
}

// Tells the page that an offer it was shown is over, when it ends neither with "incoming-done"
// nor by the user's refusal (the page closed that prompt itself, whatever ends the upload later),
// nor by making way for another offer (whose handler told the page at once).
void tell_ended(const Upload& u, const char* reason, const std::string& error = {}) {
  const Decision::State s = u.decision->state();
  if (s == Decision::State::Refused || s == Decision::State::Displaced) return;
  emit_ended(u.ctx.app, u.key, u.name, reason, error);
}

// A failure to store an offered file: the sender's answer, and the same text for the page.
Reply save_failed(const Upload& u, unsigned status, const std::string& reason) {
  tell_ended(u, "save-failed", reason);
  return failure(status, reason);
}

// The partial file and, for the one that /status names, the record of its owner.
asio::awaitable<void> delete_partial(const Upload& u) {
  auto job = [path = u.partial, owned = u.resumable] {
    std::error_code ec;
    fs::remove(path, ec);
    if (owned) forget_owner(path);
    return 0;
  };
  co_await run_blocking(u.ctx.file_pool, std::move(job));
}

// The names and the save folder (created when missing).
asio::awaitable<void> prepare(Upload& u) {
  std::error_code ec;
  if (!fs::is_directory(u.dir, ec)) {  // a metadata query spares the job in the usual case
    auto make_dir = [dir = u.dir] {
      std::error_code e;
      fs::create_directories(dir, e);
      return 0;
    };
    co_await run_blocking(u.ctx.file_pool, std::move(make_dir));
  }
  u.partial = partial_file_path(u.dir, u.key.mid, u.name);
  // A partial file kept for another address's resume is not this offer's to continue or end.
  u.resumable = !kept_for_another(u.partial, u.key.ip);
}

// The duplicate guard, the bounds on waiting offers, the decision channel and the offer to the
// page.
asio::awaitable<Admission> announce(Upload& u) {
  u.wake = std::make_shared<Wake>(co_await asio::this_coro::executor);
  Wake::watch(u.wake, u.decision);  // before the offer can be displaced
  PendingIncoming entry{u.key.mid, u.name,   u.partial,   u.dir,
                        u.size,    u.key.ip, u.resumable, u.decision};
  std::optional<PendingIncoming> made_way;
  const Admission admitted =
      register_pending(u.ctx.state, entry, u.ctx.max_waiting_offers, &made_way);
  if (admitted != Admission::Registered) co_return admitted;
  // The page drops the prompt that made way before it shows this one, so that it never shows
  // more offers than wait.
  if (made_way)
    emit_ended(u.ctx.app, OfferKey{made_way->ip, made_way->mid}, made_way->name, "displaced");
  u.partial = entry.partial_path;
  u.resumable = entry.resumable;
  open_decision(u.ctx.state, u.key, u.decision);
  nlohmann::json p;
  p["ip"] = u.key.ip;
  p["mid"] = u.key.mid;
  p["name"] = u.name;
  p["size"] = u.size;
  p["dir"] = lossy_utf8(u.dir.native());
  emit_sorted(u.ctx.app, INCOMING_TRANSFER_EVENT, p);
  if (u.ctx.state.on_offer) u.ctx.state.on_offer(u.decision);
  co_return admitted;
}

// The partial file's length as the body left it.
std::uint64_t stored_length(const Upload& u) {
  if (u.stamp) return static_cast<std::uint64_t>(u.stamp->size);
  std::error_code ec;
  const auto len = fs::file_size(u.partial, ec);
  return ec ? 0 : len;
}

// An offer whose file can no longer be whole: its sender went, stalled or ended the body early.
// Nothing is left to decide, so it ends at once, as a refusal would, and the sender may offer
// again. Its bytes stay for a resume only when the user had accepted them and a later upload
// can find them.
asio::awaitable<void> withdraw(Upload& u) {
  close_decision(u.ctx.state, u.key, u.decision);  // a late answer finds nothing
  const Decision::State answer = u.decision->state();
  const bool keep = answer == Decision::State::Accepted && u.resumable && u.stored < u.size;
  if (!keep) co_await delete_partial(u);
  remove_pending(u.ctx.state, u.key);
  tell_ended(u, "sender-gone");
}

bool displaced(const Upload& u) {
  return u.decision->state() == Decision::State::Displaced;
}

// Unaccepted bytes that found no room above the disk's reserve, or an offer that made way on the
// disk for another: it ends as the disk being full. The rest of its body is not read.
asio::awaitable<Reply> end_disk_full(Upload& u) {
  co_await delete_partial(u);
  u.forget();
  tell_ended(u, "disk-full");
  co_return failure(507, "disk-full");
}

bool no_room(const Upload& u) {
  return u.decision->state() == Decision::State::NoRoom;
}

// An offer that made way for another one while the user had not answered it: it ends as a
// refusal would, with an answer that blames no address of the sender's. The page has been told.
asio::awaitable<Reply> end_displaced(Upload& u) {
  co_await delete_partial(u);
  u.forget();
  co_return failure(503, "receiver-busy");
}

// The start point, the body into the partial file, and its closing. Only a file whose whole
// announced size arrived goes on to the decision.
asio::awaitable<Step> receive(Upload& u) {
  if (u.resume && u.resumable) {
    std::error_code ec;
    const auto len = fs::file_size(u.partial, ec);
    if (!ec && len > 0) u.offset = len;
  }
  u.wake->receiving = &u.body;
  std::optional<std::string> owner;
  if (u.resumable) owner = u.key.ip;
  const Received got = co_await receive_body(u.ctx, u.body, u.partial, u.running, u.holder,
                                             u.decision, std::move(owner), u.key, u.offset, u.size);
  u.wake->receiving = nullptr;
  u.stamp = got.stamp;
  if (!got.opened) {
    u.forget();
    co_return save_failed(u, 500, "create: " + got.opened.error());
  }
  if (displaced(u)) co_return co_await end_displaced(u);
  if (!got.written) {
    co_await delete_partial(u);
    u.forget();
    co_return save_failed(u, 500, "write: " + got.written.error());
  }
  if (got.disk_full || no_room(u)) co_return co_await end_disk_full(u);
  u.stored = stored_length(u);
  if (!got.stalled && u.stored == u.size) co_return std::nullopt;
  co_await withdraw(u);
  // A connection that broke off or stalled takes no answer.
  if (got.stalled || !u.body.finished()) co_return abandoned();
  Reply r = failure(400, "incomplete");
  r.body[RECEIVED_KEY] = u.stored;
  co_return r;
}

// Waits for the decision until `deadline`, watching the connection meanwhile: true when the
// peer hung up first.
asio::awaitable<bool> await_decision(Upload& u, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (u.decision->state() != Decision::State::Waiting) co_return false;
  const auto first = co_await (u.wake->signal->wait_until(deadline) || u.body.wait_hang_up());
  if (first.index() == 1 && std::get<1>(first)) co_return true;
  if (first.index() == 1) co_await u.wake->signal->wait_until(deadline);  // no longer watched
  co_return false;
}

// The user's answer, waited for from the end of the body. A sender that hangs up meanwhile ends
// its offer at once, as one whose body broke off: its prompt and its bytes go, and the
// connection it held is free for others.
asio::awaitable<Step> decide(Upload& u) {
  const auto deadline = Clock::now() + u.ctx.timings.decision_timeout;
  const bool hung_up = co_await await_decision(u, deadline);
  if (displaced(u)) co_return co_await end_displaced(u);
  if (no_room(u)) co_return co_await end_disk_full(u);
  if (hung_up && u.decision->state() == Decision::State::Waiting) {
    co_await withdraw(u);
    co_return abandoned();
  }
  const Decision::State verdict = u.decision->state();
  close_decision(u.ctx.state, u.key, u.decision);
  if (verdict == Decision::State::Accepted) co_return std::nullopt;
  co_await delete_partial(u);
  remove_pending(u.ctx.state, u.key);
  if (verdict == Decision::State::Waiting) tell_ended(u, "timeout");
  co_return failure(403, "rejected");
}

// The hash of the stored file and its check against the sender's. The hash taken while writing
// stands while the file is as the upload left it; otherwise the file is read again. Both happen
// in one job on the file pool.
asio::awaitable<Step> verify(Upload& u, const std::optional<std::string>& expected) {
  auto job = [path = u.partial, running = u.running, stamp = u.stamp] {
    return stored_file_hash(path, *running, stamp);
  };
  const Result<std::string> hashed = co_await run_blocking(u.ctx.file_pool, std::move(job));
  if (!hashed) {
    co_await delete_partial(u);
    remove_pending(u.ctx.state, u.key);
    co_return save_failed(u, 500, "hash: " + hashed.error());
  }
  u.hash = *hashed;
  if (!usable_hash_header(expected) || *expected == u.hash) co_return std::nullopt;
  co_await delete_partial(u);
  remove_pending(u.ctx.state, u.key);
  Reply r = save_failed(u, 412, "hash-mismatch");
  r.body["hash"] = u.hash;
  co_return r;
}

// Placement, the end of `pending`, "incoming-done" and the record, in that order and in one trip
// to the file pool. The record carries the bytes placed, which are the announced size.
asio::awaitable<Reply> place(Upload& u) {
  history::HistoryRecord rec;
  rec.timestamp = history::unix_seconds_now();
  rec.direction = "recv";
  rec.device_name = u.key.mid;
  rec.file_name = u.name;
  rec.size = u.stored;
  rec.status = "success";
  rec.hash = u.hash;
  rec.resumed = u.offset > 0;
  auto job = [&app = u.ctx.app, &state = u.ctx.state, key = u.key, partial = u.partial, dir = u.dir,
              owned = u.resumable, rec] {
    auto placed = place_received_file(partial, dir, rec.file_name);
    if (placed && owned) {
      forget_owner(partial);
      clear_owner_mark(*placed);
    }
    remove_pending(state, key);
    if (!placed) return placed;  // the data stays in the partial file
    nlohmann::json p;
    p["ip"] = key.ip;
    p["mid"] = key.mid;
    p["name"] = rec.file_name;
    p["size"] = rec.size;
    emit_sorted(app, INCOMING_DONE_EVENT, p);
    history::append_history(rec);
    return placed;
  };
  const auto placed = co_await run_blocking(u.ctx.file_pool, std::move(job));
  if (!placed) co_return save_failed(u, 500, "place: " + placed.error());
  nlohmann::json ok;
  ok["ok"] = true;
  ok["hash"] = u.hash;
  ok["path"] = lossy_utf8(placed->native());
  co_return Reply{200, std::move(ok)};
}

}  // namespace

asio::awaitable<Reply> handle_upload(const UploadContext& ctx, std::string source_ip,
                                     UploadQuery query, std::optional<std::string> hash_header,
                                     RequestBody& body) {
  Upload u(ctx, body, query, std::move(source_ip));
  // Refused before anything is shown or created: no file of that name could be created.
  if (partial_file_name(u.key.mid, u.name).size() > MAX_PARTIAL_NAME_BYTES)
    co_return failure(400, "name-too-long");
  co_await prepare(u);
  switch (co_await announce(u)) {
    case Admission::Registered:
      break;
    case Admission::Duplicate:
      co_return failure(409, "duplicate");
    case Admission::TooMany:
      co_return failure(503, "too-many-offers");
    case Admission::Busy:
      co_return failure(503, "receiver-busy");
  }
  if (Step s = co_await receive(u)) co_return std::move(*s);
  if (Step s = co_await decide(u)) co_return std::move(*s);
  if (Step s = co_await verify(u, hash_header)) co_return std::move(*s);
  co_return co_await place(u);
}

}  // namespace vobrent::transport
