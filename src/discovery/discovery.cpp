#include "discovery/discovery.h"

#include <pthread.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/constants.h"
#include "discovery/udp.h"

namespace vobrent::discovery {

namespace {

// Never destroyed: detached threads hold the state until the process ends.
std::once_flag g_discovery_once;
std::atomic<std::shared_ptr<DiscoveryState>*> g_discovery{nullptr};

// Linux keeps 15 bytes of a thread's name; longer names keep their first 15.
void spawn_named(const char* name, std::function<void()> body) {
  try {
    std::thread t([name, body = std::move(body)] {
      const std::string shown = std::string(name).substr(0, 15);
      pthread_setname_np(pthread_self(), shown.c_str());
      body();
    });
    t.detach();
  } catch (const std::system_error&) {
    // That channel does not run; start-up goes on.
  }
}

}  // namespace

std::shared_ptr<DiscoveryState> create_discovery_state(std::string device_name) {
  std::call_once(g_discovery_once, [&] {
    g_discovery.store(new std::shared_ptr<DiscoveryState>(
                          std::make_shared<DiscoveryState>(std::move(device_name))),
                      std::memory_order_release);
  });
  return discovery_state();
}

std::shared_ptr<DiscoveryState> discovery_state() {
  auto* cell = g_discovery.load(std::memory_order_acquire);
  return cell != nullptr ? *cell : nullptr;
}

Result<std::shared_ptr<DiscoveryState>> discovery() {
  auto state = discovery_state();
  if (!state) return make_error("discovery state not initialized");
  return state;
}

Status start_discovery_threads(shell::App& app) {
  auto state = discovery_state();
  if (!state) return make_error("discovery state not initialized");
  shell::App* a = &app;
  spawn_named("discovery-mdns",
              [a, state] { mdns_discovery_loop(*a, std::string(APP_VERSION), state); });
  spawn_named("discovery-udp-send", [state] { udp_heartbeat_loop(state); });
  spawn_named("discovery-udp-recv", [a, state] { udp_listen_loop(*a, state); });
  spawn_named("discovery-janitor", [a, state] { device_janitor_main(*a, state); });
  return {};
}

}  // namespace vobrent::discovery
