// The transfer engine without the rest of the program, for the transfer benchmark.
//
//   bench_transfer serve PORT SAVE_DIR     receives on 0.0.0.0:PORT, accepts every offer, prints
//                                          "listening PORT pid PID"; runs until killed
//   bench_transfer send IP PORT FILE...    sends the files one after another (each its own
//                                          upload, as a folder send does), then prints one line:
//                                          "files=N bytes=B seconds=S peak_rss_kib=K failed=F"
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/identity.h"
#include "history/history.h"
#include "settings/settings.h"
#include "support/fake_app.h"
#include "transport/http_server.h"
#include "transport/incoming_state.h"
#include "transport/upload_client.h"

namespace {

namespace asio = boost::asio;
using namespace vobrent;

// The test App, except that every offer is accepted at once.
class BenchApp : public testing::FakeApp {
 public:
  explicit BenchApp(unsigned threads) : FakeApp(threads) {}
  std::shared_ptr<transport::IncomingState> incoming;

  Status emit(std::string_view event, const shell::Json& payload) override {
    if (event == INCOMING_TRANSFER_EVENT && incoming)
      (void)transport::deliver_decision(*incoming, payload["mid"].get<std::string>(), true);
    return {};
  }
};

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

int serve(std::uint16_t port, const std::string& save_dir) {
  settings::Settings s = settings::default_settings();
  s.save_dir = save_dir;
  settings::set_current_settings(s);
  history::load_history_from(save_dir + "/../bench-history.json");
  BenchApp app(1);
  app.incoming = std::make_shared<transport::IncomingState>();
  transport::ServerOptions o;
  o.port = port;
  auto server = transport::HttpServer::start(app, app.incoming, o);
  if (!server) {
    std::fprintf(stderr, "bind failed: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("listening %u pid %d\n", (*server)->port(), static_cast<int>(getpid()));
  std::fflush(stdout);
  (*server)->wait();
  return 0;
}

int send(const std::string& ip, std::uint16_t port, const std::vector<std::string>& files) {
  set_device_id("bench-sender");
  BenchApp app(0);  // as in the program: one runtime worker per core, the task on a lane
  auto progress =
      std::make_shared<const transport::ProgressFn>([](std::uint64_t, std::uint64_t) {});
  std::promise<std::pair<int, std::uint64_t>> done;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      app.runtime_lane(),
      [&]() -> asio::awaitable<void> {
        int failed = 0;
        std::uint64_t bytes = 0;
        const std::vector<std::string> candidates{ip};
        for (const auto& f : files) {
          auto r = co_await transport::upload_to_device(candidates, port, f, progress, device_id(),
                                                        app.runtime().get_executor());
          if (!r || !r->ok) {
            ++failed;
            std::fprintf(stderr, "%s: %s\n", f.c_str(), r ? "not ok" : r.error().c_str());
          } else {
            std::ifstream in(f, std::ios::binary | std::ios::ate);
            bytes += static_cast<std::uint64_t>(in.tellg());
          }
        }
        done.set_value({failed, bytes});
      },
      asio::detached);
  const auto [failed, bytes] = done.get_future().get();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("files=%zu bytes=%llu seconds=%.6f peak_rss_kib=%ld failed=%d\n", files.size(),
              static_cast<unsigned long long>(bytes), seconds, peak_rss_kib(), failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 4)
    return serve(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3]);
  if (mode == "send" && argc >= 5)
    return send(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])),
                std::vector<std::string>(argv + 4, argv + argc));
  std::fprintf(stderr, "usage: bench_transfer serve PORT SAVE_DIR | send IP PORT FILE...\n");
  return 2;
}
