// Sends started by the page: one file, or a list of files one after another, to one device. Each
// runs as a task on the app's async runtime, reports to the page through events, and can be
// cancelled through ACTIVE_SENDS.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "core/result.h"
#include "discovery/device_table.h"
#include "shell/app.h"

namespace vobrent::transport {

inline constexpr std::string_view DEVICE_OFFLINE = "设备不在线";
inline constexpr std::string_view CLIPBOARD_EMPTY = "剪贴板中没有文件";
// For send_file, with the device's name in place of {}.
inline constexpr std::string_view PORT_NOT_READY_NAMED = "目标设备 {} 的传输端口未就绪";
inline constexpr std::string_view PORT_NOT_READY = "目标设备的传输端口未就绪";

// The abort handle of one send task.
class SendHandle {
 public:
  // The task runs on `lane` (a single-threaded executor, see Runtime::lane).
  explicit SendHandle(boost::asio::any_io_executor lane) : executor_(std::move(lane)) {}
  // Stops the task at its next suspension point; from now on it emits and records nothing.
  // Aborting an ended task does nothing.
  static void abort(const std::shared_ptr<SendHandle>& h);
  bool aborted() const { return aborted_.load(); }

  const boost::asio::any_io_executor& executor() const { return executor_; }
  boost::asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_signal signal_;
  std::atomic<bool> aborted_{false};
};

// The peer list as a send command sees it: a snapshot of the device table, taken when needed.
using DeviceSnapshot = std::function<std::vector<discovery::Device>()>;
// The clipboard's file list (the command layer reads it).
using ClipboardFiles = std::function<std::vector<std::string>()>;

// The device table of DISCOVERY, snapshotted at each call (empty while discovery is not set up).
DeviceSnapshot discovery_devices();

// The device's ip, then each of its other addresses not yet listed.
std::vector<std::string> candidate_addresses(const discovery::Device& device);

// Inserts into ACTIVE_SENDS; a handle already stored under `key` is returned, not aborted.
std::shared_ptr<SendHandle> register_active_send(const std::string& key,
                                                 std::shared_ptr<SendHandle> handle);
// Removes `id` from ACTIVE_SENDS and aborts its task; an unknown id does nothing.
void cancel_send(const std::string& id);
// Whether ACTIVE_SENDS holds `id` (tests and diagnostics).
bool has_active_send(const std::string& id);

// The bodies of the send commands: look the device up, start the task, register it, and return
// at once. Errors are the commands' texts ("设备不在线", the port texts, "剪贴板中没有文件").
Status send_file(shell::App& app, const DeviceSnapshot& devices, const std::string& id,
                 const std::string& device_id, const std::string& file_path);
Status send_files(shell::App& app, const DeviceSnapshot& devices, const std::string& batch_id,
                  const std::string& device_id, std::vector<std::string> file_paths);
Status send_clipboard_files(shell::App& app, const DeviceSnapshot& devices,
                            const ClipboardFiles& clipboard, const std::string& batch_id,
                            const std::string& device_id);

// The same against the device table of DISCOVERY: what the commands call.
Status send_file(shell::App& app, const std::string& id, const std::string& device_id,
                 const std::string& file_path);
Status send_files(shell::App& app, const std::string& batch_id, const std::string& device_id,
                  std::vector<std::string> file_paths);
Status send_clipboard_files(shell::App& app, const ClipboardFiles& clipboard,
                            const std::string& batch_id, const std::string& device_id);

void emit_send_progress(shell::App& app, const std::string& id, std::uint64_t sent,
                        std::uint64_t total);
void emit_batch_progress(shell::App& app, const std::string& item_id, const std::string& batch_id,
                         std::uint64_t index, std::uint64_t sent, std::uint64_t total);

}  // namespace vobrent::transport
