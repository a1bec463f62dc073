#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/scoped.h"

namespace vobrent::app {
namespace {

using namespace std::chrono_literals;
using testing::EnvVar;
using testing::eventually;

// Runs `launch` on a thread of its own; none when it has not returned within `limit` (the thread
// is then left blocked: the fault under test).
std::optional<Launch> launch_within(std::chrono::seconds limit, std::function<Launch()> launch) {
  auto done = std::make_shared<std::promise<Launch>>();
  auto result = done->get_future();
  std::thread([done, launch = std::move(launch)] { done->set_value(launch()); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// A short folder of its own under /tmp: a socket's path must fit in 108 bytes.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/vobrent-si-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    dir_ = root_ / "app";
  }
  void TearDown() override {
    server_.stop();  // its thread ends
    fs::remove_all(root_);
  }

  InstanceClaim claim() {
    auto claimed = claim_instance(dir_);
    EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error());
    EXPECT_TRUE(claimed && claimed->has_value()) << "the lock is taken";
    return claimed && *claimed ? std::move(**claimed) : InstanceClaim{};
  }

  // The running program: holds the lock and serves requests, counting the presents.
  InstanceClaim serve() {
    InstanceClaim held = claim();
    EXPECT_TRUE(server_.start(std::move(held.listener), held.socket, [this] { ++presented_; }));
    return held;
  }

  // A connected raw client, or an invalid one when the connection fails.
  UniqueFd connect_client(int flags = 0) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | flags, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_ / INSTANCE_SOCKET_NAME).string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return {};
    return fd;
  }

  // Sends `request` as a raw client and returns the answer (until the server closes).
  std::string raw_request(const std::string& request) {
    UniqueFd fd = connect_client();
    EXPECT_TRUE(fd.valid());
    if (!request.empty()) {
      EXPECT_EQ(send(fd.get(), request.data(), request.size(), 0), ssize_t(request.size()));
    }
    shutdown(fd.get(), SHUT_WR);
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = recv(fd.get(), buffer, sizeof(buffer), 0)) > 0;)
      answer.append(buffer, n);
    return answer;
  }

  fs::path root_;
  fs::path dir_;
  InstanceServer server_;
  std::atomic<int> presented_{0};
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(SingleInstance, TheFirstLaunchHoldsTheLockAndASecondIsTurnedAway) {
  InstanceClaim first = claim();
  ASSERT_TRUE(first.lock.valid());
  ASSERT_TRUE(first.listener.valid());
  EXPECT_EQ(first.socket, dir_ / INSTANCE_SOCKET_NAME);
  EXPECT_EQ(mode_of(dir_), 0700u) << "only the user reaches the lock and the socket";
  auto second = claim_instance(dir_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->has_value());
}

TEST_F(SingleInstance, ASecondLaunchHasTheRunningProgramPresentItsWindowAndEndsWithZero) {
  InstanceClaim running = serve();
  Launch second = claim_or_hand_over(dir_, 5s);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_FALSE(second.claim.has_value());
  EXPECT_EQ(presented_.load(), 1);
  EXPECT_TRUE(ask_to_present(dir_, 5s));
  EXPECT_EQ(presented_.load(), 2);
}

// The lock goes with its process, the socket file stays: a launch after the end (or a kill) of
// the program takes the lock at once.
TEST_F(SingleInstance, TheLeftoversOfAnEndedProgramDoNotStandInTheWay) {
  { InstanceClaim ended = claim(); }
  ASSERT_TRUE(fs::exists(dir_ / INSTANCE_SOCKET_NAME));
  EXPECT_FALSE(ask_to_present(dir_, 100ms)) << "nobody listens on the old socket";
  Launch next = claim_or_hand_over(dir_, 1s);
  EXPECT_FALSE(next.exit_code.has_value());
  ASSERT_TRUE(next.claim.has_value());
  ASSERT_TRUE(
      server_.start(std::move(next.claim->listener), next.claim->socket, [this] { ++presented_; }));
  EXPECT_TRUE(ask_to_present(dir_, 5s));
  EXPECT_EQ(presented_.load(), 1);
}

