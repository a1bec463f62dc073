// The Linux mDNS responder: avahi-core embedded in the process (no daemon, no D-Bus), running on
// a thread of its own.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "discovery/mdns.h"

namespace vobrent::discovery {

// Starts an Avahi server whose host is `host_label`.local. It publishes the host's IPv4
// addresses itself (A records only, no reverse PTR, so that it coexists with other mDNS stacks
// on the machine) and follows their changes; name collisions are settled with Avahi's
// alternative names. Avahi's own messages go to the log under the target "avahi".
Result<std::shared_ptr<MdnsResponder>> start_avahi_responder(const std::string& host_label);

}  // namespace vobrent::discovery
