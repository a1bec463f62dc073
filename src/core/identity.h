// This device's identity on the network, set once during start-up and read from every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vobrent {

// DEVICE_ID: empty until start-up has set it; set once, then read without locking.
const std::string& device_id();
void set_device_id(std::string id);

// HTTP_PORT: 0 until the HTTP server has bound its port; never changes afterwards.
inline constinit std::atomic<std::uint16_t> HTTP_PORT{0};

}  // namespace vobrent
