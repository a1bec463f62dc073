/*
 * Process-wide steps around the shell's run: ignoring SIGPIPE, pointing the web view at a portable
 * profile, and an exit that writes out history and log and then skips static destructors through
 * _exit.
 */
#include "app/run.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "core/folders.h"
#include "core/log.h"
#include "history/history.h"

namespace vobrent::app {

void ignore_broken_pipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

void prepare_portable_webview_profile() {
  const auto dir = folders::webview_profile_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  // A folder that cannot be created leaves the variable unset.
  if (ec) return;
  if (setenv("WEBVIEW2_USER_DATA_FOLDER", dir->c_str(), 1) != 0) {
    std::fputs("cannot set WEBVIEW2_USER_DATA_FOLDER\n", stderr);
    // Failing to set the variable ends the process at once.
    std::_Exit(1);
  }
}

void end_process(int code) {
  history::flush_history();  // the newest records may not be in history.json yet
  log::flush();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace vobrent::app
