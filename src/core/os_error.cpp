/*
 * Turns an errno value into the system's message text, bare or with its number appended.
 */
#include "core/os_error.h"

#include <cstring>

#include "core/text.h"

namespace vobrent {

std::string errno_text(int err) {
  return std::strerror(err);
}

std::string os_error_text(int err) {
  return format_text("{} (os error {})", errno_text(err), err);
}

}  // namespace vobrent
