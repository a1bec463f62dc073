// The upload client against a real receiving server on 127.0.0.1.
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include "core/text.h"
#include "transport/upload_client.h"
#include "transport_fixture.h"

namespace vobrent::transport::testing {
namespace {

class Client : public ServerTest {
 protected:
  struct Run {
    std::future<Result<UploadOutcome>> result;
    asio::any_io_executor lane;
    std::shared_ptr<asio::cancellation_signal> cancel =
        std::make_shared<asio::cancellation_signal>();
    std::shared_ptr<std::promise<Result<UploadOutcome>>> promise =
        std::make_shared<std::promise<Result<UploadOutcome>>>();
  };

  // Starts upload_to_device on a lane of the app's runtime, as a send task does, or on
  // `executor`; progress calls are logged.
  std::unique_ptr<Run> start(std::vector<std::string> candidates, std::string path, std::string mid,
                             asio::any_io_executor executor = {}) {
    auto run = std::unique_ptr<Run>(new Run{{}, executor ? executor : app_.runtime_lane()});
    run->result = run->promise->get_future();
    auto progress = std::make_shared<const ProgressFn>([this](std::uint64_t s, std::uint64_t t) {
      std::lock_guard lock(progress_mutex_);
      progress_.emplace_back(s, t);
    });
    auto promise = run->promise;
    const std::uint16_t p = port();
    const asio::any_io_executor file_jobs = app_.runtime().get_executor();
    asio::co_spawn(
        run->lane,
        [=]() -> asio::awaitable<void> {
          auto r = co_await upload_to_device(candidates, p, path, progress, mid, file_jobs);
          promise->set_value(std::move(r));
        },
        asio::bind_cancellation_slot(run->cancel->slot(),
                                     [promise, keep = run->cancel](std::exception_ptr e) {
                                       if (e) promise->set_exception(e);
                                     }));
    return run;
  }

  Result<UploadOutcome> upload(std::vector<std::string> candidates, std::string path,
                               std::string mid) {
    return start(std::move(candidates), std::move(path), std::move(mid))->result.get();
  }

  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress() {
    std::lock_guard lock(progress_mutex_);
    return progress_;
  }

