#include "commands/send_commands.h"

#include "commands/args.h"
#include "commands/file_commands.h"
#include "discovery/discovery.h"
#include "transport/send_tasks.h"

namespace vobrent::commands {

namespace {

// The device table as the sender sees it, taken afresh at each look-up.
std::vector<discovery::Device> device_snapshot() {
  auto state = discovery::discovery_state();
  return state ? discovery::snapshot_devices(*state) : std::vector<discovery::Device>();
}

// Answers the invocation with the first failed argument's text; true when it did.
template <class T>
bool refused(const shell::Invocation& inv, const Result<T>& arg) {
  if (arg) return false;
  inv.responder->reject(arg.error());
  return true;
}

void answer(const shell::Invocation& inv, const Status& started) {
  if (started.ok()) {
    inv.responder->resolve(nullptr);
  } else {
    inv.responder->reject(started.error());
  }
}

}  // namespace

void send_file(shell::App& app, shell::Invocation inv) {
  auto id = arg_text("send_file", inv.args, "id");
  if (refused(inv, id)) return;
  auto device_id = arg_text("send_file", inv.args, "deviceId");
  if (refused(inv, device_id)) return;
  auto path = arg_text("send_file", inv.args, "filePath");
  if (refused(inv, path)) return;
  answer(inv, transport::send_file(app, device_snapshot, *id, *device_id, *path));
}

void send_files(shell::App& app, shell::Invocation inv) {
  auto batch_id = arg_text("send_files", inv.args, "batchId");
  if (refused(inv, batch_id)) return;
  auto device_id = arg_text("send_files", inv.args, "deviceId");
  if (refused(inv, device_id)) return;
  auto paths = arg_text_list("send_files", inv.args, "filePaths");
  if (refused(inv, paths)) return;
  answer(inv,
         transport::send_files(app, device_snapshot, *batch_id, *device_id, std::move(*paths)));
}

void send_clipboard_files(shell::App& app, shell::Invocation inv) {
  auto batch_id = arg_text("send_clipboard_files", inv.args, "batchId");
  if (refused(inv, batch_id)) return;
  auto device_id = arg_text("send_clipboard_files", inv.args, "deviceId");
  if (refused(inv, device_id)) return;
  // The clipboard is read anew when the send starts, not when the page looked at it.
  const auto clipboard = [&app] { return read_clipboard_file_list(app); };
  answer(inv,
         transport::send_clipboard_files(app, device_snapshot, clipboard, *batch_id, *device_id));
}

void cancel_send(const std::string& id) {
  transport::cancel_send(id);
}

}  // namespace vobrent::commands
