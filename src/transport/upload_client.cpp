#include "transport/upload_client.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/os_error.h"
#include "core/protocol.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "transport/async_util.h"
#include "transport/file_hash.h"
#include "transport/form_query.h"
#include "transport/names.h"
#include "transport/step_deadline.h"

namespace vobrent::transport {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t RESPONSE_BODY_LIMIT = 1024 * 1024;
constexpr std::string_view RESPONSE_TOO_LONG = "应答正文超过 1 MiB";

using ResponseParser = http::response_parser<http::string_body>;

// Reads answer heads into a fresh `p` each until the final one: a server may send interim (1xx)
// answers unasked, each a head without body, and the answer to the request comes after them.
asio::awaitable<error_code> read_final_head(tcp::socket& sock, boost::beast::flat_buffer& buf,
                                            std::optional<ResponseParser>& p) {
  for (;;) {
    p.emplace();
    p->body_limit(RESPONSE_BODY_LIMIT);
    auto [ec, n] = co_await http::async_read_header(sock, buf, *p, use_tuple);
    if (ec || p->get().result_int() >= 200) co_return ec;
  }
}

// Ends a cancelled coroutine here, before it can report anything.
asio::awaitable<void> stop_if_cancelled() {
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// The steps of an attempt that have a deadline (UploadDeadlines).
enum class Step { connect, ping, status, body, final_answer };

// "5 秒"; "300 毫秒" for a limit that is not whole seconds.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return format_text("{} 秒", d.count() / 1000);
  return format_text("{} 毫秒", d.count());
}

// The cause of a missed deadline, as the attempt's error text ends.
std::string missed_deadline_text(Step step, const UploadDeadlines& d) {
  switch (step) {
    case Step::connect:
      return format_text("{}内未能建立连接", duration_text(d.connect));
    case Step::ping:
      return format_text("/ping 在 {}内没有应答", duration_text(d.answer));
    case Step::status:
      return format_text("/status 在 {}内没有应答", duration_text(d.answer));
    case Step::body:
      return format_text("对方 {}未接收任何数据", duration_text(d.body_stall));
    case Step::final_answer:
      break;
  }
  return format_text("文件发送完毕后 {}内没有应答", duration_text(d.final_answer));
}

// The deadlines of an attempt on a file of `size` bytes: the final answer may come later by the
// time that the receiver takes to hash the whole file.
UploadDeadlines deadlines_for(std::uint64_t size, UploadDeadlines d) {
  if (const std::uint64_t rate = d.receiver_hash_rate; rate > 0) {
    const std::uint64_t ms = size / rate * 1000 + size % rate * 1000 / rate;
    d.final_answer += std::chrono::milliseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(ms, std::chrono::milliseconds::max().count() / 2)));
  }
  return d;
}

// A head and (for 2xx or small routes) the body of one answer.
struct Answer {
  error_code head_error;  // no answer head
  unsigned status = 0;
  std::string body;
  error_code body_error;  // the body could not be read whole: it stays empty
};

