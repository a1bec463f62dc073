// Helpers of the command tests: invoking the real table over fresh services and the process-wide
// discovery state; the shared temporary folders, environment, files and log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commands/command_table.h"
#include "core/identity.h"
#include "discovery/discovery.h"
#include "support/fake_app.h"
#include "support/files.h"
#include "support/scoped.h"
#include "support/test_log.h"
#include "transport/incoming_state.h"

namespace vobrent::testing {

namespace fs = std::filesystem;
using shell::Json;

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

// Services as start-up makes them: a receiver with no upload waiting.
inline commands::Services fresh_services() {
  return commands::Services{std::make_shared<transport::IncomingState>()};
}

// Hands one invocation to the real table over `services`; whether the table recognised it.
inline bool dispatch(shell::App& app, shell::Invocation inv,
                     const commands::Services& services = fresh_services()) {
  return commands::command_table(services)(app, std::move(inv));
}

// Invokes the real table and waits for the answer (asynchronous commands answer later).
inline Answer invoke(shell::App& app, const std::string& cmd, const Json& args = Json::object(),
                     const commands::Services& services = fresh_services()) {
  auto responder = std::make_shared<RecordingResponder>();
  Answer a;
  a.recognised = dispatch(app, shell::Invocation{cmd, args, responder}, services);
  if (!a.recognised) return a;
  responder->wait();
  a.result = responder->result;
  a.error = responder->error;
  return a;
}

inline Answer invoke(shell::App& app, const std::string& cmd, const char* args_json,
                     const commands::Services& services = fresh_services()) {
  return invoke(app, cmd, Json::parse(args_json), services);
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

}  // namespace vobrent::testing
