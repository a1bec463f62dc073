/*
 * Routes a bridge invocation by its command name to a body in a name-sorted table and answers it.
 * The handler from command_table finds the entry with find_command. A main body runs at once with
 * an Args bound to the table's name, and answer turns its Result into resolve or reject. An async
 * body is posted to the app's runtime with the whole Invocation and answers by itself; on_runtime
 * wraps a main body so that it runs there yet still answers through answer.
 */
#include "commands/command_table.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/asio/post.hpp>

#include "commands/args.h"
#include "commands/file_commands.h"
#include "commands/pairing.h"
#include "commands/settings_commands.h"
#include "commands/tray.h"
#include "commands/update_check.h"
#include "discovery/discovery.h"
#include "history/history.h"
#include "settings/settings.h"
#include "transport/incoming_state.h"
#include "transport/send_tasks.h"

namespace vobrent::commands {

using shell::Json;

namespace {

// A command answered on the main thread: its result, or its error text. Its arguments come bound
// to its name in the table.
using MainBody = Result<Json> (*)(shell::App&, const Services&, const Args& args);
// A command run as a task on the async runtime: reads its own arguments and answers by itself.
using AsyncBody = void (*)(shell::App&, const Services&, shell::Invocation);

// In COMMANDS each entry sets exactly one of main and async; the handler checks async first.
struct Command {
  std::string_view name;
  MainBody main = nullptr;
  AsyncBody async = nullptr;
};

// Reads one argument, or returns its invalid-args text from the enclosing body.
#define TRY_ARG(var, expr)                          \
  auto var##_r = (expr);                            \
  if (!var##_r) return make_error(var##_r.error()); \
  auto& var = *var##_r

// Every answer for a main body passes here once: a value is moved into resolve, and an error text
// goes to reject.
void answer(const shell::Invocation& inv, Result<Json> result) {
  if (result) {
    inv.responder->resolve(std::move(result.value()));
  } else {
    inv.responder->reject(result.error());
  }
}

// A body that may block a while (it looks at files and starts tasks), run on the async runtime.
template <MainBody Body>
void on_runtime(shell::App& app, const Services& services, shell::Invocation inv) {
  // inv is a by-value parameter, so the name and arguments that Args only refers to stay alive
  // until the body returns.
  answer(inv, Body(app, services, Args(inv.cmd, inv.args)));
}

// An empty optional becomes JSON null rather than an error, so the page receives null.
Json text_or_null(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

// ---- settings and identity ------------------------------------------------------------------

Result<Json> get_settings(shell::App&, const Services&, const Args&) {
  return settings::to_json(settings_or_defaults());
}

Result<Json> save_settings_cmd(shell::App& app, const Services&, const Args& args) {
  // TRY_ARG declares next_r holding the Result and next as a reference into it. A missing or
  // non-map next returns the invalid-args text as this command's rejection.
  TRY_ARG(next, args.object("next"));
  auto saved = save_settings(app, next);
  if (!saved) return make_error(saved.error());
  return settings::to_json(*saved);
}

Result<Json> set_fixed_ip_cmd(shell::App&, const Services&, const Args& args) {
  TRY_ARG(ip, args.text("ip"));
  if (Status st = set_fixed_ip(ip); !st.ok()) return make_error(st.error());
  return Json(nullptr);
}

Result<Json> get_self_info(shell::App&, const Services&, const Args&) {
  auto state = discovery::discovery();
  // A failure from discovery::discovery() is passed on as this command's rejection text.
  if (!state) return make_error(state.error());
  return self_info_json(**state);
}

Result<Json> list_devices(shell::App&, const Services&, const Args&) {
  auto state = discovery::discovery();
  if (!state) return make_error(state.error());
  return discovery::device_list_json(discovery::snapshot_devices(**state));
}

// ---- files, folders, clipboard --------------------------------------------------------------

Result<Json> pick_file_cmd(shell::App& app, const Services&, const Args&) {
  return text_or_null(pick_file_dialog(app));
}

Result<Json> pick_folder_cmd(shell::App& app, const Services&, const Args& args) {
  TRY_ARG(purpose, args.optional_text("purpose"));
  // A missing or null purpose is an empty optional, which compares unequal, so only the exact
  // SAVE_FOLDER_PURPOSE text passes true.
  return text_or_null(pick_folder_dialog(app, purpose == SAVE_FOLDER_PURPOSE));
}

Result<Json> list_dir_cmd(shell::App&, const Services&, const Args& args) {
  TRY_ARG(dir_path, args.text("dirPath"));
  auto entries = list_dir(dir_path);
  if (!entries) return make_error(entries.error());
  Json out = Json::array();
  // Entries keep the order that list_dir returns; no entries answer an empty array.
  for (const auto& e : *entries)
    out.push_back(to_json(e));
  return out;
}

Result<Json> read_clipboard_files(shell::App& app, const Services&, const Args&) {
  return Json(read_clipboard_file_list(app));
}

// ---- sending ------------------------------------------------------------------------------

Result<Json> send_file_cmd(shell::App& app, const Services&, const Args& args) {
  // Arguments are read in this order, and the first bad one is the one reported: with both id and
  // deviceId missing, the rejection names id.
  TRY_ARG(id, args.text("id"));
  TRY_ARG(device_id, args.text("deviceId"));
  TRY_ARG(path, args.text("filePath"));
  if (Status st = transport::send_file(app, id, device_id, path); !st.ok()) {
    return make_error(st.error());
  }
  return Json(nullptr);
}

Result<Json> send_files_cmd(shell::App& app, const Services&, const Args& args) {
  TRY_ARG(batch_id, args.text("batchId"));
  TRY_ARG(device_id, args.text("deviceId"));
  TRY_ARG(paths, args.text_list("filePaths"));
  // paths is moved into send_files; on success the command answers null.
  if (Status st = transport::send_files(app, batch_id, device_id, std::move(paths)); !st.ok()) {
    return make_error(st.error());
  }
  return Json(nullptr);
}

Result<Json> send_clipboard_files_cmd(shell::App& app, const Services&, const Args& args) {
  TRY_ARG(batch_id, args.text("batchId"));
  TRY_ARG(device_id, args.text("deviceId"));
  // The clipboard is read anew when the send starts, not when the page looked at it.
  const auto clipboard = [&app] { return read_clipboard_file_list(app); };
  if (Status st = transport::send_clipboard_files(app, clipboard, batch_id, device_id); !st.ok()) {
    return make_error(st.error());
  }
  return Json(nullptr);
}

// ---- history, cancellation, decisions, quitting ---------------------------------------------

Result<Json> get_history(shell::App&, const Services&, const Args& args) {
  // A missing or null direction reaches snapshot_history as an empty optional.
  TRY_ARG(direction, args.optional_text("direction"));
  Json out = Json::array();
  for (const auto& r : history::snapshot_history(direction))
    out.push_back(history::to_json(r));
  return out;
}

Result<Json> clear_history(shell::App&, const Services&, const Args&) {
  history::reset_history();
  return Json(nullptr);
}

Result<Json> cancel_send_cmd(shell::App&, const Services&, const Args& args) {
  TRY_ARG(id, args.text("id"));
  // Answers null whatever cancel_send does, since it reports nothing back.
  transport::cancel_send(id);
  return Json(nullptr);
}

Result<Json> respond_incoming(shell::App&, const Services& services, const Args& args) {
  TRY_ARG(mid, args.text("mid"));
  TRY_ARG(accept, args.flag("accept"));
  TRY_ARG(ip, args.optional_text("ip"));  // the offer's source address; older pages omit it
  // services.incoming is dereferenced unchecked; the Services contract keeps it non-null.
  if (Status st = transport::deliver_decision(*services.incoming, mid, accept, ip); !st.ok()) {
    return make_error(st.error());
  }
  return Json(nullptr);
}

Result<Json> quit_app_cmd(shell::App& app, const Services&, const Args&) {
  quit_app(app);
  return Json(nullptr);
}

// ---- pairing code ---------------------------------------------------------------------------

Result<Json> generate_sas_cmd(shell::App&, const Services&, const Args&) {
  return Json(generate_sas());
}

Result<Json> derive_key_cmd(shell::App&, const Services&, const Args& args) {
  TRY_ARG(sas, args.text("sas"));
  return Json(derive_key_from_sas(sas));
}

Result<Json> encrypt_cmd(shell::App&, const Services&, const Args& args) {
  TRY_ARG(sas, args.text("sas"));
  TRY_ARG(plaintext, args.text("plaintext"));
  // An encryption or decryption failure is passed on as the rejection text.
  auto sealed = encrypt_data(sas, plaintext);
  if (!sealed) return make_error(sealed.error());
  return Json(*sealed);
}

Result<Json> decrypt_cmd(shell::App&, const Services&, const Args& args) {
  TRY_ARG(sas, args.text("sas"));
  TRY_ARG(hex, args.text("ciphertextHex"));
  auto plain = decrypt_data(sas, hex);
  if (!plain) return make_error(plain.error());
  return Json(*plain);
}

#undef TRY_ARG

void check_update_cmd(shell::App& app, const Services&, shell::Invocation inv) {
  // The invocation is moved on, and check_update must answer it.
  check_update(app, std::move(inv));
}

// Sorted by name for the lookup.
constexpr std::array<Command, 22> COMMANDS = {{
    {"cancel_send", cancel_send_cmd},
    {"check_update", nullptr, check_update_cmd},
    {"clear_history", clear_history},
    {"decrypt_data", decrypt_cmd},
    {"derive_key_from_sas", derive_key_cmd},
    {"encrypt_data", encrypt_cmd},
    {"generate_sas", generate_sas_cmd},
    {"get_history", get_history},
    {"get_self_info", get_self_info},
    {"get_settings", get_settings},
    {"list_devices", list_devices},
    {"list_dir", list_dir_cmd},
    {"pick_file_dialog", pick_file_cmd},
    {"pick_folder_dialog", pick_folder_cmd},
    {"quit_app", quit_app_cmd},
    {"read_clipboard_files", read_clipboard_files},
    {"respond_incoming", respond_incoming},
    {"save_settings", save_settings_cmd},
    {"send_clipboard_files", nullptr, on_runtime<send_clipboard_files_cmd>},
    {"send_file", nullptr, on_runtime<send_file_cmd>},
    {"send_files", nullptr, on_runtime<send_files_cmd>},
    {"set_fixed_ip", set_fixed_ip_cmd},
}};

// lower_bound needs COMMANDS sorted by byte-wise string_view order, so an entry out of place is
// not found. Example: "send_fil" sorts before "send_file", so lower_bound stops at "send_file",
// the names differ, and the result is null. "Send_file" fails too, because case counts.
const Command* find_command(std::string_view name) {
  auto it = std::lower_bound(COMMANDS.begin(), COMMANDS.end(), name,
                             [](const Command& c, std::string_view n) { return c.name < n; });
  return it != COMMANDS.end() && it->name == name ? &*it : nullptr;
}

}  // namespace

// Taken from the table in its order, so all 22 names come out sorted.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& c : COMMANDS)
    names.push_back(c.name);
  return names;
}

shell::InvokeHandler command_table(Services services) {
  // services is copied into the handler and again into each posted task, so a task keeps its
  // shared incoming state for as long as it runs.
  return [services = std::move(services)](shell::App& app, shell::Invocation inv) {
    const Command* command = find_command(inv.cmd);
    // An unknown name returns false with no answer, and the invocation is left to the shell.
    if (command == nullptr) return false;
    if (command->async != nullptr) {
      // The task reads the arguments itself; nothing keeps or waits for it.
      boost::asio::post(app.runtime(), [&app, services, command, inv = std::move(inv)]() mutable {
        command->async(app, services, std::move(inv));
      });
      return true;
    }
    // Args is bound to the name held in the constant table, and the answer is given before the
    // handler returns true.
    answer(inv, command->main(app, services, Args(command->name, inv.args)));
    return true;
  };
}

}  // namespace vobrent::commands
