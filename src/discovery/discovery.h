// Discovery as start-up and the other modules use it.
//
// Start-up, once, on the main thread, in this order:
//   1. auto state = create_discovery_state(settings.device_name);   // fills DISCOVERY
//   2. set_device_id(id);                                            // core/identity.h
//   3. state->set_local_ips(local_ipv4_texts());                     // addresses.h
//   4. start_discovery_threads(sink);  // discovery-mdns, -udp-send, -udp-recv, -janitor
// The threads read DEVICE_ID once when they start, so step 2 must come before step 4.
//
// Later, from any thread:
//   - the HTTP server, after binding and storing HTTP_PORT:
//       if (auto s = discovery_state()) announce_http_port(*s);
//   - save_settings, after a rename: state->set_device_name(name); register_mdns_service(*state);
//   - the commands: discovery() for the state (device_name(), local_ips(), mdns_ok, udp_ok),
//     snapshot_devices / device_list_json for the device list.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "discovery/addresses.h"
#include "discovery/device_table.h"
#include "discovery/mdns.h"
#include "discovery/state.h"
#include "shell/event_sink.h"

namespace vobrent::discovery {

// Creates the state with this device's name and puts it into DISCOVERY. The cell is filled
// once: a second call keeps the first state and returns it.
std::shared_ptr<DiscoveryState> create_discovery_state(std::string device_name);

// DISCOVERY: the state, or null before start-up created it.
std::shared_ptr<DiscoveryState> discovery_state();
// The same for callers that need it: "discovery state not initialized" when missing.
Result<std::shared_ptr<DiscoveryState>> discovery();

// The HTTP server has stored its port in HTTP_PORT: renews the mDNS registration so that the
// record carries it, and lets the heartbeat sender follow a beat that named no port at once.
void announce_http_port(DiscoveryState& state);

// Starts the four discovery threads, detached and named, in this order: discovery-mdns,
// discovery-udp-send, discovery-udp-recv, discovery-janitor. A thread that cannot be started is
// skipped without a word. `sink` must outlive the process's threads (it is the program's App).
// Fails only when DISCOVERY is empty.
Status start_discovery_threads(shell::EventSink& sink);

}  // namespace vobrent::discovery
