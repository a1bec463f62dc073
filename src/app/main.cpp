// vobrent: the desktop program.
#include <cstdio>

#include "app/run.h"
#include "app/setup.h"
#include "app/single_instance.h"
#include "commands/command_table.h"
#include "commands/tray.h"
#include "shell/shell.h"

namespace {

// How long a second launch waits for the running program, which may itself be starting.
constexpr std::chrono::seconds HAND_OVER_TIMEOUT{10};

vobrent::app::Launch decide_launch() {
  auto dir = vobrent::app::instance_dir();
  if (!dir) {
    std::fprintf(stderr, "vobrent: no folder for the instance lock: %s\n", dir.error().c_str());
    return {};
  }
  return vobrent::app::claim_or_hand_over(*dir, HAND_OVER_TIMEOUT);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vobrent;
  app::ignore_broken_pipes();
  // Before anything that announces, binds or shows: a second launch only hands over. `launch`
  // holds the lock until the process ends.
  app::Launch launch = decide_launch();
  if (launch.exit_code) return *launch.exit_code;
  app::prepare_portable_webview_profile();
  const commands::Services services = app::create_services();
  auto setup = [services, &launch](shell::App& a) {
    Status status = app::setup(a, services);
    if (status && launch.claim) {
      (void)app::serve_instance_requests(std::move(launch.claim->listener), [&a] {
        a.post_to_main_thread([&a] { commands::present_main_window(a); });
      });
    }
    return status;
  };
  const int code = shell::run_gtk_shell(
      argc, argv, shell::ShellOptions{commands::command_table(services), setup});
  app::end_process(code);
}
