// System error texts as the program reports them.
#pragma once

#include <string>
#include <system_error>

namespace vobrent::transport {

// "No such file or directory (os error 2)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

}  // namespace vobrent::transport
