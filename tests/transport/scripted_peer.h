// Receivers on 127.0.0.1 written with plain sockets, for the upload client's tests: one that
// follows a script (how it answers the upload, where its first connection stalls), and one whose
// connects never complete.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vobrent::transport::testing {

// A listening socket on 127.0.0.1 at a port of the system's choice.
inline int listen_on_loopback(int backlog, std::uint16_t& port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
  }
  port = ntohs(a.sin_port);
  return fd;
}

// The next request head on connection `c`, or "" when the connection ends first; bytes read
// beyond it stay in `pending`.
inline std::string read_head(int c, std::string& pending) {
  char buf[4096];
  for (;;) {
    if (auto end = pending.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      return head;
    }
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return {};
    pending.append(buf, static_cast<size_t>(n));
  }
}

// An answer with a JSON body.
inline void reply(int c, unsigned status, const std::string& body) {
  const std::string r = "HTTP/1.1 " + std::to_string(status) +
                        " Scripted\r\ncontent-type: application/json\r\ncontent-length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(c, r.data(), r.size(), MSG_NOSIGNAL);
}

class ScriptedPeer {
 public:
  // Where the first connection stops reading and answering (it holds on until the peer is
  // destroyed); later connections are served in full.
  enum class Stall { none, ping_answer, status_answer, body, upload_answer };
  struct Script {
    Stall first_connection = Stall::none;
    unsigned upload_status = 200;  // the answer to every upload
    // When not 0: the body is read `pace_bytes` at a time, `pace_gap` apart.
    size_t pace_bytes = 0;
    std::chrono::milliseconds pace_gap{0};
    std::string reason = "scripted";  // of the JSON body of an upload answer other than 200
    // When not empty: the upload's answer as these bytes, in place of a JSON answer.
    std::string raw_answer{};
    // After the raw answer: a chunk of one byte every 20 ms until the peer goes, or the end of
    // the connection.
    enum class Then { hold, trickle, close } then = Then::hold;
  };

  explicit ScriptedPeer(Script script) : script_(script) {
    // Small buffers: a body that is not read stops the sender at once.
    listener_ = listen_on_loopback(8, port_, 64 * 1024);
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedPeer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepting_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : connections_)
        ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : serving_)
      t.join();
    for (int c : connections_)
      ::close(c);
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  int uploads() const { return uploads_.load(); }       // upload heads read
  int connections() const { return accepted_.load(); }  // connections accepted

 private:
  void accept_loop() {
    for (;;) {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      const int nth = accepted_++;
      std::lock_guard lock(mu_);
      connections_.push_back(c);
      serving_.emplace_back(
          [this, c, nth] { serve(c, nth == 0 ? script_.first_connection : Stall::none); });
    }
  }

  void hold() {
    while (!stopping_)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  static std::uint64_t content_length(std::string head) {
    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
    const auto at = head.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoull(head.substr(at + 17));
  }

  // Reads `n` body bytes, the first of them from `pending`; false when the connection ends.
  bool read_body(int c, std::string& pending, std::uint64_t n) {
    const std::uint64_t taken = std::min<std::uint64_t>(n, pending.size());
    pending.erase(0, static_cast<size_t>(taken));
    n -= taken;
    std::vector<char> buf(script_.pace_bytes ? script_.pace_bytes : 256 * 1024);
    while (n > 0) {
      const ssize_t got =
          ::recv(c, buf.data(), static_cast<size_t>(std::min<std::uint64_t>(n, buf.size())), 0);
      if (got <= 0) return false;
      n -= static_cast<std::uint64_t>(got);
      if (script_.pace_bytes) std::this_thread::sleep_for(script_.pace_gap);
    }
    return true;
  }

  void serve(int c, Stall stall) {
    std::string pending;
    for (;;) {
      const std::string head = read_head(c, pending);
      if (head.empty()) return;
      if (head.rfind("GET /ping", 0) == 0) {
        if (stall == Stall::ping_answer) return hold();
        reply(c, 200, R"({"ok":true,"v":1})");
      } else if (head.rfind("GET /status", 0) == 0) {
        if (stall == Stall::status_answer) return hold();
        reply(c, 200, R"({"received":0})");
      } else if (head.rfind("POST /upload", 0) == 0) {
        ++uploads_;
        if (stall == Stall::body) return hold();
        if (!read_body(c, pending, content_length(head))) return;
        if (stall == Stall::upload_answer) return hold();
        if (!script_.raw_answer.empty()) return answer_raw(c);
        const unsigned s = script_.upload_status;
        reply(c, s,
              s == 200 ? R"({"hash":"h","ok":true,"path":"/in/f.bin"})"
                       : R"({"ok":false,"reason":")" + script_.reason + R"("})");
      } else {
        return;
      }
    }
  }

  void answer_raw(int c) {
    (void)::send(c, script_.raw_answer.data(), script_.raw_answer.size(), MSG_NOSIGNAL);
    switch (script_.then) {
      case Script::Then::hold:
        return hold();
      case Script::Then::close:
        ::shutdown(c, SHUT_RDWR);
        return;
      case Script::Then::trickle:
        while (!stopping_ && ::send(c, "1\r\nx\r\n", 6, MSG_NOSIGNAL) == 6)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
    }
  }

  const Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> uploads_{0};
  std::mutex mu_;
  std::vector<int> connections_;
  std::vector<std::thread> serving_;
  std::thread accepting_;
};

// A listener whose accept queue is full and never drained: the system drops new connection
// requests, so a connect to it neither succeeds nor fails.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = listen_on_loopback(0, port_);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      ADD_FAILURE() << "cannot fill the accept queue";
  }
  ~FullBacklog() {
    ::close(filler_);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vobrent::transport::testing
