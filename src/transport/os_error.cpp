/*
 * Formats system errors as the strerror text followed by the raw number.
 */
#include "transport/os_error.h"

#include <cstring>

#include "core/text.h"

namespace vobrent::transport {

std::string os_error_text(int err) {
  return format_text("{} (os error {})", std::strerror(err), err);
}

std::string os_error_text(const std::error_code& ec) {
  // Only the system and generic categories carry errno values; codes of any other category keep
  // their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace vobrent::transport
