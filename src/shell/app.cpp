/*
 * Runs the exit handler at most once, whether it is given before or after the first exit request,
 * and words the rejection for an unknown command.
 */
#include "shell/app.h"

#include "core/text.h"

namespace vobrent::shell {

void App::on_exit_requested(std::function<void()> handler) {
  {
    std::lock_guard lock(exit_mu_);
    if (!exit_begun_) {
      exit_handler_ = std::move(handler);
      return;
    }
  }
  if (handler) handler();
}

bool App::begin_exit() {
  std::function<void()> handler;
  {
    std::lock_guard lock(exit_mu_);
    if (exit_begun_) return false;
    exit_begun_ = true;
    handler = std::move(exit_handler_);
  }
  // The handler is called after the lock is released, so it may itself call on_exit_requested
  // without deadlocking on exit_mu_.
  if (handler) handler();
  return true;
}

std::string command_not_found_text(std::string_view cmd) {
  return format_text("Command {} not found", cmd);
}

}  // namespace vobrent::shell
