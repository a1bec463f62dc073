/*
 * Forwards the port announcement to discovery only when its state exists; otherwise nothing
 * happens.
 */
#include "transport/port_announce.h"

#include "discovery/discovery.h"

namespace vobrent::transport {

void announce_http_port() {
  if (auto state = discovery::discovery_state()) discovery::announce_http_port(*state);
}

}  // namespace vobrent::transport