// The connections of one attempt to one address; a closed connection is reopened for the next
// request. Each step runs against its deadline: a missed one closes the connection, and cause()
// names it. Nothing outlives the attempt. `ex` must be serial (upload_to_device's strand).
class PeerConnection {
 public:
  PeerConnection(asio::any_io_executor ex, tcp::endpoint ep, std::string host,
                 const UploadDeadlines& limits)
      : sock_(ex), deadline_(sock_), ep_(ep), host_(std::move(host)), limits_(limits) {}
  // A connection whose exchanges are complete is reset rather than closed: the side that closes
  // first keeps its port in TIME_WAIT for a minute, and a folder of tens of thousands of small
  // files, one connection each, would use up the local ports ("Cannot assign requested
  // address") and slow every connect down long before that.
  ~PeerConnection() {
    if (idle_ && sock_.is_open()) {
      error_code ignored;
      sock_.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    close();
  }

  tcp::socket& socket() { return sock_; }
  boost::beast::flat_buffer& buffer() { return buf_; }

  // From now on `step` runs against its deadline. The body's clock restarts with each byte the
  // socket takes (progress()) and each byte the peer takes from the socket's queue: with a full
  // send buffer of some MiB the socket takes nothing until the peer has taken half of it. The
  // final answer's clock too starts again while the peer still takes the body's last bytes.
  void begin(Step step) {
    step_ = step;
    if (step == Step::body || step == Step::final_answer) {
      queued_ = unacknowledged();
      deadline_.start(limit_of(step), [this] { return peer_took_bytes(); });
    } else {
      deadline_.start(limit_of(step));
    }
  }
  void progress() {
    deadline_.progress();
    queued_ = unacknowledged();
  }
  // Whether the last step missed its deadline.
  bool timed_out() const { return deadline_.expired(); }
  // Why the last operation failed: the missed deadline, or `ec`.
  std::string cause(const error_code& ec) const {
    return timed_out() ? missed_deadline_text(step_, limits_) : ec.message();
  }
  // Why the body of an answer whose head arrived could not be read.
  std::string body_cause(const error_code& ec) const {
    if (ec == http::error::body_limit) return std::string(RESPONSE_TOO_LONG);
    if (timed_out())
      return format_text("文件发送完毕后 {}内没有收到完整的应答",
                         duration_text(limits_.final_answer));
    return "应答正文不完整: " + ec.message();
  }

  // Every request begins here.
  asio::awaitable<error_code> ensure_open() {
    idle_ = false;
    if (sock_.is_open()) co_return error_code();
    buf_.clear();
    begin(Step::connect);
    auto [ec] = co_await sock_.async_connect(ep_, use_tuple);
    deadline_.stop();
    if (ec) {
      close();
      co_return ec;
    }
    error_code ignored;
    sock_.set_option(tcp::no_delay(true), ignored);
    co_return error_code();
  }

  std::string head(std::string_view method, const std::string& target,
                   std::string_view extra = {}) const {
    std::string h;
    h.reserve(256 + target.size());
    h.append(method).append(" ").append(target).append(" HTTP/1.1\r\nhost: ").append(host_);
    h.append("\r\naccept: */*\r\n").append(extra).append("\r\n");
    return h;
  }

  // GET `target` as `step`; the answer's body is read so that the connection can carry the next
  // request.
  asio::awaitable<Answer> get(const std::string& target, Step step) {
    Answer a;
    if (auto ec = co_await ensure_open()) {
      a.head_error = ec;
      co_return a;
    }
    begin(step);
    const std::string h = head("GET", target);
    if (auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(h), use_tuple); ec) {
      deadline_.stop();
      close();
      a.head_error = ec;
      co_return a;
    }
    Answer answer = co_await read_answer();
    deadline_.stop();
    co_return answer;
  }

  asio::awaitable<Answer> read_answer() {
    Answer a;
    std::optional<ResponseParser> p;
    if (auto ec = co_await read_final_head(sock_, buf_, p)) {
      close();
      a.head_error = ec;
      co_return a;
    }
    co_return co_await finish_answer(*p);
  }

  // The rest of an answer whose head is in `p`; a body that cannot be read stays empty.
  asio::awaitable<Answer> finish_answer(ResponseParser& p) {
    Answer a;
    a.status = p.get().result_int();
    auto [ec, n] = co_await http::async_read(sock_, buf_, p, use_tuple);
    if (!ec) a.body = std::move(p.get().body());
    a.body_error = ec;
    if (ec || !p.get().keep_alive()) close();
    idle_ = !ec && buf_.size() == 0;
    co_return a;
  }

  void close() {
    error_code ignored;
    if (sock_.is_open()) sock_.close(ignored);
    idle_ = false;
  }

