// What the upload handler and its parts share: the timings, the request body it pulls from its
// connection, and the handler's context.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/protocol.h"
#include "shell/app.h"
#include "transport/buffer_pool.h"
#include "transport/disk_reserve.h"
#include "transport/events.h"
#include "transport/incoming_state.h"

namespace vobrent::transport {

struct ReceiverTimings {
  std::chrono::milliseconds progress_tick{250};
  std::chrono::milliseconds progress_min_interval{500};
  std::chrono::milliseconds decision_timeout{120'000};
  // A body that delivers less than `body_stall_bytes` in this much time spent waiting for it, its
  // connection still open, is given up (see body_progress.h).
  std::chrono::milliseconds body_stall_timeout{30'000};
  std::uint64_t body_stall_bytes = 64 * 1024;
};

// The request body as the handler pulls it from its connection.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Fills `into` from the body as far as it goes. Returns the bytes stored and the error that
  // stopped it, if any; 0 bytes without an error is the end of the body.
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read(
      std::span<char> into) = 0;
  // When a byte of the body last arrived (the time of the request head before that).
  virtual std::chrono::steady_clock::time_point last_arrival() const = 0;
  // The whole body has been read.
  virtual bool finished() const = 0;
  // At most how many bytes of the body a read now takes without waiting for the peer (with a
  // chunked body, the framing's bytes too).
  virtual std::uint64_t ready() const = 0;
  // Completes when the body has bytes to read, has ended or has failed; a read that follows does
  // not wait for the peer (except for the rest of a chunk of a chunked body).
  virtual boost::asio::awaitable<void> wait_readable() = 0;
  // Drops the connection at once; a read in progress fails.
  virtual void abort() = 0;
  // Stops reading the body, keeping the connection for an answer: a read in progress, and every
  // later one, fails with operation_aborted.
  virtual void interrupt() = 0;
  // Once the body has ended: completes with true when the peer closes or resets the connection,
  // or with false when it can no longer tell (the peer sent more than a request head's worth of
  // bytes ahead, which are kept for the next request). Cancellable.
  virtual boost::asio::awaitable<bool> wait_hang_up() = 0;
  // The connection was dropped because the body broke the stall rule.
  virtual bool stalled() const = 0;
};

struct UploadContext {
  shell::App& app;
  IncomingState& state;
  boost::asio::any_io_executor file_pool;  // blocking file work runs here
  BufferPool& buffers;                     // the bodies pass through these
  DiskReserve& reserve;                    // what unaccepted bytes leave free
  ReceiverTimings timings;
  std::size_t max_waiting_offers = MAX_WAITING_OFFERS;  // from all addresses together
};

}  // namespace vobrent::transport