// A running program that never answers (hung): the second launch gives up when its time is
// over, says so, and still starts nothing.
TEST_F(SingleInstance, ASilentRunningProgramEndsTheSecondLaunchWithAnError) {
  InstanceClaim hung = claim();
  Launch second = claim_or_hand_over(dir_, 300ms);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_FALSE(second.claim.has_value());
  Status asked = ask_to_present(dir_, 100ms);
  ASSERT_FALSE(asked);
  EXPECT_NE(asked.error().find((dir_ / INSTANCE_SOCKET_NAME).string()), std::string::npos)
      << asked.error();
}

// A running program that accepts nothing (stopped, or busy) while its queue is full: connecting
// waited without end, and launches hung for ever. The launch's time covers the connection too.
TEST_F(SingleInstance, ARunningProgramThatAcceptsNothingDoesNotHoldTheLaunch) {
  InstanceClaim stopped = claim();
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 64; ++i) {
    UniqueFd fd = connect_client(SOCK_NONBLOCK);
    if (!fd.valid()) break;  // the queue is full
    queued.push_back(std::move(fd));
  }
  ASSERT_LT(queued.size(), 64u) << "the listener's queue never filled";
  const fs::path dir = dir_;
  auto launch = launch_within(8s, [dir] { return claim_or_hand_over(dir, 500ms); });
  ASSERT_TRUE(launch.has_value()) << "the launch still waits for the connection";
  EXPECT_EQ(launch->exit_code, 1);
  Status asked = ask_to_present(dir_, 100ms);
  ASSERT_FALSE(asked);
  EXPECT_NE(asked.error().find("queue is full"), std::string::npos) << asked.error();
}

// A local client that connects and then says nothing, or a byte now and then: the running
// program gives each request a short time only, so the launch behind it is answered.
TEST_F(SingleInstance, ASilentOrSlowClientDoesNotHoldUpTheNextLaunch) {
  InstanceClaim running = serve();
  UniqueFd silent = connect_client();
  ASSERT_TRUE(silent.valid());
  std::atomic<bool> done{false};
  std::thread slow([&] {
    UniqueFd fd = connect_client();
    while (!done && send(fd.get(), "p", 1, MSG_NOSIGNAL) == 1)
      std::this_thread::sleep_for(300ms);  // never a whole line
  });
  std::this_thread::sleep_for(100ms);  // both are in the queue before the launch
  Launch launch = claim_or_hand_over(dir_, 8s);
  done = true;
  slow.join();
  EXPECT_EQ(launch.exit_code, 0);
  EXPECT_EQ(presented_.load(), 1);
}