 private:
  // Bytes handed to the socket that the peer has not acknowledged yet.
  int unacknowledged() {
    int n = 0;
    return ::ioctl(sock_.native_handle(), SIOCOUTQ, &n) == 0 ? n : 0;
  }
  bool peer_took_bytes() {
    const int now = unacknowledged();
    const bool took = now < queued_;
    queued_ = now;
    return took;
  }

  StepDeadline::Duration limit_of(Step step) const {
    switch (step) {
      case Step::connect:
        return limits_.connect;
      case Step::ping:
      case Step::status:
        return limits_.answer;
      case Step::body:
        return limits_.body_stall;
      case Step::final_answer:
        break;
    }
    return limits_.final_answer;
  }

  bool idle_ = false;  // every request sent has had its whole answer
  tcp::socket sock_;
  StepDeadline deadline_;  // after sock_: it closes sock_, so it goes first
  Step step_ = Step::connect;
  int queued_ = 0;  // unacknowledged() when last looked at
  tcp::endpoint ep_;
  std::string host_;
  UploadDeadlines limits_;
  boost::beast::flat_buffer buf_;
};

// sendfile cannot be given MSG_NOSIGNAL: to a peer that has gone (killed mid-transfer) it raises
// SIGPIPE. Both programs ignore SIGPIPE from their start, but this client does not rely on its
// host: in a process that keeps the default action (a test program, a tool built on the library)
// the signal would end the whole process. So SIGPIPE is held back on this thread for the call
// and the one it raised is taken off again, so the failure shows only as EPIPE.
ssize_t sendfile_without_sigpipe(int sock, int fd, off_t* pos, size_t count) {
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  const ssize_t n = ::sendfile(sock, fd, pos, count);
  const int err = errno;
  if (n < 0 && err == EPIPE) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = err;
  return n;
}

// A failed connection, as the text its error carries.
Status net_failure(const error_code& ec) {
  return make_error(ec.message());
}

// The file from `offset` to `size`, handed to the socket in HASH_CHUNK pieces (sendfile, or
// read and write where the file does not support it), one progress call per piece. Every byte
// the socket takes restarts the body's deadline; after the last one the final answer's runs. A
// failure of the file closes the connection.
asio::awaitable<Status> send_file_body(PeerConnection& conn, int fd, std::uint64_t offset,
                                       std::uint64_t size,
                                       std::shared_ptr<const ProgressFn> progress) {
  tcp::socket& sock = conn.socket();
  error_code ec;
  sock.native_non_blocking(true, ec);
  if (ec) co_return net_failure(ec);
  auto local_failure = [&](std::string text) {
    conn.close();  // the answer will not come: end the exchange
    return Status(make_error(std::move(text)));
  };
  off_t pos = static_cast<off_t>(offset);
  std::uint64_t sent = offset;
  bool use_sendfile = true;
  std::unique_ptr<char[]> buf;
  while (sent < size) {
    const size_t piece = static_cast<size_t>(std::min<std::uint64_t>(HASH_CHUNK, size - sent));
    size_t done = 0;
    while (done < piece) {
      ssize_t n;
      if (use_sendfile) {
        n = sendfile_without_sigpipe(sock.native_handle(), fd, &pos, piece - done);
        if (n < 0 && (errno == EINVAL || errno == ENOSYS) && sent == offset && done == 0) {
          use_sendfile = false;
          continue;
        }
      } else {
        if (!buf) buf.reset(new char[HASH_CHUNK]);
        n = ::pread(fd, buf.get(), piece - done, pos);
        if (n > 0) {
          auto [wec, wn] = co_await asio::async_write(
              sock, asio::buffer(buf.get(), static_cast<size_t>(n)), use_tuple);
          if (wec) co_return net_failure(wec);
          pos += n;
        }
      }
      if (n > 0) {
        done += static_cast<size_t>(n);
        conn.progress();
        continue;
      }
      if (n == 0) co_return local_failure("file ended before its declared length");
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN) {
        auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, use_tuple);
        if (wec) co_return net_failure(wec);
        continue;
      }
      if (err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ETIMEDOUT ||
          err == EHOSTUNREACH || err == ENETUNREACH || err == ENETDOWN)
        co_return net_failure(error_code(err, boost::system::system_category()));
      co_return local_failure(os_error_text(err));
    }
    sent += piece;
    (*progress)(sent, size);
  }
  conn.begin(Step::final_answer);
  co_return Status::success();
}

