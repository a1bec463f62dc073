// Asks a peer's HTTP server whether it runs and who it is: GET /ping, with a short time-out. The
// mDNS channel uses the answer as a sign of life for peers whose heartbeats do not reach this
// device, but only for the device whose id the answer carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

namespace vobrent::discovery {

// The id of the device that gave this answer, when it is a running peer's: 200 with a JSON object
// whose `ok` is true, `v` is 1 and `id` is a non-empty string. None for any other answer.
std::optional<std::string> ping_answer_id(unsigned status, std::string_view body);

// Sends GET /ping to address:port and calls `done` with the answering device's id, or none when
// no good answer came within `timeout` (connecting included). Interim 1xx answers are skipped.
// The exchange runs on a strand of its own on `io`, which may be run by many threads.
void probe_ping(boost::asio::io_context& io, const std::string& address, std::uint16_t port,
                std::chrono::milliseconds timeout,
                std::function<void(std::optional<std::string> id)> done);

}  // namespace vobrent::discovery
