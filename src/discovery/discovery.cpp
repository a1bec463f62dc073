/*
 * Keeps the one discovery state in a process-wide cell that is filled once, and starts the channel
 * threads against it. create_discovery_state fills the cell, and discovery_state and discovery
 * read it. start_discovery_threads gives each thread its own shared_ptr copy, so the state lives
 * while any thread does. announce_http_port renews the mDNS record and wakes the heartbeat sender.
 */
#include "discovery/discovery.h"

#include <functional>

#include "core/constants.h"
#include "core/once_cell.h"
#include "core/process_store.h"
#include "core/threads.h"
#include "discovery/udp.h"

namespace vobrent::discovery {

namespace {

// DISCOVERY, a process-wide store: detached threads hold the state until the process ends.
struct DiscoveryCell {
  OnceCell<std::shared_ptr<DiscoveryState>> state;
};
OnceCell<std::shared_ptr<DiscoveryState>>& discovery_cell() {
  return process_store<DiscoveryCell>().state;
}

// A channel whose thread cannot start does not run; start-up goes on.
void spawn_named(const char* name, std::function<void()> body) {
  (void)start_named_thread(name, std::move(body));
}

}  // namespace

std::shared_ptr<DiscoveryState> create_discovery_state(std::string device_name) {
  discovery_cell().set(std::make_shared<DiscoveryState>(std::move(device_name)));
  // Reads the cell back instead of returning the new pointer, so a second call gets the state that
  // the first call stored.
  return discovery_state();
}

std::shared_ptr<DiscoveryState> discovery_state() {
  const auto* state = discovery_cell().get();
  return state != nullptr ? *state : nullptr;
}

Result<std::shared_ptr<DiscoveryState>> discovery() {
  auto state = discovery_state();
  if (!state) return make_error("discovery state not initialized");
  return state;
}

void announce_http_port(DiscoveryState& state) {
  register_mdns_service(state);
  // The port is already in HTTP_PORT here, so the record built just above carries it; the sender
  // that this wakes reads the same port.
  state.heartbeat_pace.port_published();
}

Status start_discovery_threads(shell::EventSink& sink) {
  auto state = discovery_state();
  if (!state) return make_error("discovery state not initialized");
  // Captured by pointer because the threads run after this call returns; the sink must outlive
  // them.
  shell::EventSink* s = &sink;
  spawn_named("discovery-mdns",
              [s, state] { mdns_discovery_loop(*s, std::string(APP_VERSION), state); });
  spawn_named("discovery-udp-send", [state] { udp_heartbeat_loop(state); });
  spawn_named("discovery-udp-recv", [s, state] { udp_listen_loop(*s, state); });
  spawn_named("discovery-janitor", [s, state] { run_device_janitor(*s, state); });
  return {};
}

}  // namespace vobrent::discovery
