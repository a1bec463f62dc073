#include "app/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/text.h"
#include "core/threads.h"

namespace vobrent::app {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t REQUEST_MAX = 64;
constexpr auto CONNECT_RETRY = std::chrono::milliseconds(50);
constexpr const char* UNKNOWN_REQUEST = "error: unknown request\n";
constexpr const char* OTHER_USER = "error: not the same user\n";

Error os_failure(std::string_view what, const fs::path& path, int err) {
  return make_error(format_text("{} {}: {}", what, path.string(), errno_text(err)));
}

// A line from a peer as a quoted JSON text: control characters and bad bytes stay readable.
std::string json_quoted(std::string_view text) {
  return nlohmann::json(lossy_utf8(text)).dump();
}

// "net-<inode>" of this process's network namespace; "net" where /proc cannot tell.
std::string network_namespace_name() {
  struct stat st {};
  if (stat("/proc/self/ns/net", &st) != 0) return "net";
  return "net-" + std::to_string(st.st_ino);
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) {
    return make_error(format_text("socket path too long: {}", text));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Makes `dir` (owner only), or takes the one there when it is a folder of this user and not a
// link: /tmp is everybody's, and another user's folder would put the lock and the socket in
// their hands.
Status make_private_dir(const fs::path& dir) {
  if (mkdir(dir.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    return os_failure("cannot create", dir, errno);
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return os_failure("cannot inspect", dir, errno);
  if (!S_ISDIR(st.st_mode)) return make_error(format_text("{} is not a folder", dir.string()));
  if (st.st_uid != geteuid()) {
    return make_error(format_text("{} belongs to another user (uid {})", dir.string(), st.st_uid));
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && chmod(dir.c_str(), S_IRWXU) != 0) {
    return os_failure("cannot restrict", dir, errno);
  }
  return {};
}

Result<UniqueFd> listen_on(const fs::path& path) {
  auto address = socket_address(path);
  if (!address) return make_error(address.error());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return os_failure("cannot make a socket for", path, errno);
  // A socket file left by an earlier program: its lock is gone, so it serves nobody.
  (void)unlink(path.c_str());
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
      listen(fd.get(), 8) != 0) {
    return os_failure("cannot listen on", path, errno);
  }
  return fd;
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
}

// The lines are a few bytes: they fit the socket's buffer, and nothing waits to write them.
bool write_line(int fd, const char* line) {
  const auto size = static_cast<ssize_t>(std::strlen(line));
  return send(fd, line, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT) == size;
}

// Reads up to the first newline, waiting for bytes until `deadline`; what came (the newline
// included when it came).
std::string read_line(int fd, std::size_t max, Clock::time_point deadline) {
  std::string text;
  char buffer[REQUEST_MAX];
  while (text.size() < max && text.find('\n') == std::string::npos) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    const int n_ready =
        poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (n_ready < 0 && errno == EINTR) continue;
    if (n_ready <= 0) break;
    const ssize_t n = recv(fd, buffer, std::min(sizeof(buffer), max - text.size()), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// One request, within `deadline`. A Unix socket connects at once or not at all: a program that
// does not listen (starting, quitting) or whose queue is full (stopped, busy) gives no answer,
// and the caller may try again while its time lasts.
Status request_present(const fs::path& path, Clock::time_point deadline) {
  auto address = socket_address(path);
  if (!address) return make_error(address.error());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return make_error(errno_text(errno));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ECONNREFUSED) {
      return make_error(
          format_text("it does not listen (starting or quitting): {}", errno_text(err)));
    }
    if (err == EAGAIN) return make_error("its queue is full (stopped or busy)");
    return make_error(errno_text(err));
  }
  if (!write_line(fd.get(), PRESENT_REQUEST)) return make_error(errno_text(errno));
  const std::string answer = read_line(fd.get(), REQUEST_MAX, deadline);
  if (answer == PRESENT_DONE) return {};
  return make_error(answer.empty() ? "no answer" : format_text("answer {}", json_quoted(answer)));
}

// Calls `attempt` until it returns true or `deadline` has passed, pausing between attempts.
template <class Attempt>
bool retry_until(Clock::time_point deadline, Attempt attempt) {
  for (;;) {
    if (attempt()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(CONNECT_RETRY, deadline - now));
  }
}

std::string no_answer_text(const fs::path& dir, std::chrono::milliseconds timeout,
                           const std::string& why) {
  return format_text("the running program did not answer on {} within {} ms: {}",
                     (dir / INSTANCE_SOCKET_NAME).string(), timeout.count(), why);
}

}  // namespace

fs::path instance_dir_in(const fs::path& base) {
  return base / format_text("{}-{}", APP_IDENTIFIER, geteuid()) / network_namespace_name();
}

fs::path instance_dir() {
  return instance_dir_in("/tmp");
}

Result<std::optional<InstanceClaim>> claim_instance(const fs::path& dir) {
  for (const fs::path& folder : {dir.parent_path(), dir}) {
    if (Status made = make_private_dir(folder); !made) return make_error(made.error());
  }
  UniqueFd lock(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock.valid()) return os_failure("cannot open", dir, errno);
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<InstanceClaim>();
    return os_failure("cannot lock", dir, errno);
  }
  const fs::path socket = dir / INSTANCE_SOCKET_NAME;
  auto listener = listen_on(socket);
  if (!listener) return make_error(listener.error());
  return std::optional<InstanceClaim>(InstanceClaim{std::move(lock), std::move(*listener), socket});
}

Status ask_to_present(const fs::path& dir, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string why = "no answer";
  const bool presented = retry_until(deadline, [&] {
    Status asked = request_present(dir / INSTANCE_SOCKET_NAME, deadline);
    if (!asked) why = asked.error();
    return asked.ok();
  });
  if (presented) return {};
  return make_error(no_answer_text(dir, timeout, why));
}

struct InstanceServer::Shared {
  std::mutex mu;
  bool stopped = false;  // guarded by mu
  UniqueFd listener;
  fs::path socket;
  std::function<void()> present;

