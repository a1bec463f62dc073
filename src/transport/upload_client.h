// The upload client: delivers one local file to one peer, trying the peer's addresses in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

// Texts of a send that a reachable receiver ended: its user refused (or let the decision time
// pass), it still holds an upload from this device, it holds too many offers from this address,
// it holds too many offers from all senders together, or its disk has no room for offered files.
inline constexpr std::string_view REFUSED_BY_RECEIVER = "对方拒绝了此文件（或未在 120 秒内确认）";
inline constexpr std::string_view RECEIVER_HOLDS_OUR_UPLOAD =
    "对方仍有一个来自本机的传输在等待确认";
inline constexpr std::string_view RECEIVER_HOLDS_TOO_MANY =
    "对方有太多来自本机地址的传输在等待确认，请稍后再试";
inline constexpr std::string_view RECEIVER_BUSY = "对方等待确认的传输过多，请稍后再试";
inline constexpr std::string_view RECEIVER_DISK_FULL = "对方磁盘空间不足，无法接收此文件";
// A 2xx answer whose body cannot be read whole: it ends the send too (the receiver may have
// placed the file), with the cause after the prefix.
inline constexpr std::string_view UNREADABLE_ANSWER = "对方的应答无法读取: ";

// How long an attempt waits for each step before it gives the address up. The final answer comes
// after the receiver's user has decided, which the receiver waits 120 s for after the last byte,
// and after the receiver has hashed the whole file: the wait grows by the time that a slow disk
// takes to read it (a rate of 0: no growth).
struct UploadDeadlines {
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  std::chrono::milliseconds answer{std::chrono::seconds(10)};      // to /ping and to /status, each
  std::chrono::milliseconds body_stall{std::chrono::seconds(60)};  // no byte of the body taken
  std::chrono::milliseconds final_answer{std::chrono::seconds(150)};  // after the body's last byte
  std::uint64_t receiver_hash_rate = 50 * 1024 * 1024;                // bytes a second
};

// progress(sent, total): `sent` counts the resume offset; called from the runtime thread that
// drives the body, once per piece handed to the network.
using ProgressFn = std::function<void(std::uint64_t sent, std::uint64_t total)>;

// Tries each address in turn (hash, /ping, /status, POST /upload) until one attempt gets a 2xx
// answer; every failed attempt is logged at WARN. An unreachable address, a broken connection,
// a missed deadline or another error moves on to the next address, and after the last one the
// send fails with "全部 IP 均不可达: {last cause}". A 403, 409, 503 or 507, or a 2xx answer whose
// body cannot be read, ends the send at once with one of the texts above: the receiver was
// reached and has answered for this device.
// The attempts run on a strand of the calling executor, so that a connection and its deadline
// never run on two threads at once, whatever that executor is. A file longer than one read
// (HASH_CHUNK) is hashed as a blocking job on `file_jobs`, so that a long read does not hold up
// the calling executor. Cancelling the coroutine (terminal cancellation) drops the attempt at its
// next suspension point after the hash, closing its connection and file; it then ends with
// operation_aborted and reports nothing.
boost::asio::awaitable<Result<UploadOutcome>> upload_to_device(
    std::vector<std::string> candidates, std::uint16_t port, std::string path,
    std::shared_ptr<const ProgressFn> progress, std::string mid,
    boost::asio::any_io_executor file_jobs, UploadDeadlines deadlines = {});

// A 2xx body read leniently: members of the wrong type, or a body that is not a JSON object,
// give their empty values.
UploadOutcome parse_upload_outcome(std::string_view body);
// `received` of a /status body when it is a non-negative integer, else 0.
std::uint64_t parse_status_received(std::string_view body);
// "HTTP 403 Forbidden"; "HTTP 599 <unknown status code>".
std::string http_status_error(unsigned status);

}  // namespace vobrent::transport
