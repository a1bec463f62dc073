// Helpers of the command tests: invoking the real table, temporary folders and environment, the
// process-wide discovery state and log.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/command_table.h"
#include "core/files.h"
#include "core/identity.h"
#include "core/log.h"
#include "discovery/discovery.h"
#include "support/fake_app.h"
#include "support/scoped.h"

namespace vobrent::testing {

namespace fs = std::filesystem;
using shell::Json;

inline void write_text(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const fs::path& p) {
  auto text = read_whole_file(p);
  return text ? *text : "<unreadable>";
}

class RecordingResponder : public shell::Responder {
 public:
  void resolve(Json value) override { settle(std::move(value), std::nullopt); }
  void reject(std::string text) override { settle(std::nullopt, std::move(text)); }

  bool answered() {
    std::lock_guard lock(mu_);
    return answers_ > 0;
  }
  int answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }
  // Waits for the answer; false on time-out.
  bool wait(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return answers_ > 0; });
  }
  std::optional<Json> result;
  std::optional<std::string> error;

 private:
  void settle(std::optional<Json> r, std::optional<std::string> e) {
    std::lock_guard lock(mu_);
    if (answers_++ == 0) {
      result = std::move(r);
      error = std::move(e);
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int answers_ = 0;
};

// One answered invocation: recognised or not, then its result or its error text.
struct Answer {
  bool recognised = false;
  std::optional<Json> result;
  std::optional<std::string> error;
  // "ok:<compact JSON>" or "error:<text>" or "unknown", for table comparisons.
  std::string text() const {
    if (!recognised) return "unknown";
    if (error) return "error:" + *error;
    if (result) return "ok:" + result->dump();
    return "unanswered";
  }
};

// Invokes the real table and waits for the answer (asynchronous commands answer later).
inline Answer invoke(shell::App& app, const std::string& cmd, const Json& args = Json::object()) {
  auto responder = std::make_shared<RecordingResponder>();
  Answer a;
  a.recognised = commands::invoke_handler(app, shell::Invocation{cmd, args, responder});
  if (!a.recognised) return a;
  responder->wait();
  a.result = responder->result;
  a.error = responder->error;
  return a;
}

inline Answer invoke(shell::App& app, const std::string& cmd, const char* args_json) {
  return invoke(app, cmd, Json::parse(args_json));
}

inline constexpr const char* TEST_DEVICE_ID = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
inline constexpr const char* TEST_IPS[] = {"192.168.1.20", "10.0.0.2"};

// DISCOVERY and DEVICE_ID are set once per process, as start-up does.
inline discovery::DiscoveryState& test_discovery() {
  static auto state = [] {
    auto s = discovery::create_discovery_state("旧名");
    set_device_id(TEST_DEVICE_ID);
    s->set_local_ips({TEST_IPS[0], TEST_IPS[1]});
    return s;
  }();
  return *state;
}

// The process-wide log, installed once into a folder of its own.
inline const fs::path& test_log_dir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/vobrent-commands-log-XXXXXX";
    fs::path d = mkdtemp(tmpl);
    log::install(log::Options{d, *log::parse_filter("info"), {}, log::QUEUE_CAPACITY});
    return d;
  }();
  return dir;
}

// Everything logged so far.
inline std::string log_text() {
  const fs::path& dir = test_log_dir();
  log::flush();
  std::string all;
  for (const auto& e : fs::directory_iterator(dir))
    all += read_text(e.path());
  return all;
}

}  // namespace vobrent::testing