  bool is_stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

  void answer(int fd) {
    const auto deadline = Clock::now() + REQUEST_DEADLINE;
    if (!same_user(fd)) {
      log::warn(log::APP, "another user's request on the instance socket refused");
      (void)write_line(fd, OTHER_USER);
      return;
    }
    const std::string request = read_line(fd, REQUEST_MAX, deadline);
    if (request != PRESENT_REQUEST) {
      log::warn(log::APP, "unknown request on the instance socket: {}", json_quoted(request));
      (void)write_line(fd, UNKNOWN_REQUEST);
      return;
    }
    // Under the lock: once stop() has returned, no launch hears "ok" from this program.
    std::lock_guard lock(mu);
    if (stopped) {
      log::info(log::APP, "another launch of the program while it quits: left unanswered");
      return;
    }
    log::info(log::APP, "another launch of the program: bringing the window forward");
    present();
    (void)write_line(fd, PRESENT_DONE);
  }

  void serve() {
    for (;;) {
      UniqueFd client(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client.valid()) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (is_stopped()) return;  // the listener was shut down
        log::error(log::APP, "the instance socket fails: {}", errno_text(errno));
        return;
      }
      answer(client.get());
    }
  }
};

bool InstanceServer::start(UniqueFd listener, fs::path socket, std::function<void()> present) {
  shared_ = std::make_shared<Shared>();
  shared_->listener = std::move(listener);
  shared_->socket = std::move(socket);
  shared_->present = std::move(present);
  return start_named_thread("instance", [shared = shared_] { shared->serve(); });
}

void InstanceServer::stop() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  if (shared_->stopped) return;
  shared_->stopped = true;
  // Wakes the thread from accept() (which then fails), and refuses the connections that wait;
  // without the file, later launches find nothing to connect to and wait for the lock instead.
  (void)shutdown(shared_->listener.get(), SHUT_RDWR);
  (void)unlink(shared_->socket.c_str());
}

Launch claim_or_hand_over(const fs::path& dir, std::chrono::milliseconds timeout) {
  // The log is not open yet (and belongs to the running program): messages go to stderr.
  const auto deadline = Clock::now() + timeout;
  std::optional<Launch> decided;
  std::string why = "no answer";
  // The lock is tried before each request: a program that quits lets it go, and this launch
  // then runs in its place.
  retry_until(deadline, [&] {
    auto claimed = claim_instance(dir);
    if (!claimed) {
      std::fprintf(stderr, "vobrent: cannot make sure that only one program runs: %s\n",
                   claimed.error().c_str());
      decided = Launch{};
    } else if (*claimed) {
      decided = Launch{std::nullopt, std::move(*claimed)};
    } else if (Status asked = request_present(dir / INSTANCE_SOCKET_NAME, deadline); asked) {
      decided = Launch{0, std::nullopt};
    } else {
      why = asked.error();
    }
    return decided.has_value();
  });
  if (decided) return std::move(*decided);
  std::fprintf(stderr, "vobrent: already running, but %s\n",
               no_answer_text(dir, timeout, why).c_str());
  return Launch{1, std::nullopt};
}

}  // namespace vobrent::app
