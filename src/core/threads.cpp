#include "core/threads.h"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>

namespace vobrent {

bool start_named_thread(std::string_view name, std::function<void()> body) {
  // A longer name makes pthread_setname_np fail (ERANGE) and the thread stays unnamed.
  std::string shown(name.substr(0, THREAD_NAME_MAX));
  try {
    std::thread([shown = std::move(shown), body = std::move(body)] {
      pthread_setname_np(pthread_self(), shown.c_str());
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace vobrent