// Stops the body as soon as the final answer's head arrives; an ended body waits for the answer.
struct AnswerFirst {
  asio::cancellation_type operator()(const std::exception_ptr&, const Status&) const {
    return asio::cancellation_type::none;
  }
  asio::cancellation_type operator()(const std::exception_ptr&, const error_code&) const {
    return asio::cancellation_type::terminal;
  }
};

std::string status_target(const std::string& mid, const std::string& name) {
  return std::string(STATUS_ROUTE) + "?" + encode_form({{MID_KEY, mid}, {NAME_KEY, name}});
}

std::string upload_target(const std::string& mid, const std::string& name, std::uint64_t size,
                          bool resume) {
  return std::string(UPLOAD_ROUTE) + "?" +
         encode_form({{MID_KEY, mid},
                      {NAME_KEY, name},
                      {SIZE_KEY, std::to_string(size)},
                      {RESUME_KEY, resume ? "true" : "false"}});
}

std::string upload_headers(const std::string& hash, std::uint64_t length) {
  return format_text("{}: {}\r\ncontent-length: {}\r\n", HASH_HEADER, hash, length);
}

struct AttemptInput {
  std::string address;
  std::uint16_t port = 0;
  std::string path;
  std::shared_ptr<const ProgressFn> progress;
  std::string mid;
  asio::any_io_executor file_jobs;
  UploadDeadlines deadlines;
};

// How one attempt ended: an outcome, or an error text and whether it ends the whole send.
struct AttemptEnd {
  AttemptEnd(UploadOutcome outcome) : result(std::move(outcome)) {}  // NOLINT: implicit
  AttemptEnd(Error e) : result(std::move(e)) {}                      // NOLINT: implicit
  // The receiver was reached and answered for this device: no other address would change that.
  static AttemptEnd definitive(std::string_view text) {
    AttemptEnd end(make_error(std::string(text)));
    end.final = true;
    return end;
  }
  Result<UploadOutcome> result;
  bool final = false;
};

// The text of a status that ends the send, or "" when the next address may still be tried. A
// 503 names the sender's address only when the receiver's reason does (or is unknown).
std::string_view definitive_answer_text(unsigned status, std::string_view reason = {}) {
  switch (status) {
    case 403:
      return REFUSED_BY_RECEIVER;
    case 409:
      return RECEIVER_HOLDS_OUR_UPLOAD;
    case 503:
      return reason == "receiver-busy" ? RECEIVER_BUSY : RECEIVER_HOLDS_TOO_MANY;
    case 507:
      return RECEIVER_DISK_FULL;
    default:
      return {};
  }
}

// The `reason` of a JSON answer body, "" when it has none.
std::string answer_reason(std::string_view body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return {};
  const auto it = j.find("reason");
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_success(unsigned status) {
  return status >= 200 && status <= 299;
}

struct MeasuredFile {
  std::uint64_t size = 0;
  std::string hash;
};

// A file that fits in one read is hashed right here; a longer one as a job on `file_jobs`, so
// that a slow read does not hold up the other sends of this executor (a lane). The hop costs
// more than the whole read of a small file. The error is the attempt's text.
asio::awaitable<Result<MeasuredFile>> measure_file(const std::string& path,
                                                   asio::any_io_executor file_jobs) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) co_return make_error(os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  auto job = [path, size]() -> Result<MeasuredFile> {
    auto hash = file_hash(path);
    if (!hash) return make_error("文件读取失败: " + hash.error());
    return MeasuredFile{size, std::move(*hash)};
  };
  if (size <= HASH_CHUNK) co_return job();
  co_return co_await run_blocking(std::move(file_jobs), std::move(job));
}

