// Polling for a condition that another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace vobrent::testing {

// Polls `cond` every 10 ms for up to `limit`; false on time-out.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vobrent::testing
