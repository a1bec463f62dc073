// vobrent-headless: the program without window and tray, for tests and the test LAN.
#include <iostream>

#include "app/run.h"
#include "app/setup.h"
#include "commands/command_table.h"
#include "shell/shell.h"

int main() {
  using namespace vobrent;
  app::ignore_broken_pipes();
  app::prepare_portable_webview_profile();
  const commands::Services services = app::create_services();
  const int code = shell::run_headless_shell(
      std::cin, std::cout,
      shell::ShellOptions{commands::command_table(services),
                          [services](shell::App& a) { return app::setup(a, services); }});
  app::end_process(code);
}
