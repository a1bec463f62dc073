/*
 * Starts sends to a discovered device as detached coroutines and tracks them by id so that they
 * can be cancelled. A send looks the device up in a snapshot, refuses a device whose HTTP port is
 * still 0, creates a SendHandle on the app's runtime lane, spawns the task bound to the handle's
 * cancellation slot, and registers the handle under the send or batch id. Tasks report progress,
 * completion and failure as events, and a single-file send also appends a history record.
 */
#include "transport/send_tasks.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "core/identity.h"
#include "core/log.h"
#include "core/process_store.h"
#include "core/protocol.h"
#include "core/text.h"
#include "discovery/discovery.h"
#include "history/history.h"
#include "transport/events.h"
#include "transport/names.h"
#include "transport/upload_client.h"

namespace vobrent::transport {

namespace {

namespace asio = boost::asio;

// Maps a send or batch id to its handle; the mutex guards every lookup, insertion and removal.
struct ActiveSends {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SendHandle>> tasks;
};

// ACTIVE_SENDS, a process-wide store: send tasks may still finish while the process exits.
ActiveSends& active_sends() {
  return process_store<ActiveSends>();
}

// The size at the time of the call, or 0 when stat fails; it is read after the upload, so it
// reflects the file as it is then.
std::uint64_t file_size_now(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A list of addresses as the start line shows it: ["10.0.0.5", "192.168.1.7"].
std::string quoted_list(const std::vector<std::string>& items) {
  // Each item is quoted, with the quote, backslash, newline, carriage return and tab characters
  // escaped; all other bytes, including other control characters, pass through unchanged.
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : items[i]) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += c;
      }
    }
    out += '"';
  }
  return out + "]";
}

struct Target {
  std::vector<std::string> candidates;
  // 0 means the device has not announced its HTTP port yet; both callers reject it.
  std::uint16_t port = 0;
  std::string name;
};

Result<Target> find_target(const DeviceSnapshot& devices, const std::string& device_id) {
  // A missing snapshot function counts as an empty device list, so the result is DEVICE_OFFLINE.
  const auto list = devices ? devices() : std::vector<discovery::Device>();
  const auto it = std::find_if(list.begin(), list.end(),
                               [&](const discovery::Device& d) { return d.id == device_id; });
  if (it == list.end()) return make_error(std::string(DEVICE_OFFLINE));
  return Target{candidate_addresses(*it), it->http_port, it->name};
}

asio::awaitable<void> send_file_task(shell::App& app, std::shared_ptr<SendHandle> handle,
                                     std::string id, std::vector<std::string> candidates,
                                     std::uint16_t port, std::string device_name,
                                     std::string path) {
  log::info(log::TRANSPORT, "send_file_task 开始: 候选 IP={} file={}", quoted_list(candidates),
            path);
  // Captures app by reference, so app must outlive the task; no progress is emitted once the send
  // is aborted.
  auto progress = std::make_shared<const ProgressFn>(
      [&app, handle, id](std::uint64_t sent, std::uint64_t total) {
        if (!handle->aborted()) emit_send_progress(app, id, sent, total);
      });
  const auto result = co_await upload_to_device(candidates, port, path, progress, device_id(),
                                                app.runtime().get_executor());
  // An aborted send ends silently: it emits no done or failed event and writes no history record.
  if (handle->aborted()) co_return;

  history::HistoryRecord rec;
  if (result) {
    nlohmann::json p;
    p["hash"] = result->hash;
    p["id"] = id;
    p["ok"] = result->ok;
    p["path"] = result->path;
    emit_sorted(app, SEND_DONE_EVENT, p);
    // A completed upload can still report ok as false, which is recorded as failed together with
    // its hash.
    rec.status = result->ok ? "success" : "failed";
    rec.hash = result->hash;
  } else {
    nlohmann::json p;
    p["error"] = result.error();
    p["id"] = id;
    emit_sorted(app, SEND_FAILED_EVENT, p);
    rec.status = "failed";
  }
  rec.timestamp = history::unix_seconds_now();
  rec.direction = "send";
  rec.device_name = device_name;
  rec.file_name = sent_file_name(path);
  rec.size = file_size_now(path);
  rec.resumed = false;
  history::append_history(rec);
}