asio::awaitable<AttemptEnd> attempt(const AttemptInput& in) {
  const Result<MeasuredFile> file = co_await measure_file(in.path, in.file_jobs);
  if (!file) co_return make_error(file.error());
  const std::uint64_t size = file->size;
  const std::string name = sent_file_name(in.path);

  error_code ec;
  const auto address = asio::ip::make_address(in.address, ec);
  if (ec) co_return make_error("无法连接设备: " + ec.message());
  PeerConnection conn(co_await asio::this_coro::executor, tcp::endpoint(address, in.port),
                      format_text("{}:{}", in.address, in.port), deadlines_for(size, in.deadlines));

  // A missed deadline fails the attempt even when the answer's head came in time.
  const Answer ping = co_await conn.get(PING_ROUTE, Step::ping);
  co_await stop_if_cancelled();
  if (ping.head_error || conn.timed_out())
    co_return make_error("无法连接设备: " + conn.cause(ping.head_error));

  const Answer status = co_await conn.get(status_target(in.mid, name), Step::status);
  co_await stop_if_cancelled();
  if (conn.timed_out()) co_return make_error("无法连接设备: " + conn.cause(status.head_error));
  std::uint64_t offset = status.head_error ? 0 : parse_status_received(status.body);
  // A partial file longer than this file is not a prefix of it: send the whole file.
  if (offset > size) offset = 0;

  UniqueFd fd(::open(in.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) co_return make_error("文件读取失败: " + os_error_text(errno));
  // No seek: the body is read from `offset` by position (sendfile, pread).
  const std::uint64_t remaining = size - offset;

  const std::string head = conn.head("POST", upload_target(in.mid, name, size, offset != 0),
                                     upload_headers(file->hash, remaining));
  if (auto oec = co_await conn.ensure_open()) co_return make_error("网络中断: " + conn.cause(oec));
  conn.begin(Step::body);
  if (auto [wec, n] = co_await asio::async_write(conn.socket(), asio::buffer(head), use_tuple); wec)
    co_return make_error("网络中断: " + conn.cause(wec));
  co_await stop_if_cancelled();

  auto ex = co_await asio::this_coro::executor;
  std::optional<ResponseParser> parser;
  // The answer is read while the body goes out, so that an early answer (409, 500) is heard.
  const auto joined =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, send_file_body(conn, fd.get(), offset, size, in.progress),
                         asio::deferred),
          asio::co_spawn(ex, read_final_head(conn.socket(), conn.buffer(), parser), asio::deferred))
          .async_wait(AnswerFirst{}, asio::use_awaitable);
  const std::exception_ptr body_ex = std::get<1>(joined);
  const Status body = std::get<2>(joined);
  if (const std::exception_ptr head_ex = std::get<3>(joined)) std::rethrow_exception(head_ex);
  const error_code head_ec = std::get<4>(joined);
  co_await stop_if_cancelled();
  // A head that announces a body beyond the limit is whole all the same: its status counts.
  if (head_ec == http::error::body_limit) {
    conn.close();
    const unsigned code = parser->get().result_int();
    if (is_success(code))
      co_return AttemptEnd::definitive(std::string(UNREADABLE_ANSWER) + conn.body_cause(head_ec));
    if (const auto text = definitive_answer_text(code); !text.empty())
      co_return AttemptEnd::definitive(text);
    co_return make_error(http_status_error(code));
  }
  if (head_ec) {
    conn.close();
    // A missed deadline, else the body's own failure, says more than the missing answer.
    if (conn.timed_out()) co_return make_error("网络中断: " + conn.cause(head_ec));
    co_return make_error("网络中断: " +
                         (!body_ex && !body.ok() ? body.error() : head_ec.message()));
  }
  const unsigned code = parser->get().result_int();
  if (code == 503) {  // its reason tells whom it blames
    const Answer answer = co_await conn.finish_answer(*parser);
    co_await stop_if_cancelled();
    co_return AttemptEnd::definitive(definitive_answer_text(code, answer_reason(answer.body)));
  }
  if (const auto text = definitive_answer_text(code); !text.empty())
    co_return AttemptEnd::definitive(text);
  if (!is_success(code)) co_return make_error(http_status_error(code));
  const Answer answer = co_await conn.finish_answer(*parser);
  co_await stop_if_cancelled();
  if (answer.body_error)
    co_return AttemptEnd::definitive(std::string(UNREADABLE_ANSWER) +
                                     conn.body_cause(answer.body_error));
  co_return parse_upload_outcome(answer.body);
}

