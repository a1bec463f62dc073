#include "app/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace vobrent::app {
namespace {

using namespace std::chrono_literals;

// A short folder of its own under /tmp: a socket's path must fit in 108 bytes.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/vobrent-si-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    dir_ = root_ / "app";
  }
  void TearDown() override { fs::remove_all(root_); }

  InstanceClaim claim() {
    auto claimed = claim_instance(dir_);
    EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error());
    EXPECT_TRUE(claimed && claimed->has_value()) << "the lock is taken";
    return claimed && *claimed ? std::move(**claimed) : InstanceClaim{};
  }

  // Sends `request` as a raw client and returns the answer (until the server closes).
  std::string raw_request(const std::string& request) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_ / INSTANCE_SOCKET_NAME).string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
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
};

TEST_F(SingleInstance, TheFirstLaunchHoldsTheSessionAndASecondIsTurnedAway) {
  InstanceClaim first = claim();
  ASSERT_TRUE(first.lock.valid());
  ASSERT_TRUE(first.listener.valid());
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "only the user reaches the lock and the socket";
  auto second = claim_instance(dir_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->has_value());
}

TEST_F(SingleInstance, ASecondLaunchHasTheRunningProgramPresentItsWindowAndEndsWithZero) {
  InstanceClaim first = claim();
  std::atomic<int> presented{0};
  ASSERT_TRUE(serve_instance_requests(std::move(first.listener), [&] { ++presented; }));
  Launch second = claim_or_hand_over(dir_, 5s);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_FALSE(second.claim.has_value());
  EXPECT_EQ(presented.load(), 1);
  EXPECT_TRUE(ask_to_present(dir_, 5s));
  EXPECT_EQ(presented.load(), 2);
}

// The lock goes with its process, the socket file stays: a launch after the end (or a kill) of
// the program takes the session at once.
TEST_F(SingleInstance, TheLeftoversOfAnEndedProgramDoNotStandInTheWay) {
  { InstanceClaim ended = claim(); }
  ASSERT_TRUE(fs::exists(dir_ / INSTANCE_SOCKET_NAME));
  EXPECT_FALSE(ask_to_present(dir_, 100ms)) << "nobody listens on the old socket";
  Launch next = claim_or_hand_over(dir_, 1s);
  EXPECT_FALSE(next.exit_code.has_value());
  ASSERT_TRUE(next.claim.has_value());
  std::atomic<int> presented{0};
  ASSERT_TRUE(serve_instance_requests(std::move(next.claim->listener), [&] { ++presented; }));
  EXPECT_TRUE(ask_to_present(dir_, 5s));
  EXPECT_EQ(presented.load(), 1);
}

// A running program that never answers (hung): the second launch gives up after its time-out,
// says so, and still starts nothing.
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

TEST_F(SingleInstance, OnlyThePresentRequestIsServed) {
  InstanceClaim first = claim();
  std::atomic<int> presented{0};
  ASSERT_TRUE(serve_instance_requests(std::move(first.listener), [&] { ++presented; }));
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
  EXPECT_EQ(presented.load(), 1);
}

// Without a usable folder the program runs without the guard rather than not at all.
TEST_F(SingleInstance, AFolderThatCannotBeMadeLetsTheProgramRunUnguarded) {
  std::ofstream(root_ / "file") << "x";
  dir_ = root_ / "file" / "app";
  auto claimed = claim_instance(dir_);
  EXPECT_FALSE(claimed);
  Launch launch = claim_or_hand_over(dir_, 100ms);
  EXPECT_FALSE(launch.exit_code.has_value());
  EXPECT_FALSE(launch.claim.has_value());
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() { old_ ? (void)setenv(name_, old_->c_str(), 1) : (void)unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(InstanceDir, TheSessionsRuntimeFolderElseTheConfigurationFolder) {
  ScopedEnv config("XDG_CONFIG_HOME", "/home/u/.config");
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1234");
  auto dir = instance_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::path("/run/user/1234/com.qorvix.vobrent"));
  ScopedEnv relative("XDG_RUNTIME_DIR", "relative/run");
  dir = instance_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::path("/home/u/.config/com.qorvix.vobrent"));
}

}  // namespace
}  // namespace vobrent::app
