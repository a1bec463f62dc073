// vobrent: the desktop program.
#include <memory>

#include "app/run.h"
#include "app/setup.h"
#include "app/single_instance.h"
#include "commands/command_table.h"
#include "commands/tray.h"
#include "shell/shell.h"

namespace {

// How long a second launch waits for the running program, which may itself be starting.
constexpr std::chrono::seconds HAND_OVER_TIMEOUT{10};

// Answers later launches for the rest of the program's life; from the moment quitting begins, it
// answers none, and they wait for the lock.
void serve_later_launches(vobrent::shell::App& a, vobrent::app::InstanceClaim& claim) {
  using namespace vobrent;
  auto server = std::make_shared<app::InstanceServer>();
  const bool serving = server->start(std::move(claim.listener), claim.socket, [&a] {
    a.post_to_main_thread([&a] { commands::present_main_window(a); });
  });
  if (serving) a.on_exit_requested([server] { server->stop(); });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vobrent;
  app::ignore_broken_pipes();
  // Before anything that announces, binds or shows: a second launch only hands over. `launch`
  // holds the lock until the process ends.
  app::Launch launch = app::claim_or_hand_over(app::instance_dir(), HAND_OVER_TIMEOUT);
  if (launch.exit_code) return *launch.exit_code;
  app::prepare_portable_webview_profile();
  const commands::Services services = app::create_services();
  auto setup = [services, &launch](shell::App& a) {
    Status status = app::setup(a, services);
    if (status && launch.claim) serve_later_launches(a, *launch.claim);
    return status;
  };
  const int code = shell::run_gtk_shell(
      argc, argv, shell::ShellOptions{commands::command_table(services), setup});
  app::end_process(code);
}
