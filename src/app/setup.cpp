/*
 * Brings the program up from the shell's set-up call: logging, settings, history, the port, the
 * offer window, the server thread and its firewall rule, the save folders, the device id and
 * discovery, and last the tray and console signals. choose_http_port and ensure_firewall_rule take
 * their clock and program runner as arguments.
 */
#include "app/setup.h"

#include <system_error>

#include "app/console_events.h"
#include "app/device_id.h"
#include "app/offer_window.h"
#include "commands/tray.h"
#include "core/constants.h"
#include "core/files.h"
#include "core/folders.h"
#include "core/identity.h"
#include "core/log.h"
#include "core/text.h"
#include "core/threads.h"
#include "discovery/discovery.h"
#include "history/history.h"
#include "transport/http_server.h"
#include "transport/incoming_state.h"

namespace vobrent::app {

namespace fs = std::filesystem;

std::uint16_t choose_http_port(const settings::Settings& s,
                               std::chrono::system_clock::time_point now) {
  if (s.http_port != 0) return s.http_port;
  const auto since_epoch = now.time_since_epoch();
  // A clock before the epoch gives the base port itself.
  if (since_epoch.count() < 0) return HTTP_PORT_BASE;
  const auto n = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  // Example: n = 1,000,123,456 ns gives n % 65536 = 44,096, then 44,096 % 100 = 96, so port 53414.
  return static_cast<std::uint16_t>(HTTP_PORT_BASE + (n % 65536) % HTTP_PORT_SPREAD);
}

void ensure_firewall_rule(std::uint16_t port, const ProgramRunner& run) {
  const std::string name = format_text("Vobrent-HTTP-{}", port);
  auto shown = run({"netsh", "advfirewall", "firewall", "show", "rule", "name=" + name});
  // A rule of that name that already exists (exit code 0) adds nothing, so later starts do not
  // repeat it; a failed check goes on to add one.
  if (shown && shown->exit_code == 0) return;
  (void)run({"netsh", "advfirewall", "firewall", "add", "rule", "name=" + name, "dir=in",
             "action=allow", "protocol=TCP", format_text("localport={}", port), "profile=any"});
}

namespace {

void create_save_folders() {
  std::error_code ec;
  if (auto data = folders::portable_data_dir()) fs::create_directories(*data / "Inbox", ec);
  // A blank save_dir creates no folder.
  if (auto s = settings::current_settings(); s && !is_blank(s->save_dir)) {
    fs::create_directories(fs::path(s->save_dir), ec);
  }
}

// A kill between writing and renaming settings.json or history.json leaves a temporary file.
void remove_leftover_temp_files() {
  const auto now = std::chrono::system_clock::now();
  if (auto settings = folders::settings_path())
    (void)remove_stale_temp_files(*settings, now, STALE_TEMP_AGE);
  (void)remove_stale_temp_files(folders::history_path(), now, STALE_TEMP_AGE);
}

Status create_tray(shell::App& app) {
  // A missing icon fails set-up before any tray is made.
  if (!app.has_app_icon()) return make_error("缺少应用图标");
  if (Status st = app.create_tray_icon(commands::current_tray_texts().tooltip); !st.ok()) return st;
  if (Status st = commands::build_tray_menu(app); !st.ok()) return st;
  // The menu and icon handlers are attached only when a tray icon exists.
  if (app.has_tray_icon()) {
    app.on_menu(commands::on_tray_menu_event);
    app.on_tray_icon(commands::on_tray_icon_event);
  }
  return {};
}

}  // namespace

commands::Services create_services() {
  return commands::Services{std::make_shared<transport::IncomingState>()};
}

Status setup(shell::App& app, const commands::Services& services) {
  log::init_logging();
  // Without a folder for settings.json the program cannot keep its settings: stop here.
  if (!folders::settings_path()) return make_error("failed to get app config dir");
  const settings::Settings loaded = settings::load_settings();
  commands::set_tray_locale(loaded.locale);
  history::load_history();
  remove_leftover_temp_files();
  log::info(log::APP, "启动 Vobrent v{}（设备名：{}）", APP_VERSION, loaded.device_name);

  const std::uint16_t port = choose_http_port(loaded, std::chrono::system_clock::now());
  // On a first start, the chosen port is stored so that later starts reuse it; if saving fails,
  // the next start draws another port from the clock.
  if (loaded.http_port == 0) {
    settings::Settings with_port = loaded;
    with_port.http_port = port;
    (void)settings::save_settings_file(with_port);
  }

  // Offers show the window from the server's first request on.
  show_window_on_offers(app, *services.incoming);
  // The firewall rule is made only when the server thread has started; the thread keeps `app` by
  // reference.
  if (start_named_thread("transport-server", [&app, incoming = services.incoming, port] {
        transport::http_server_main(app, incoming, port);
      })) {
    ensure_firewall_rule(port);
  }

  create_save_folders();

  // Identity and discovery: the threads read DEVICE_ID when they start.
  auto discovery_state = discovery::create_discovery_state(loaded.device_name);
  set_device_id(obtain_device_id());
  // The local addresses are set before the discovery threads start.
  discovery_state->set_local_ips(discovery::local_ipv4_texts());
  (void)discovery::start_discovery_threads(app);

  // A tray failure returns before the console handlers are installed, so Ctrl-C then keeps its
  // default action.
  if (Status st = create_tray(app); !st.ok()) return st;
  (void)start_console_event_thread(app);
  return {};
}

}  // namespace vobrent::app
