#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/constants.h"
#include "core/folders.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/text.h"
#include "core/threads.h"

namespace vobrent::app {

namespace {

constexpr std::size_t REQUEST_MAX = 64;
// How long the server waits for a client's request: one silent client must not hold up the next.
constexpr timeval REQUEST_WAIT{2, 0};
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

Status make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error(format_text("cannot create {}: {}", dir.string(), ec.message()));
  // Only the user may reach the lock and the socket.
  if (chmod(dir.c_str(), S_IRWXU) != 0) return os_failure("cannot restrict", dir, errno);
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

void write_line(int fd, const char* line) {
  (void)send(fd, line, std::strlen(line), MSG_NOSIGNAL);
}

// Reads up to the first newline; what came in (the newline included when it came).
std::string read_line(int fd, std::size_t max) {
  std::string text;
  char buffer[REQUEST_MAX];
  while (text.size() < max && text.find('\n') == std::string::npos) {
    const ssize_t n = recv(fd, buffer, std::min(sizeof(buffer), max - text.size()), 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void answer(int fd, const std::function<void()>& present) {
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &REQUEST_WAIT, sizeof(REQUEST_WAIT));
  if (!same_user(fd)) {
    log::warn(log::APP, "another user's request on the instance socket refused");
    write_line(fd, OTHER_USER);
    return;
  }
  const std::string request = read_line(fd, REQUEST_MAX);
  if (request != PRESENT_REQUEST) {
    log::warn(log::APP, "unknown request on the instance socket: {}", json_quoted(request));
    write_line(fd, UNKNOWN_REQUEST);
    return;
  }
  log::info(log::APP, "another launch of the program: bringing the window forward");
  present();
  write_line(fd, PRESENT_DONE);
}

// One attempt: connects, sends the request and reads the answer line, waiting at most `wait`.
Result<std::string> request_present(const sockaddr_un& address, std::chrono::milliseconds wait) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return make_error(errno_text(errno));
  // A program that has the socket but never answers must not hold this launch for ever.
  const auto ms = std::max<std::int64_t>(wait.count(), 1);
  const timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return make_error(errno_text(errno));
  }
  write_line(fd.get(), PRESENT_REQUEST);
  return read_line(fd.get(), REQUEST_MAX);
}

}  // namespace

Result<fs::path> instance_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && fs::path(runtime).is_absolute()) {
    return fs::path(runtime) / APP_IDENTIFIER;
  }
  return folders::app_config_dir();
}

Result<std::optional<InstanceClaim>> claim_instance(const fs::path& dir) {
  if (Status made = make_private_dir(dir); !made) return make_error(made.error());
  const fs::path lock_path = dir / INSTANCE_LOCK_NAME;
  UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!lock.valid()) return os_failure("cannot open", lock_path, errno);
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<InstanceClaim>();
    return os_failure("cannot lock", lock_path, errno);
  }
  auto listener = listen_on(dir / INSTANCE_SOCKET_NAME);
  if (!listener) return make_error(listener.error());
  return std::optional<InstanceClaim>(InstanceClaim{std::move(lock), std::move(*listener)});
}

Status ask_to_present(const fs::path& dir, std::chrono::milliseconds timeout) {
  const fs::path path = dir / INSTANCE_SOCKET_NAME;
  auto address = socket_address(path);
  if (!address) return make_error(address.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "no answer";
  for (;;) {
    // The running program may have taken the lock but not yet be listening.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto answered = request_present(*address, left);
    if (answered && *answered == PRESENT_DONE) return {};
    last = answered ? format_text("answer {}", json_quoted(*answered)) : answered.error();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(CONNECT_RETRY);
  }
  return make_error(
      format_text("the running program did not answer on {}: {}", path.string(), last));
}

bool serve_instance_requests(UniqueFd listener, std::function<void()> present) {
  auto shared = std::make_shared<UniqueFd>(std::move(listener));
  return start_named_thread("instance", [shared, present = std::move(present)] {
    for (;;) {
      UniqueFd client(accept4(shared->get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        log::error(log::APP, "the instance socket fails: {}", errno_text(errno));
        return;
      }
      answer(client.get(), present);
    }
  });
}

Launch claim_or_hand_over(const fs::path& dir, std::chrono::milliseconds answer_timeout) {
  // The log is not open yet (and belongs to the running program): messages go to stderr.
  auto claimed = claim_instance(dir);
  if (!claimed) {
    std::fprintf(stderr, "vobrent: cannot make sure that only one program runs: %s\n",
                 claimed.error().c_str());
    return {};
  }
  if (*claimed) return Launch{std::nullopt, std::move(*claimed)};
  if (Status asked = ask_to_present(dir, answer_timeout); !asked) {
    std::fprintf(stderr, "vobrent: already running, but %s\n", asked.error().c_str());
    return Launch{1, std::nullopt};
  }
  return Launch{0, std::nullopt};
}

}  // namespace vobrent::app