asio::awaitable<void> batch_send_task(shell::App& app, std::shared_ptr<SendHandle> handle,
                                      std::string batch_id, std::vector<std::string> candidates,
                                      std::uint16_t port, std::vector<std::string> paths,
                                      std::uint64_t total) {
  // Files go one after another over the same candidates and port; a failed item is reported, and
  // the loop moves on to the next one.
  for (std::uint64_t i = 0; i < paths.size(); ++i) {
    // An item id joins the batch id and the index: batch "b1" gives "b1:0", "b1:1" and so on.
    const std::string item_id = format_text("{}:{}", batch_id, i);
    auto progress = std::make_shared<const ProgressFn>(
        [&app, handle, item_id, batch_id, i](std::uint64_t sent, std::uint64_t size) {
          if (!handle->aborted()) emit_batch_progress(app, item_id, batch_id, i, sent, size);
        });
    const auto result = co_await upload_to_device(candidates, port, paths[i], progress, device_id(),
                                                  app.runtime().get_executor());
    // An abort during the batch stops before the remaining files and suppresses this item's result
    // event.
    if (handle->aborted()) co_return;
    nlohmann::json p;
    p["batch"] = batch_id;
    p["id"] = item_id;
    p["index"] = i;
    if (result) {
      p["hash"] = result->hash;
      p["ok"] = result->ok;
      p["path"] = result->path;
      emit_sorted(app, SEND_DONE_EVENT, p);
    } else {
      p["error"] = result.error();
      emit_sorted(app, SEND_FAILED_EVENT, p);
    }
  }
  // The flag is checked again after the loop because another thread can set it at any time; an
  // aborted batch gets no BATCH_DONE event.
  if (handle->aborted()) co_return;
  nlohmann::json done;
  done["batchId"] = batch_id;
  done["total"] = total;
  emit_sorted(app, BATCH_DONE_EVENT, done);
}

// Starts `task` detached on the handle's lane, cancellable through `handle`.
// The completion handler keeps the handle (and so its signal) alive until the task has let go
// of the slot.
void spawn_send(const std::shared_ptr<SendHandle>& handle, asio::awaitable<void> task) {
  asio::co_spawn(handle->executor(), std::move(task),
                 asio::bind_cancellation_slot(handle->slot(), [handle](std::exception_ptr) {}));
}

}  // namespace

void SendHandle::abort(const std::shared_ptr<SendHandle>& h) {
  // The exchange makes abort idempotent: only the first call posts the cancellation.
  if (h->aborted_.exchange(true)) return;
  // The signal is emitted on the handle's executor, where the task runs, not on the caller's
  // thread, since an asio cancellation signal is not thread-safe.
  asio::post(h->executor_, [h] { h->signal_.emit(asio::cancellation_type::terminal); });
}

std::vector<std::string> candidate_addresses(const discovery::Device& device) {
  std::vector<std::string> out{device.ip};
  for (const auto& ip : device.all_ips)
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  return out;
}

std::shared_ptr<SendHandle> register_active_send(const std::string& key,
                                                 std::shared_ptr<SendHandle> handle) {
  auto& s = active_sends();
  std::lock_guard lock(s.mutex);
  // operator[] creates an empty slot for a new key; the swap stores the new handle and hands back
  // the previous one, or null when the key was new.
  auto& slot = s.tasks[key];
  std::swap(slot, handle);
  return handle;
}

void cancel_send(const std::string& id) {
  auto& s = active_sends();
  std::lock_guard lock(s.mutex);
  const auto it = s.tasks.find(id);
  if (it == s.tasks.end()) return;
  // The abort runs while the lock is held, but it only sets a flag and posts, so no task code runs
  // under the lock.
  SendHandle::abort(it->second);
  s.tasks.erase(it);
}

