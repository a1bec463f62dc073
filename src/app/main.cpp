// vobrent: the desktop program.
#include "app/run.h"
#include "app/setup.h"
#include "commands/command_table.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  using namespace vobrent;
  app::ignore_broken_pipes();
  app::prepare_portable_webview_profile();
  const int code =
      shell::run_gtk_shell(argc, argv, shell::ShellOptions{commands::invoke_handler, app::setup});
  app::end_process(code);
}
