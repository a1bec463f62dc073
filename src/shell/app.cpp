#include "shell/app.h"

#include "core/text.h"

namespace vobrent::shell {

std::string command_not_found_text(std::string_view cmd) {
  return format_text("Command {} not found", cmd);
}

}  // namespace vobrent::shell
