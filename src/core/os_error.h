// The system's texts for an errno value, in the two forms the program reports them.
#pragma once

#include <string>

namespace vobrent {

// "No such file or directory": the form of the settings, history, log and discovery messages.
std::string errno_text(int err);

// "No such file or directory (os error 2)": the form of transfer errors, which reach the peer
// and the page.
std::string os_error_text(int err);

}  // namespace vobrent
