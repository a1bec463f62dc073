#include "transport/mdns_hook.h"

#include "discovery/discovery.h"

namespace vobrent::transport {

void renew_mdns_registration() {
  if (auto state = discovery::discovery_state()) discovery::register_mdns_service(*state);
}

}  // namespace vobrent::transport
