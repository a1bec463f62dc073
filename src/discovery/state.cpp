/*
 * Implements DiscoveryState's name and local-address accessors: the name is copied in and out
 * under its own mutex, and the addresses are stored once in a write-once cell.
 */
#include "discovery/state.h"

namespace vobrent::discovery {

DiscoveryState::DiscoveryState(std::string device_name, Clocks clocks, LocalInterfaces interfaces)
    : clocks(std::move(clocks)),
      interfaces_(std::move(interfaces)),
      device_name_(std::move(device_name)) {}

std::string DiscoveryState::device_name() const {
  std::lock_guard lock(name_mutex_);
  return device_name_;
}

void DiscoveryState::set_device_name(std::string name) {
  std::lock_guard lock(name_mutex_);
  device_name_ = std::move(name);
}

bool DiscoveryState::set_local_ips(std::vector<std::string> ips) {
  return local_ips_.set(std::move(ips));
}

const std::vector<std::string>& DiscoveryState::local_ips() const {
  // The list is returned by reference, so the empty fallback has to outlive the call; being static
  // gives it that.
  static const std::vector<std::string> kNone;
  const auto* ips = local_ips_.get();
  return ips != nullptr ? *ips : kNone;
}

}  // namespace vobrent::discovery
