#include "transport/os_error.h"

#include <unistd.h>

#include <cstring>

#include "core/text.h"

namespace vobrent::transport {

std::string os_error_text(int err) {
  return format_text("{} (os error {})", std::strerror(err), err);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace vobrent::transport