  std::mutex progress_mutex_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

// Accepts every offer (answering the n-th offer as it appears), in a thread of its own.
class Acceptor {
 public:
  Acceptor(vobrent::testing::FakeApp& app, IncomingState& state, std::vector<bool> answers)
      : thread_([&app, &state, answers] {
          for (size_t i = 0; i < answers.size(); ++i) {
            if (!app.wait_for("incoming-transfer", i + 1, std::chrono::seconds(30))) return;
            const auto mid = app.events_named("incoming-transfer").at(i).payload["mid"];
            (void)deliver_decision(state, mid.get<std::string>(), answers[i]);
          }
        }) {}
  ~Acceptor() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST_F(Client, SendsTheFileAndReportsProgressInChunks) {
  const std::string data = random_bytes(9 * 1024 * 1024 + 5);
  const std::string path = make_file("photo.jpg", data);
  Acceptor accept(app_, *state_, {true});
  const auto r = upload({"127.0.0.1"}, path, "sender-1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->hash, hash_of(data));
  EXPECT_EQ(r->path, (save_dir_ / "photo.jpg").string());
  EXPECT_EQ(read_file(r->path), data);
  const auto calls = progress();
  ASSERT_EQ(calls.size(), 3u);
  using Call = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(calls[0], Call(HASH_CHUNK, data.size()));
  EXPECT_EQ(calls[1], Call(2 * HASH_CHUNK, data.size()));
  EXPECT_EQ(calls[2], Call(data.size(), data.size()));
  const auto offer = app_.events_named("incoming-transfer").at(0).payload;
  EXPECT_EQ(offer["mid"], "sender-1");
  EXPECT_EQ(offer["name"], "photo.jpg");
}

// Sockets in this network namespace whose remote port is `port`, in TIME_WAIT.
int time_wait_sockets_to(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  char remote[8];
  std::snprintf(remote, sizeof remote, ":%04X", port);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    fields >> slot >> local >> rem >> state;
    if (rem.ends_with(remote) && state == "06") ++n;
  }
  return n;
}

// Each file has a connection of its own: a sender that left its ports in TIME_WAIT would run out
// of them in a folder of tens of thousands of small files.
TEST_F(Client, FinishedUploadsLeaveNoPortWaiting) {
  const std::string path = make_file("t.txt", "tiny");
  Acceptor accept(app_, *state_, {true, true, true});
  // A server of an earlier test may have had this port: its clients' ports may still wait.
  const int before = time_wait_sockets_to(port());
  for (int i = 0; i < 3; ++i) {
    const auto r = upload({"127.0.0.1"}, path, "sender-1");
    ASSERT_TRUE(r.ok()) << r.error();
  }
  EXPECT_EQ(time_wait_sockets_to(port()), before);
}

TEST_F(Client, ResumesFromThePartialFile) {
  const std::string data = random_bytes(6 * 1024 * 1024);
  const std::string path = make_file("r.bin", data);
  write_partial("sender-1", "r.bin", data.substr(0, 1000000));
  Acceptor accept(app_, *state_, {true});
  const auto r = upload({"127.0.0.1"}, path, "sender-1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(r->path), data);
  const auto calls = progress();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().first, 1000000 + HASH_CHUNK);
  EXPECT_EQ(calls.back().first, data.size());
  EXPECT_TRUE(history::snapshot_history(std::string("recv")).at(0).resumed);
}

TEST_F(Client, WholeFileAlreadyThereSendsAnEmptyBody) {
  const std::string data = "complete";
  const std::string path = make_file("c.txt", data);
  write_partial("sender-1", "c.txt", data);
  Acceptor accept(app_, *state_, {true});
  const auto r = upload({"127.0.0.1"}, path, "sender-1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(r->path), data);
  EXPECT_TRUE(progress().empty());
}

TEST_F(Client, LongerPartialFileIsNotResumedFrom) {
  const std::string data = "short file";
  const std::string path = make_file("s.txt", data);
  write_partial("sender-1", "s.txt", "a much longer partial file from another send");
  Acceptor accept(app_, *state_, {true});
  const auto r = upload({"127.0.0.1"}, path, "sender-1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(read_file(r->path), data);
  EXPECT_FALSE(history::snapshot_history(std::nullopt).at(0).resumed);
}

TEST_F(Client, UnusableFirstAddressMovesOnToTheNext) {
  const std::string path = make_file("n.txt", "next");
  Acceptor accept(app_, *state_, {true});
  const auto r = upload({"not-an-address", "127.0.0.1"}, path, "sender-1");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(r->path), "next");
}

// The receiver was reached and its user said no: the next address would only ask again.
TEST_F(Client, RefusalEndsTheSendWithoutAskingAgain) {
  const std::string path = make_file("twice.txt", "data");
  Acceptor accept(app_, *state_, {false});
  const auto r = upload({"127.0.0.1", "127.0.0.1"}, path, "sender-1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "对方拒绝了此文件（或未在 120 秒内确认）");
  EXPECT_TRUE(eventually([&] { return pending_is_empty(); }));
  EXPECT_EQ(app_.events_named("incoming-transfer").size(), 1u);
}

TEST_F(Client, EveryAddressFailingNamesTheLastCause) {
  const std::string path = make_file("no.txt", "data");
  const auto missing = upload({"127.0.0.1", "127.0.0.1"}, (root_ / "gone").string(), "sender-1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "全部 IP 均不可达: No such file or directory (os error 2)");

  const auto none = upload({}, path, "sender-1");
  EXPECT_EQ(none.error(), "全部 IP 均不可达: ");

  const auto unreachable = upload({"bad"}, path, "sender-1");
  EXPECT_EQ(unreachable.error().rfind("全部 IP 均不可达: 无法连接设备: ", 0), 0u)
      << unreachable.error();
}

TEST_F(Client, EarlyAnswerDuringTheBodyIsHeard) {
  // A first upload from this id holds the receiver; the second is refused before its body is read.
  RawClient holder(port());
  holder.send(upload_head("mid=sender-1&name=hold.bin&size=10", 10) + "12345");
  ASSERT_TRUE(app_.wait_for("incoming-transfer"));
  const std::string path = make_file("big.bin", random_bytes(64 * 1024 * 1024));
  const auto r = upload({"127.0.0.1"}, path, "sender-1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "对方仍有一个来自本机的传输在等待确认");
}

// The client keeps each connection, and the timer of its deadlines, on a strand of whatever
// executor it is started on: uploads started straight on the shared multi-threaded pool end as
// on a lane (under ThreadSanitizer this shows the races that the strand prevents).
TEST_F(Client, UploadsStartedOnTheSharedPoolEndWell) {
  constexpr int N = 4;
  std::vector<std::unique_ptr<Run>> runs;
  std::vector<std::string> data;
  Acceptor accept(app_, *state_, std::vector<bool>(N, true));
  for (int i = 0; i < N; ++i) {
    data.push_back(random_bytes(6 * 1024 * 1024 + static_cast<size_t>(i)));
    const std::string path = make_file(format_text("pool-{}.bin", i), data.back());
    runs.push_back(
        start({"127.0.0.1"}, path, format_text("pool-{}", i), app_.runtime().get_executor()));
  }
  for (int i = 0; i < N; ++i) {
    const auto r = runs[static_cast<size_t>(i)]->result.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(r->path), data[static_cast<size_t>(i)]);
  }
}

TEST_F(Client, CancellationStopsTheAttemptAndReportsNothing) {
  const std::string path = make_file("c.bin", random_bytes(8 * 1024 * 1024));
  auto run = start({"127.0.0.1", "127.0.0.1"}, path, "sender-1");
  // The body has been sent; the client now waits for the answer.
  ASSERT_TRUE(app_.wait_for("incoming-transfer"));
  ASSERT_TRUE(eventually([&] { return progress().size() == 2; }));
  asio::post(run->lane, [c = run->cancel] { c->emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(run->result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  try {
    (void)run->result.get();
    ADD_FAILURE() << "a cancelled upload returned a result";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // Its connection was closed: the receiver ends the offer by itself, and frees the id.
  ASSERT_TRUE(app_.wait_for("incoming-ended"));
  EXPECT_EQ(app_.events_named("incoming-ended").at(0).payload.at("reason"), "sender-gone");
  EXPECT_TRUE(eventually([&] { return pending_is_empty(); }));
  EXPECT_EQ(app_.events_named("incoming-transfer").size(), 1u);  // no second address tried
}

// A receiver that puts interim (1xx) answers before its final ones, as HTTP/1.1 allows without
// being asked: /ping, /status (offering to resume from RESUME_AT) and /upload on 127.0.0.1, with
// a fixed outcome. It keeps the target and body of the upload.
class InterimPeer {
 public:
  static constexpr std::uint64_t RESUME_AT = 1000;
  struct Interims {
    std::string ping, status;
    std::string upload_head;  // after the upload's head, before its body is read
    std::string upload_body;  // after its body, before the final answer
  };

  explicit InterimPeer(Interims interims)
      : interims_(std::move(interims)),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        thread_([this] { serve(); }) {}
  ~InterimPeer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends a waiting accept
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string upload_target() const {
    std::lock_guard lock(mu_);
    return upload_target_;
  }
  std::string upload_body() const {
    std::lock_guard lock(mu_);
    return upload_body_;
  }

 private:
  static std::string answer(std::string_view body) {
    return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  void serve() {
    for (;;) {
      asio::ip::tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) return;
      while (serve_request(sock)) {
      }
    }
  }

  // One request and its answers; false when the connection has ended.
  bool serve_request(asio::ip::tcp::socket& sock) {
    boost::system::error_code ec;
    http::request_parser<http::string_body> req;
    req.body_limit(64 * 1024 * 1024);
    if (http::read_header(sock, buf_, req, ec); ec) return false;
    const std::string target(req.get().target());
    std::string before, after, final;
    if (target == "/ping") {
      before = interims_.ping;
      final = answer(R"({"ok":true,"v":1})");
    } else if (target.starts_with("/status?")) {
      before = interims_.status;
      final = answer(format_text(R"({"received":{}})", RESUME_AT));
    } else {
      before = interims_.upload_head;
      after = interims_.upload_body;
      final = answer(R"({"hash":"final-hash","ok":true,"path":"/in/final.bin"})");
    }
    asio::write(sock, asio::buffer(before), ec);
    if (http::read(sock, buf_, req, ec); ec) return false;
    if (req.get().method() == http::verb::post) {
      std::lock_guard lock(mu_);
      upload_target_ = target;
      upload_body_ = req.get().body();
    }
    asio::write(sock, asio::buffer(after + final), ec);
    return !ec;
  }

  Interims interims_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  boost::beast::flat_buffer buf_;
  mutable std::mutex mu_;
  std::string upload_target_, upload_body_;
  std::thread thread_;
};

// upload_to_device from "sender-1" to 127.0.0.1 at `port`, on a runtime of its own.
Result<UploadOutcome> upload_once(std::uint16_t port, std::string path) {
  vobrent::testing::FakeApp app(2);
  std::promise<Result<UploadOutcome>> done;
  auto progress = std::make_shared<const ProgressFn>([](std::uint64_t, std::uint64_t) {});
  const std::vector<std::string> candidates{"127.0.0.1"};
  auto run = [&]() -> asio::awaitable<void> {
    done.set_value(co_await upload_to_device(candidates, port, path, progress, "sender-1",
                                             app.runtime().get_executor()));
  };
  asio::co_spawn(app.runtime_lane(), run, asio::detached);
  return done.get_future().get();
}

// An interim answer is skipped and the final one read, on each of the three requests: it does not
// fail the attempt, and it never leaves the final answer behind for the next request to take.
TEST(ClientInterimAnswers, AreSkippedOnEveryRequest) {
  const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string TWO =
      "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: </a.css>; "
      "rel=preload\r\n\r\n";
  const struct {
    const char* what;
    InterimPeer::Interims interims;
  } cases[] = {
      {"none", {}},
      {"100 before the /ping answer", {CONTINUE, "", "", ""}},
      {"100 before the /status answer", {"", CONTINUE, "", ""}},
      {"100 right after the upload's head", {"", "", CONTINUE, ""}},
      {"102 after the upload's body", {"", "", "", "HTTP/1.1 102 Processing\r\n\r\n"}},
      {"two, one with a header, everywhere", {TWO, TWO, TWO, TWO}},
  };
  const vobrent::testing::TempDir dir{"interim"};
  const std::string data = random_bytes(3 * 1024 * 1024 + 11);
  const fs::path file = dir.path / "f.bin";
  write_file(file, data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InterimPeer peer(c.interims);
    const auto r = upload_once(peer.port(), file.string());
    if (!r.ok()) {
      ADD_FAILURE() << r.error();
      continue;
    }
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->hash, "final-hash");
    EXPECT_EQ(r->path, "/in/final.bin");
    EXPECT_EQ(peer.upload_target(),
              format_text("/upload?mid=sender-1&name=f.bin&size={}&resume=true", data.size()));
    EXPECT_TRUE(peer.upload_body() == data.substr(InterimPeer::RESUME_AT));
  }
}

TEST(ClientReading, StatusBodiesAreReadLeniently) {
  EXPECT_EQ(parse_status_received(R"({"received":5})"), 5u);
  EXPECT_EQ(parse_status_received(R"({"received":-1})"), 0u);
  EXPECT_EQ(parse_status_received(R"({"received":"10"})"), 0u);
  EXPECT_EQ(parse_status_received(R"({"received":1.5})"), 0u);
  EXPECT_EQ(parse_status_received(R"([5])"), 0u);
  EXPECT_EQ(parse_status_received("nope"), 0u);
}

TEST(ClientReading, UploadAnswersAreReadLeniently) {
  const auto full = parse_upload_outcome(R"({"hash":"h","ok":true,"path":"/p"})");
  EXPECT_TRUE(full.ok);
  EXPECT_EQ(full.hash, "h");
  EXPECT_EQ(full.path, "/p");
  const auto plain = parse_upload_outcome("OK");
  EXPECT_FALSE(plain.ok);
  EXPECT_TRUE(plain.hash.empty());
  const auto partial = parse_upload_outcome(R"({"ok":true,"hash":5})");
  EXPECT_TRUE(partial.ok);
  EXPECT_TRUE(partial.hash.empty());
  EXPECT_FALSE(parse_upload_outcome(R"({"ok":"true"})").ok);
}

TEST(ClientReading, StatusErrorsUseTheStandardPhrases) {
  EXPECT_EQ(http_status_error(403), "HTTP 403 Forbidden");
  EXPECT_EQ(http_status_error(409), "HTTP 409 Conflict");
  EXPECT_EQ(http_status_error(412), "HTTP 412 Precondition Failed");
  EXPECT_EQ(http_status_error(500), "HTTP 500 Internal Server Error");
  EXPECT_EQ(http_status_error(400), "HTTP 400 Bad Request");
  EXPECT_EQ(http_status_error(599), "HTTP 599 <unknown status code>");
  EXPECT_EQ(http_status_error(299), "HTTP 299 <unknown status code>");
}

}  // namespace
}  // namespace vobrent::transport::testing