TEST_F(SingleInstance, OnlyThePresentRequestIsServed) {
  InstanceClaim running = serve();
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {"", "error: unknown request\n"},
      {"present", "error: unknown request\n"},  // no end of line: the client hung up
      {"quit\n", "error: unknown request\n"},
      {std::string(200, 'p'), "error: unknown request\n"},
      {"pr\xff\x01\n", "error: unknown request\n"},
      {"present\n", "ok\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(raw_request(c.request), c.answer) << c.request;
  EXPECT_EQ(presented_.load(), 1);
}

// Quitting has begun: the program answers no more (an "ok" would end the launch, and then
// nothing would run), and the launch runs in its place once it has gone.
TEST_F(SingleInstance, ALaunchWhileTheProgramQuitsRunsOnceItHasGone) {
  InstanceClaim quitting = serve();
  server_.stop();
  EXPECT_FALSE(fs::exists(dir_ / INSTANCE_SOCKET_NAME));
  const fs::path dir = dir_;
  auto launch = std::async(std::launch::async, [dir] { return claim_or_hand_over(dir, 8s); });
  EXPECT_EQ(launch.wait_for(300ms), std::future_status::timeout) << "it waits for the lock";
  quitting = InstanceClaim{};  // the program has ended
  Launch next = launch.get();
  EXPECT_FALSE(next.exit_code.has_value());
  ASSERT_TRUE(next.claim.has_value());
  EXPECT_TRUE(next.claim->listener.valid());
  EXPECT_EQ(presented_.load(), 0);
}

// A program that quits but does not end: the launch gives up when its time is over, and says
// why, rather than running beside it.
TEST_F(SingleInstance, AProgramThatQuitsWithoutEndingEndsTheLaunchWithAnError) {
  InstanceClaim quitting = serve();
  // A request accepted just before the stop finds it stopped, and is left unanswered.
  UniqueFd early = connect_client();
  ASSERT_TRUE(early.valid());
  server_.stop();
  server_.stop();  // more than once is harmless
  ASSERT_EQ(send(early.get(), PRESENT_REQUEST, std::strlen(PRESENT_REQUEST), MSG_NOSIGNAL), 8);
  char byte;
  EXPECT_LE(recv(early.get(), &byte, 1, 0), 0) << "no answer after the stop";
  Launch launch = claim_or_hand_over(dir_, 300ms);
  EXPECT_EQ(launch.exit_code, 1);
  Status asked = ask_to_present(dir_, 100ms);
  ASSERT_FALSE(asked);
  EXPECT_NE(asked.error().find("does not listen"), std::string::npos) << asked.error();
  EXPECT_EQ(presented_.load(), 0);
}

// Without a usable folder the program runs without the guard rather than not at all: a file
// where the folder should be, a link, or (root only) another user's folder, which would put the
// lock and the socket in that user's hands.
TEST_F(SingleInstance, AFolderThatIsNotTheUsersOwnLetsTheProgramRunUnguarded) {
  std::ofstream(root_ / "file") << "x";
  fs::create_directory(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "link");
  std::vector<fs::path> dirs = {root_ / "file" / "app", root_ / "link" / "app", root_ / "link"};
  if (geteuid() == 0) {
    fs::create_directory(root_ / "theirs");
    ASSERT_EQ(chown((root_ / "theirs").c_str(), 12345, 12345), 0);
    dirs.push_back(root_ / "theirs");
    dirs.push_back(root_ / "theirs" / "app");
  }
  for (const fs::path& dir : dirs) {
    auto claimed = claim_instance(dir);
    EXPECT_FALSE(claimed) << dir;
    Launch launch = claim_or_hand_over(dir, 100ms);
    EXPECT_FALSE(launch.exit_code.has_value()) << dir;
    EXPECT_FALSE(launch.claim.has_value()) << dir;
  }
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere")) << "nothing was made through the link";
}

// A folder of the user's that others could reach is made private before it is used.
TEST_F(SingleInstance, TheUsersOwnFoldersAreMadePrivate) {
  fs::create_directories(dir_);
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  InstanceClaim held = claim();
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_EQ(mode_of(dir_), 0700u);
}

// Every launch of one user finds the same lock, whatever its environment says: from the
// desktop, from a terminal over ssh or from cron.
TEST(InstanceDir, OnePerUserWhateverTheEnvironment) {
  const fs::path expected = instance_dir();
  EXPECT_EQ(expected.parent_path(),
            fs::path("/tmp/com.qorvix.vobrent-" + std::to_string(geteuid())));
  EXPECT_EQ(expected.filename().string().rfind("net-", 0), 0u) << expected;
  EXPECT_EQ(instance_dir_in("/base"),
            "/base" / expected.parent_path().filename() / expected.filename());
  const struct {
    const char* runtime;
    const char* home;
    const char* config;
  } environments[] = {
      {"/run/user/1234", "/home/u", "/home/u/.config"},
      {nullptr, "/home/u", nullptr},
      {"relative/run", nullptr, "/elsewhere"},
  };
  for (const auto& e : environments) {
    EnvVar runtime("XDG_RUNTIME_DIR", e.runtime);
    EnvVar home("HOME", e.home);
    EnvVar config("XDG_CONFIG_HOME", e.config);
    EXPECT_EQ(instance_dir(), expected) << (e.runtime ? e.runtime : "(no XDG_RUNTIME_DIR)");
  }
}

}  // namespace
}  // namespace vobrent::app