// The result is optional only because co_spawn needs a result that it can default-construct;
// it always holds one.
asio::awaitable<std::optional<Result<UploadOutcome>>> try_addresses(
    std::vector<std::string> candidates, AttemptInput in) {
  std::string last_error;
  for (const auto& address : candidates) {
    in.address = address;
    AttemptEnd end = co_await attempt(in);
    co_await stop_if_cancelled();
    if (end.result) co_return std::move(end.result);
    if (end.final) {
      log::warn(log::TRANSPORT, "ip={} 失败: {}", address, end.result.error());
      co_return std::move(end.result);
    }
    log::warn(log::TRANSPORT, "ip={} 失败: {}，尝试下一个", address, end.result.error());
    last_error = end.result.error();
  }
  co_return make_error(format_text("全部 IP 均不可达: {}", last_error));
}

}  // namespace

UploadOutcome parse_upload_outcome(std::string_view body) {
  UploadOutcome out;
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return out;
  if (auto it = j.find("ok"); it != j.end() && it->is_boolean()) out.ok = it->get<bool>();
  if (auto it = j.find("hash"); it != j.end() && it->is_string()) out.hash = it->get<std::string>();
  if (auto it = j.find("path"); it != j.end() && it->is_string()) out.path = it->get<std::string>();
  return out;
}

std::uint64_t parse_status_received(std::string_view body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return 0;
  const auto it = j.find(RECEIVED_KEY);
  if (it == j.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

std::string http_status_error(unsigned status) {
  const auto s = http::int_to_status(status);
  // Beast also names three unregistered codes; those have no standard phrase.
  if (s == http::status::unknown || status == 444 || status == 499 || status == 599)
    return format_text("HTTP {} <unknown status code>", status);
  const auto reason = http::obsolete_reason(s);
  return format_text("HTTP {} {}", status, std::string_view(reason.data(), reason.size()));
}

asio::awaitable<Result<UploadOutcome>> upload_to_device(std::vector<std::string> candidates,
                                                        std::uint16_t port, std::string path,
                                                        std::shared_ptr<const ProgressFn> progress,
                                                        std::string mid,
                                                        asio::any_io_executor file_jobs,
                                                        UploadDeadlines deadlines) {
  // On the shared multi-threaded runtime the completions of one connection (its reads, its
  // writes, its deadline's timer) could otherwise run on two threads at once. Cancellation of
  // this coroutine reaches the attempts through co_spawn, on the strand.
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  const asio::any_io_executor strand = asio::make_strand(caller);
  AttemptInput input{.address = {},
                     .port = port,
                     .path = std::move(path),
                     .progress = std::move(progress),
                     .mid = std::move(mid),
                     .file_jobs = std::move(file_jobs),
                     .deadlines = deadlines};
  auto addresses = try_addresses(std::move(candidates), std::move(input));
  auto result = co_await asio::co_spawn(strand, std::move(addresses), asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace vobrent::transport
