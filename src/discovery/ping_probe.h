// Asks a peer's HTTP server whether it runs: GET /ping, with a short time-out. The mDNS channel
// uses the answer as a sign of life for peers whose heartbeats do not reach this device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

namespace vobrent::discovery {

// The answer of a running peer: 200 with a JSON object whose `ok` is true and `v` is 1.
bool is_good_ping_answer(unsigned status, std::string_view body);

// Sends GET /ping to address:port on `io` and calls `done` there with whether a good answer came
// within `timeout` (connecting included). Interim 1xx answers are skipped.
void probe_ping(boost::asio::io_context& io, const std::string& address, std::uint16_t port,
                std::chrono::milliseconds timeout, std::function<void(bool good)> done);

}  // namespace vobrent::discovery
