#include "shell/runtime.h"

#include <pthread.h>

namespace vobrent::shell {

Runtime::Runtime(unsigned threads, const char* name) : guard_(io_.get_executor()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this, name] {
      pthread_setname_np(pthread_self(), name);
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    t.join();
}

}  // namespace vobrent::shell
