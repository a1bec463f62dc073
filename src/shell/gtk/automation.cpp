/*
 * Automation is on when the variable is exactly "1" or when any argument after the program name is
 * --automation.
 */
#include "shell/gtk/automation.h"

#include <string_view>

namespace vobrent::shell::gtk {

bool automation_requested(int argc, char** argv, const char* variable) {
  if (variable != nullptr && std::string_view(variable) == "1") return true;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == AUTOMATION_ARGUMENT) return true;
  }
  return false;
}

}  // namespace vobrent::shell::gtk
