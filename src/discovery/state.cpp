#include "discovery/state.h"

namespace vobrent::discovery {

DiscoveryState::DiscoveryState(std::string device_name, Clocks clocks)
    : clocks(std::move(clocks)), device_name_(std::move(device_name)) {}

std::string DiscoveryState::device_name() const {
  std::lock_guard lock(name_mutex_);
  return device_name_;
}

void DiscoveryState::set_device_name(std::string name) {
  std::lock_guard lock(name_mutex_);
  device_name_ = std::move(name);
}

bool DiscoveryState::set_local_ips(std::vector<std::string> ips) {
  bool stored = false;
  std::call_once(local_ips_once_, [&] {
    local_ips_ = std::move(ips);
    local_ips_set_.store(true, std::memory_order_release);
    stored = true;
  });
  return stored;
}

const std::vector<std::string>& DiscoveryState::local_ips() const {
  static const std::vector<std::string> kNone;
  return local_ips_set_.load(std::memory_order_acquire) ? local_ips_ : kNone;
}

}  // namespace vobrent::discovery
