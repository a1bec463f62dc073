// One desktop program per user session. Two programs of one user would share the machine's
// device id and ports: the second would announce a duplicate of the first on the LAN and serve
// nothing. So the first program holds an exclusive lock on a file and listens on a Unix socket
// beside it; a later launch finds the lock taken, asks the running program through the socket to
// bring its window forward, and ends before it starts anything of its own.
//
// A lock, not the socket alone: the kernel drops the lock when its holder ends however it ends,
// so a socket file left behind by a killed program never passes for a running one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/result.h"
#include "core/unique_fd.h"

namespace vobrent::app {

namespace fs = std::filesystem;

inline constexpr const char* INSTANCE_LOCK_NAME = "instance.lock";
inline constexpr const char* INSTANCE_SOCKET_NAME = "instance.sock";
// The one request, and the answers to requests.
inline constexpr const char* PRESENT_REQUEST = "present\n";
inline constexpr const char* PRESENT_DONE = "ok\n";

// The folder of the lock and the socket: $XDG_RUNTIME_DIR/com.qorvix.vobrent (the user's own
// folder for this login session); without XDG_RUNTIME_DIR the per-user configuration folder.
// Portable copies use it too: they share the machine's device id and ports all the same.
Result<fs::path> instance_dir();

// This process's hold on the session: the lock and the listening socket, both kept open for the
// life of the process (closed on exec, so that no child process inherits the lock).
struct InstanceClaim {
  UniqueFd lock;
  UniqueFd listener;
};

// Takes the session: creates `dir` (owner only), locks its lock file and listens on its socket.
// None when another process holds the lock; an error when the folder, the lock or the socket
// cannot be had.
Result<std::optional<InstanceClaim>> claim_instance(const fs::path& dir);

// Asks the program that holds the lock in `dir` to present its window, and waits for its answer
// up to `timeout` (it may still be starting: the socket is retried until then).
Status ask_to_present(const fs::path& dir, std::chrono::milliseconds timeout);

// Answers requests on the claim's listener from a detached thread "instance": a present request
// from a process of this user calls `present` (from that thread) and is answered "ok"; anything
// else is answered with an error line and logged. False when the thread cannot start.
bool serve_instance_requests(UniqueFd listener, std::function<void()> present);

// What a launch of the desktop program does, decided before it starts anything: run as the
// session's program (holding the claim, or without one when no lock can be had: better a program
// than none), or end at once with `exit_code` once the running program has been asked to present
// its window (0 when it answered).
struct Launch {
  std::optional<int> exit_code;
  std::optional<InstanceClaim> claim;
};
Launch claim_or_hand_over(const fs::path& dir, std::chrono::milliseconds answer_timeout);

}  // namespace vobrent::app
