// A value stored once, by whichever caller comes first, then read from any thread without a lock.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace vobrent {

template <class T>
class OnceCell {
 public:
  // Stores `value` unless a value is stored already; true when this call stored it.
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      value_.emplace(std::move(value));
      // Publishes the value: a get() that sees the flag sees the whole value.
      ready_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }

  // The stored value; nullptr until one is stored.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace vobrent
