// The upload client: delivers one local file to one peer, trying the peer's addresses in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"

namespace vobrent::transport {

// What the sender keeps of a 2xx answer to POST /upload.
struct UploadOutcome {
  bool ok = false;
  std::string hash;
  std::string path;
};

// progress(sent, total): `sent` counts the resume offset; called from the runtime thread that
// drives the body, once per piece handed to the network.
using ProgressFn = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// Tries each address in turn (hash, /ping, /status, POST /upload) until one attempt gets a 2xx
// answer; every failed attempt is logged at WARN. Fails with "全部 IP 均不可达: {last cause}".
// A file longer than one read (HASH_CHUNK) is hashed as a blocking job on `file_jobs`, so that a
// long read does not hold up the calling executor. Cancelling the coroutine (terminal
// cancellation) drops the attempt at its next suspension point after the hash, closing its
// connection and file; it then ends with operation_aborted and reports nothing.
boost::asio::awaitable<Result<UploadOutcome>> upload_to_device(
    std::vector<std::string> candidates, std::uint16_t port, std::string path,
    std::shared_ptr<const ProgressFn> progress, std::string mid,
    boost::asio::any_io_executor file_jobs);

// A 2xx body read leniently: members of the wrong type, or a body that is not a JSON object,
// give their empty values.
UploadOutcome parse_upload_outcome(std::string_view body);
// `received` of a /status body when it is a non-negative integer, else 0.
std::uint64_t parse_status_received(std::string_view body);
// "HTTP 403 Forbidden"; "HTTP 599 <unknown status code>".
std::string http_status_error(unsigned status);

}  // namespace vobrent::transport
