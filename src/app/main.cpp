// vobrent: the desktop program.
#include "app/run.h"
#include "app/setup.h"
#include "commands/command_table.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  using namespace vobrent;
  app::ignore_broken_pipes();
  app::prepare_portable_webview_profile();
  const commands::Services services = app::create_services();
  const int code = shell::run_gtk_shell(
      argc, argv, shell::ShellOptions{commands::command_table(services), [services](shell::App& a) {
                                        return app::setup(a, services);
                                      }});
  app::end_process(code);
}
