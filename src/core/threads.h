// Detached threads that carry a name (shown by ps, top and debuggers).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace vobrent {

// Linux keeps at most this many bytes of a thread's name.
inline constexpr std::size_t THREAD_NAME_MAX = 15;

// Starts `body` on a detached thread named by the first THREAD_NAME_MAX bytes of `name`; false
// when the system cannot start a thread.
bool start_named_thread(std::string_view name, std::function<void()> body);

}  // namespace vobrent
