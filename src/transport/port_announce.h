// What the HTTP server tells discovery once its port is known.
#pragma once

namespace vobrent::transport {

// Tells discovery, when it is set up, that HTTP_PORT holds the port: the mDNS record and the
// heartbeats carry it from now on. Otherwise discovery reads the port itself when it starts.
void announce_http_port();

}  // namespace vobrent::transport