bool has_active_send(const std::string& id) {
  auto& s = active_sends();
  std::lock_guard lock(s.mutex);
  // The map is local to this file, and only cancel_send erases from it, so an id keeps being
  // reported after its task finishes.
  return s.tasks.count(id) > 0;
}

Status send_file(shell::App& app, const DeviceSnapshot& devices, const std::string& id,
                 const std::string& device_id, const std::string& file_path) {
  auto target = find_target(devices, device_id);
  if (!target) return make_error(target.error());
  if (target->port == 0) return make_error(format_text(PORT_NOT_READY_NAMED, target->name));
  auto handle = std::make_shared<SendHandle>(app.runtime_lane());
  // The task is spawned before its handle is registered, and registering replaces any handle
  // already stored under the same id.
  spawn_send(handle, send_file_task(app, handle, id, std::move(target->candidates), target->port,
                                    target->name, file_path));
  register_active_send(id, handle);
  return {};
}

Status send_files(shell::App& app, const DeviceSnapshot& devices, const std::string& batch_id,
                  const std::string& device_id, std::vector<std::string> paths) {
  auto target = find_target(devices, device_id);
  if (!target) return make_error(target.error());
  if (target->port == 0) return make_error(std::string(PORT_NOT_READY));
  auto handle = std::make_shared<SendHandle>(app.runtime_lane());
  const std::uint64_t total = paths.size();
  spawn_send(handle, batch_send_task(app, handle, batch_id, std::move(target->candidates),
                                     target->port, std::move(paths), total));
  register_active_send(batch_id, handle);
  return {};
}

Status send_clipboard_files(shell::App& app, const DeviceSnapshot& devices,
                            const ClipboardFiles& clipboard, const std::string& batch_id,
                            const std::string& device_id) {
  auto paths = clipboard ? clipboard() : std::vector<std::string>();
  // A missing clipboard function and an empty list both give CLIPBOARD_EMPTY, checked before any
  // device lookup.
  if (paths.empty()) return make_error(std::string(CLIPBOARD_EMPTY));
  return send_files(app, devices, batch_id, device_id, std::move(paths));
}

DeviceSnapshot discovery_devices() {
  // The returned function takes a fresh snapshot on each call; without discovery state it yields
  // no devices, so sends fail with DEVICE_OFFLINE.
  return [] {
    auto state = discovery::discovery_state();
    return state ? discovery::snapshot_devices(*state) : std::vector<discovery::Device>();
  };
}

Status send_file(shell::App& app, const std::string& id, const std::string& device_id,
                 const std::string& file_path) {
  return send_file(app, discovery_devices(), id, device_id, file_path);
}

Status send_files(shell::App& app, const std::string& batch_id, const std::string& device_id,
                  std::vector<std::string> file_paths) {
  return send_files(app, discovery_devices(), batch_id, device_id, std::move(file_paths));
}

Status send_clipboard_files(shell::App& app, const ClipboardFiles& clipboard,
                            const std::string& batch_id, const std::string& device_id) {
  return send_clipboard_files(app, discovery_devices(), clipboard, batch_id, device_id);
}

void emit_send_progress(shell::App& app, const std::string& id, std::uint64_t sent,
                        std::uint64_t total) {
  nlohmann::json p;
  p["id"] = id;
  p["sent"] = sent;
  p["total"] = total;
  emit_sorted(app, SEND_PROGRESS_EVENT, p);
}

void emit_batch_progress(shell::App& app, const std::string& item_id, const std::string& batch_id,
                         std::uint64_t index, std::uint64_t sent, std::uint64_t total) {
  nlohmann::json p;
  p["batch"] = batch_id;
  p["id"] = item_id;
  p["index"] = index;
  p["sent"] = sent;
  p["total"] = total;
  emit_sorted(app, SEND_PROGRESS_EVENT, p);
}

}  // namespace vobrent::transport
