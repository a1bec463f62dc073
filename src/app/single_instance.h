// One desktop program per user. Two programs of one user would announce one device on the LAN
// and fight over its ports: the second would serve nothing. So the first program locks its
// instance folder and listens on a Unix socket in it; a later launch finds the lock taken, asks
// the running program through the socket to bring its window forward, and ends before it starts
// anything of its own.
//
// The folder is found from the user id alone, never from the environment, so that a launch from
// a terminal over ssh or from cron (without XDG_RUNTIME_DIR, or with another HOME) finds the lock
// of the program on the desktop: /tmp/com.qorvix.vobrent-<uid>, owned by the user and private to
// them, holds one folder per network namespace. Programs in two namespaces bind ports of their
// own on networks of their own (containers; the hosts of the test LAN), so each may run one.
//
// A lock, not the socket alone: the kernel drops the lock when its holder ends however it ends,
// so a socket file left behind by a killed program never passes for a running one. The lock is
// taken on the folder itself, which also keeps cleaners of /tmp (systemd-tmpfiles skips a locked
// folder) away from the socket while the program runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/result.h"
#include "core/unique_fd.h"

namespace vobrent::app {

namespace fs = std::filesystem;

inline constexpr const char* INSTANCE_SOCKET_NAME = "instance.sock";
// The one request, and the answers to requests.
inline constexpr const char* PRESENT_REQUEST = "present\n";
inline constexpr const char* PRESENT_DONE = "ok\n";
// How long the running program spends on one request: a local client that connects and says
// nothing must not keep the next launch waiting.
inline constexpr std::chrono::milliseconds REQUEST_DEADLINE{1000};

// The instance folder below `base`: base/com.qorvix.vobrent-<uid>/net-<network namespace>.
fs::path instance_dir_in(const fs::path& base);
// The instance folder below /tmp.
fs::path instance_dir();

// This process's hold on the user's program: the locked folder and the listening socket, both
// kept open for the life of the process (closed on exec, so that no child inherits the lock).
struct InstanceClaim {
  UniqueFd lock;
  UniqueFd listener;
  fs::path socket;  // the listener's file
};

// Takes the lock: creates `dir` and its parent (owner only; an existing one must be a folder of
// this user, not a link), locks `dir` and listens on its socket. None when another process holds
// the lock; an error when the folders, the lock or the socket cannot be had.
Result<std::optional<InstanceClaim>> claim_instance(const fs::path& dir);

// Asks the program that holds the lock in `dir` to present its window, within `timeout` as a
// whole (the connection included): the socket is tried again until then, since the program may
// be starting.
Status ask_to_present(const fs::path& dir, std::chrono::milliseconds timeout);

// Answers requests on the claim's listener from a detached thread "instance": a present request
// from a process of this user calls `present` (from that thread) and is answered "ok"; anything
// else is answered with an error line and logged. Each request gets REQUEST_DEADLINE.
class InstanceServer {
 public:
  // False when the thread cannot start.
  bool start(UniqueFd listener, fs::path socket, std::function<void()> present);
  // The program has begun to quit: no request is answered from now on (a launch then waits for
  // the lock rather than hearing "ok" from a program that is going), the socket file goes and
  // the thread ends. Safe from any thread, more than once.
  void stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// What a launch of the desktop program does, decided before it starts anything: run as the
// user's program (holding the claim, or without one when no lock can be had: better a program
// than none), or end with `exit_code` once the running program has been asked to present its
// window (0 when it answered). Everything happens within `timeout`: a running program that
// begins to quit meanwhile leaves the lock to this launch, which then runs.
struct Launch {
  std::optional<int> exit_code;
  std::optional<InstanceClaim> claim;
};
Launch claim_or_hand_over(const fs::path& dir, std::chrono::milliseconds timeout);

}  // namespace vobrent::app
