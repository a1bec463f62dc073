// Runs discovery exactly as start-up does, for the tests and benchmarks in the test LAN. Run it
// only through `lab exec`: it broadcasts and multicasts.
//
//   discovery_probe [--name NAME] [--id ID] [--http PORT]
//   (or VOBRENT_PROBE_NAME, VOBRENT_PROBE_ID, VOBRENT_PROBE_HTTP)
//
// --http stands in for the HTTP server: shortly after start it stores the port and renews the
// mDNS registration, as the server does after binding, and it answers GET /ping on that port, with
// the id, as the server does.
// Prints one JSON object per line on stdout, each with "t" (Unix milliseconds) and "event":
//   "started", "devices-changed" (with "payload", the device list), "flags" (mdnsOk, udpOk,
//   localIps), "devices" (with "payload"), "ping" (with "from", the asking address).
// Reads commands from stdin, one per line: "flags", "devices", "rename NAME", "quit".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/identity.h"
#include "core/log.h"
#include "discovery/discovery.h"
#include "support/fake_app.h"

namespace {

using vobrent::shell::Json;
namespace discovery = vobrent::discovery;

std::mutex g_out;

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

void print(Json line) {
  Json out = {{"t", now_ms()}};
  out.update(line);
  std::lock_guard lock(g_out);
  std::cout << out.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

class PrintingApp : public vobrent::testing::FakeApp {
 public:
  vobrent::Status emit(std::string_view event, const Json& payload) override {
    print({{"event", event}, {"payload", payload}});
    return {};
  }
};

// The answer of the HTTP server's /ping, to every request on `port`, one per connection.
void serve_ping(std::uint16_t port, const std::string& id) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 16) != 0) {
    print({{"event", "ping-server-failed"}});
    return;
  }
  const std::string body = Json{{"id", id}, {"ok", true}, {"v", 1}}.dump();
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string head;
    char buf[1024];
    ssize_t n = 0;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 &&
           (n = ::recv(c, buf, sizeof buf, 0)) > 0) {
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.starts_with("GET /ping")) {
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      char addr[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
      print({{"event", "ping"}, {"from", addr}});
    }
    ::close(c);
  }
}

std::string option(int argc, char** argv, const std::string& flag, const char* env,
                   std::string fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == flag) return argv[i + 1];
  }
  if (const char* v = std::getenv(env)) return v;
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = option(argc, argv, "--name", "VOBRENT_PROBE_NAME", "probe");
  const std::string id = option(argc, argv, "--id", "VOBRENT_PROBE_ID", "probe000");
  const int http = std::stoi(option(argc, argv, "--http", "VOBRENT_PROBE_HTTP", "0"));
  if (const char* dir = std::getenv("VOBRENT_PROBE_LOG_DIR")) {
    vobrent::log::install(
        {dir, vobrent::log::filter_from_environment(), {}, vobrent::log::QUEUE_CAPACITY});
  }
  print({{"event", "started"}, {"name", name}, {"id", id}});

  static PrintingApp app;  // the threads use it until the process ends
  auto state = discovery::create_discovery_state(name);
  vobrent::set_device_id(id);
  state->set_local_ips(discovery::local_ipv4_texts());
  (void)discovery::start_discovery_threads(app);
  if (http > 0) {
    std::thread([http, id] { serve_ping(static_cast<std::uint16_t>(http), id); }).detach();
    std::thread([state, http] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      vobrent::HTTP_PORT = static_cast<std::uint16_t>(http);
      discovery::register_mdns_service(*state);
    }).detach();
  }

  std::string line;
  bool quit = false;
  while (!quit && std::getline(std::cin, line)) {
    if (line == "flags") {
      print({{"event", "flags"},
             {"mdnsOk", state->mdns_ok.load()},
             {"udpOk", state->udp_ok.load()},
             {"localIps", state->local_ips()}});
    } else if (line == "devices") {
      print({{"event", "devices"},
             {"payload", discovery::device_list_json(discovery::snapshot_devices(*state))}});
    } else if (line.starts_with("rename ")) {
      state->set_device_name(line.substr(7));
      discovery::register_mdns_service(*state);
    } else if (line == "quit") {
      quit = true;
    }
  }
  if (!quit) pause();  // stdin closed or absent: run until killed
  std::cout.flush();
  std::_Exit(0);  // the discovery threads never end; skip the static destructors
}
