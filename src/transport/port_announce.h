// What the HTTP server asks of discovery once its port is known.
#pragma once

namespace vobrent::transport {

// Renews this device's mDNS registration so that it carries HTTP_PORT, when discovery is set up;
// otherwise the mDNS thread registers later and reads the port itself.
void renew_mdns_registration();

}  // namespace vobrent::transport
