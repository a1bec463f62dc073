// The wire protocol of the receiving server, spoken byte by byte from a raw client.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <future>

#include "core/identity.h"
#include "core/unique_fd.h"
#include "transport_fixture.h"

namespace vobrent::transport::testing {
namespace {

using Protocol = ServerTest;

TEST_F(Protocol, PingAnswersIdOkAndVersionAndKeepsTheConnection) {
  set_device_id("receiver-1");
  // Built from `device_id()` after setting it. Throughout these tests, the keys of expected JSON
  // bodies appear in alphabetical order.
  const std::string expected = R"({"id":")" + device_id() + R"(","ok":true,"v":1})";
  ASSERT_EQ(device_id(), "receiver-1");
  RawClient c(port());
  const auto r = c.request(get("/ping"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, expected);
  EXPECT_TRUE(r.keep_alive);
  // Query keys and a body are ignored, on the same connection.
  const auto again =
      c.request("GET /ping?x=1&y HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(again.body, expected);
}

TEST_F(Protocol, StatusReportsThePartialFileLength) {
  RawClient c(port());
  // With no partial file for this mid and name, status reports 0 rather than an error.
  EXPECT_EQ(c.request(get("/status?mid=m1&name=report.pdf")).body, R"({"received":0})");
  write_partial("m1", "report.pdf", "12345");
  EXPECT_EQ(c.request(get("/status?mid=m1&name=report.pdf")).body, R"({"received":5})");
  // The name is sanitised as the upload route does it.
  EXPECT_EQ(c.request(get("/status?name=..%5Creport.pdf&mid=m1")).body, R"({"received":5})");
}

// A request refused before any route runs: a query that cannot be decoded, or a head that the
// parser refuses. The server closes after the answer when it did not read the request whole.
struct BadRequest {
  std::string request;
  unsigned status;
  std::string text;
  // Whether a follow-up request on the same connection must still succeed; otherwise the answer
  // must close the connection.
  bool keeps_connection;
};

// Query decode failures all answer 400 with this fixed prefix before the decoder's own text. In
// the rows, the GET ones keep the connection and the upload ones, whose bodies are left unread, do
// not.
BadRequest bad_query(std::string request, const std::string& text, bool keeps_connection) {
  return {std::move(request), 400, "Failed to deserialize query string: " + text, keeps_connection};
}

// Head-parser refusals never keep the connection.
BadRequest refused_head(std::string request, unsigned status, std::string text) {
  return {std::move(request), status, std::move(text), false};
}

class BadRequests : public Protocol, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(BadRequests, AreRefusedWithPlainText) {
  RawClient c(port());
  const auto r = c.request(GetParam().request);
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, GetParam().text);
  // Nothing happens before routing: no event reaches the page, and the save folder is not even
  // created.
  EXPECT_TRUE(app_.events().empty());
  EXPECT_FALSE(fs::exists(save_dir_));
  if (GetParam().keeps_connection) {
    EXPECT_EQ(c.request(get("/ping")).status, 200u);
  } else {
    EXPECT_FALSE(r.keep_alive);
    EXPECT_TRUE(c.closed_by_peer());
  }
}

// The two chunked rows show that a request carrying both length headers is refused whichever comes
// first, and the message names the one that came second. Content-Length then Transfer-Encoding
// gives "bad Transfer-Encoding"; the reverse order gives "bad Content-Length". A 64 KiB header
// line gives 431.
INSTANTIATE_TEST_SUITE_P(
    Rows, BadRequests,
    ::testing::Values(
        bad_query(get("/status?name=a"), "missing field `mid`", true),
        bad_query(get("/status?mid=a&mid=b&name=c"), "duplicate field `mid`", true),
        bad_query(upload_head("mid=a&name=b&size=big", 3) + "abc",
                  "size: invalid digit found in string: \"big\"", false),
        bad_query(upload_head("mid=a&name=b&size=3&resume=yes", 3) + "abc",
                  "resume: provided string was not `true` or `false`: \"yes\"", false),
        bad_query(upload_head("mid=a&size=3", 3) + "abc", "missing field `name`", false),
        refused_head("HELLO\r\n\r\n", 400, "Malformed request: bad method"),
        refused_head("GET /ping HTTP/one\r\n\r\n", 400, "Malformed request: bad version"),
        refused_head("GET /ping HTTP/1.1\r\nHost a\r\n\r\n", 400, "Malformed request: bad field"),
        refused_head("POST /upload?mid=a&name=b&size=3 HTTP/1.1\r\nContent-Length: 3\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                     400, "Malformed request: bad Transfer-Encoding"),
        refused_head("POST /upload?mid=a&name=b&size=3 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                     "Content-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
                     400, "Malformed request: bad Content-Length"),
        refused_head("POST /upload?mid=a&name=b&size=3 HTTP/1.1\r\nContent-Length: 3\r\n"
                     "Content-Length: 4\r\n\r\nabcd",
                     400, "Malformed request: multiple Content-Length"),
        refused_head("GET /ping HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(64 * 1024, 'p') +
                         "\r\n\r\n",
                     431, "Request header fields too large")));

// A path that does not exist gets 404, and a known path with the wrong method gets 405. Neither
// answer ends the connection, as the final ping shows.
TEST_F(Protocol, UnknownPathsAndMethodsGet404And405) {
  RawClient c(port());
  EXPECT_EQ(c.request(get("/nothing")).status, 404u);
  EXPECT_EQ(c.request(get("/upload?mid=a&name=b&size=1")).status, 405u);
  EXPECT_EQ(c.request("POST /ping HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n").status, 405u);
  EXPECT_EQ(c.request(get("/ping")).status, 200u);  // still usable
}

TEST_F(Protocol, AcceptedUploadIsPlacedVerifiedAndRecorded) {
  // 3 MiB plus 17 bytes, so the body is not a round size.
  const std::string data = random_bytes(3 * 1024 * 1024 + 17);
  RawClient c(port());
  c.send(upload_head(
             "mid=m1&name=dir%2Fphoto.jpg&size=" + std::to_string(data.size()) + "&resume=false",
             data.size(), "x-vobrent-hash: " + hash_of(data) + "\r\n") +
         data);
  // The decision comes only after the whole request has been sent, so the server holds the full
  // body before it is accepted.
  answer(1, "m1", true);
  const auto r = c.read();
  ASSERT_EQ(r.status, 200u);
  const std::string path = (save_dir_ / "photo.jpg").string();
  // The success body reports the hash of the stored bytes and the absolute path where the file was
  // placed.
  EXPECT_EQ(r.body, R"({"hash":")" + hash_of(data) + R"(","ok":true,"path":")" + path + R"("})");
  EXPECT_EQ(read_file(path), data);
  EXPECT_FALSE(fs::exists(partial("m1", "photo.jpg")));

  const auto offer = app_.events_named("incoming-transfer").at(0).payload;
  EXPECT_EQ(offers_, 1);  // the hook follows the offer
  EXPECT_EQ(offer.dump(), R"({"dir":")" + save_dir_.string() +
                              R"(","ip":"127.0.0.1","mid":"m1","name":"photo.jpg","size":)" +
                              std::to_string(data.size()) + "}");
  ASSERT_TRUE(app_.wait_for("incoming-done"));
  EXPECT_EQ(app_.events_named("incoming-done").at(0).payload.dump(),
            R"({"ip":"127.0.0.1","mid":"m1","name":"photo.jpg","size":)" +
                std::to_string(data.size()) + "}");
  // One `recv` record is written, whose `device_name` holds the mid the sender gave.
  const auto recs = history::snapshot_history(std::string("recv"));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].device_name, "m1");
  EXPECT_EQ(recs[0].file_name, "photo.jpg");
  EXPECT_EQ(recs[0].size, data.size());
  EXPECT_EQ(recs[0].status, "success");
  EXPECT_EQ(recs[0].hash, hash_of(data));
  EXPECT_FALSE(recs[0].resumed);
  // After a finished upload, both the pending registry and the decision table are empty again.
  EXPECT_TRUE(pending_is_empty());
  EXPECT_TRUE(decisions_is_empty());
  // The connection carries the next request.
  EXPECT_EQ(c.request(get("/ping")).status, 200u);
}

TEST_F(Protocol, ChunkedEmptyAndExistingNamesArePlacedUnderFreeNames) {
  fs::create_directories(save_dir_);
  write_file(save_dir_ / "a.txt", "old");
  RawClient c(port());
  // A chunked body of 5 + 6 bytes makes `hello world`. Its name `a.txt` is taken, so it is placed
  // as `a (1).txt` and the old file is kept.
  c.send(
      "POST /upload?mid=m2&name=a.txt&size=11 HTTP/1.1\r\nHost: x\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  answer(1, "m2", true);
  auto r = c.read();
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(read_file(save_dir_ / "a (1).txt"), "hello world");
  EXPECT_EQ(read_file(save_dir_ / "a.txt"), "old");

  // A zero-size upload still goes through the offer and the decision, and is placed as an empty
  // file.
  c.send(upload_head("mid=m2&name=empty&size=0", 0));
  answer(2, "m2", true);
  r = c.read();
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body.find(R"({"hash":"2d06800538d394c2","ok":true)"), 0u);
  EXPECT_EQ(read_file(save_dir_ / "empty"), "");
}

TEST_F(Protocol, RefusalDeletesThePartialFile) {
  RawClient c(port());
  c.send(upload_head("mid=m1&name=a.bin&size=4", 4) + "abcd");
  answer(1, "m1", false);
  const auto r = c.read();
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, R"({"ok":false,"reason":"rejected"})");
  EXPECT_FALSE(fs::exists(partial("m1", "a.bin")));
  EXPECT_TRUE(app_.events_named("incoming-done").empty());
  EXPECT_TRUE(app_.events_named("incoming-ended").empty());  // the page closed the prompt itself
  EXPECT_TRUE(history::snapshot_history(std::nullopt).empty());
  EXPECT_TRUE(pending_is_empty());
}

// The refusal arrives after only 1000 of 100000 bytes. The partial file must exist by then, and
// the server still reads the remaining body before it answers.
TEST_F(Protocol, RefusalDuringTheBodyStillTakesTheWholeBody) {
  const std::string data = random_bytes(100000);
  RawClient c(port());
  c.send(upload_head("mid=m1&name=a.bin&size=100000", data.size()) + data.substr(0, 1000));
  answer(1, "m1", false);
  EXPECT_TRUE(eventually([&] { return fs::exists(partial("m1", "a.bin")); }));
  c.send(data.substr(1000));
  const auto r = c.read();
  EXPECT_EQ(r.status, 403u);
  EXPECT_FALSE(fs::exists(partial("m1", "a.bin")));
  // This ping is answered only because the refused body was drained; unread body bytes would
  // otherwise be taken as the next request.
  EXPECT_EQ(c.request(get("/ping")).status, 200u);  // the body was read to its end
}

TEST_F(Protocol, HashMismatchAnswers412AndDeletes) {
  const std::string data = "payload";
  std::string upper = hash_of(data);
  for (auto& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Guards the upper-case case: it tests something only if the hash has letters that change.
  ASSERT_NE(upper, hash_of(data));
  size_t offers = 0;
  // Two wrong headers: all zeros, and the correct hash in upper case. The second shows that the
  // comparison is case-sensitive.
  for (const std::string& header : {std::string(16, '0'), upper}) {
    RawClient c(port());
    c.send(upload_head("mid=m1&name=p.txt&size=7", 7, "x-vobrent-hash: " + header + "\r\n") + data);
    // `offers` counts the offers so far, so each round answers its own offer.
    answer(++offers, "m1", true);
    const auto r = c.read();
    EXPECT_EQ(r.status, 412u);
    // A 412 reports the hash the server computed, not the one the sender gave.
    EXPECT_EQ(r.body, R"({"hash":")" + hash_of(data) + R"(","ok":false,"reason":"hash-mismatch"})");
    EXPECT_FALSE(fs::exists(partial("m1", "p.txt")));
    EXPECT_FALSE(fs::exists(save_dir_ / "p.txt"));
    ASSERT_TRUE(app_.wait_for("incoming-ended", offers));
    // A hash mismatch after acceptance ends the offer as `save-failed`, with the mismatch as its
    // error.
    EXPECT_EQ(app_.events_named("incoming-ended").at(offers - 1).payload.dump(),
              R"({"error":"hash-mismatch","ip":"127.0.0.1","mid":"m1","name":"p.txt",)"
              R"("reason":"save-failed"})");
  }
}

// The hash taken while writing must not vouch for bytes rewritten afterwards, also when the
// rewriting program sets the modification time back.
TEST_F(Protocol, BytesRewrittenDuringTheDecisionWaitAreCaughtByTheHash) {
  const std::string data = random_bytes(100000);
  RawClient c(port());
  c.send(upload_head("mid=m1&name=x.bin&size=100000", data.size(),
                     "x-vobrent-hash: " + hash_of(data) + "\r\n") +
         data);
  ASSERT_TRUE(app_.wait_for("incoming-transfer"));
  const std::string p = partial("m1", "x.bin");
  // Waits until all 100000 bytes are in the partial file, so the rewrite below lands on written
  // data.
  ASSERT_TRUE(body_stored(p, data.size()));
  struct stat before {};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  vobrent::testing::wait_past_change_time(p);
  {
    UniqueFd fd(::open(p.c_str(), O_WRONLY));
    // Overwrites 8 bytes at offset 5000 in place, leaving the file size unchanged.
    ASSERT_EQ(::pwrite(fd.get(), "XXXXXXXX", 8, 5000), 8);
  }
  // Leaves the access time alone (`UTIME_OMIT`) and restores the modification time saved before
  // the rewrite, so the size and mtime both match the file as it was written.
  const timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  ASSERT_TRUE(deliver_decision(*state_, "m1", true).ok());
  std::string tampered = data;
  tampered.replace(5000, 8, "XXXXXXXX");
  const auto r = c.read();
  EXPECT_EQ(r.status, 412u);
  // The expected hash is that of the tampered bytes, so the hash the server checks is taken from
  // the file as it stands at decision time.
  EXPECT_EQ(r.body,
            R"({"hash":")" + hash_of(tampered) + R"(","ok":false,"reason":"hash-mismatch"})");
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(fs::exists(save_dir_ / "x.bin"));
}

TEST_F(Protocol, UnusableHashHeaderIsNotChecked) {
  RawClient c(port());
  // A header value that cannot be a hash is skipped, and the upload succeeds with no check.
  c.send(upload_head("mid=m1&name=p.txt&size=2", 2, "x-vobrent-hash: \xe9\r\n") + "ok");
  answer(1, "m1", true);
  EXPECT_EQ(c.read().status, 200u);
}

TEST_F(Protocol, DuplicateUploadsFromOneMidAtOnceGetExactlyOne409) {
  constexpr int kClients = 6;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<RawClient>(port()));
  std::promise<void> go;
  // A shared future releases all six senders at once, so their uploads under one mid race to
  // register.
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<RawResponse>> answers;
  for (int i = 0; i < kClients; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      start.wait();
      clients[i]->send(upload_head("mid=same&name=f" + std::to_string(i) + "&size=3", 3) + "abc");
      return clients[i]->read();
    }));
  }
  go.set_value();
  // The one registered upload waits for its answer; the others are refused at once.
  int conflicts = 0;
  for (auto& a : answers) {
    // Only the registered upload is left waiting for a decision, so it is the one that times out
    // here; the five refusals come back at once.
    if (a.wait_for(std::chrono::seconds(5)) != std::future_status::ready) continue;
    const auto r = a.get();
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"ok":false,"reason":"duplicate"})");
    ++conflicts;
  }
  EXPECT_EQ(conflicts, kClients - 1);
  EXPECT_EQ(app_.events_named("incoming-transfer").size(), 1u);
  ASSERT_TRUE(deliver_decision(*state_, "same", true).ok());
  for (auto& a : answers) {
    // `get()` has already consumed the five refused futures, so only the waiting upload's future
    // is still valid, and it completes with 200 once accepted.
    if (a.valid()) {
      EXPECT_EQ(a.get().status, 200u);
    }
  }
  EXPECT_EQ(offers_, 1);  // refused duplicates make no offer
}

TEST_F(Protocol, StatusDuringAnUploadReportsTheBytesWritten) {
  const std::string data = random_bytes(200000);
  RawClient up(port());
  up.send(upload_head("mid=m1&name=big.bin&size=200000", data.size()) + data.substr(0, 70000));
  RawClient c(port());
  // Status reports 70000 while the rest of the body has not been sent and no decision has been
  // made, so it reads bytes as they are written.
  EXPECT_TRUE(eventually([&] {
    return c.request(get("/status?mid=m1&name=big.bin")).body == R"({"received":70000})";
  }));
  up.send(data.substr(70000));
  answer(1, "m1", true);
  EXPECT_EQ(up.read().status, 200u);
}

TEST_F(Protocol, ResumeAppendsAndHashesTheWholeFile) {
  const std::string data = random_bytes(50000);
  write_partial("m1", "r.bin", data.substr(0, 20000));
  RawClient c(port());
  EXPECT_EQ(c.request(get("/status?mid=m1&name=r.bin")).body, R"({"received":20000})");
  // The partial file already holds 20000 bytes. The resumed request sends the other 30000, and
  // `size` stays at the full 50000.
  c.send(upload_head("mid=m1&name=r.bin&size=50000&resume=true", 30000,
                     "x-vobrent-hash: " + hash_of(data) + "\r\n") +
         data.substr(20000));
  answer(1, "m1", true);
  const auto r = c.read();
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(read_file(save_dir_ / "r.bin"), data);
  EXPECT_TRUE(history::snapshot_history(std::nullopt).at(0).resumed);
}

TEST_F(Protocol, ResumeFalseTruncatesAnExistingPartialFile) {
  write_partial("m1", "t.bin", "stale-bytes");
  RawClient c(port());
  // With `resume=false`, the 11 stale bytes are dropped, and the file holds only the 3 new ones.
  c.send(upload_head("mid=m1&name=t.bin&size=3&resume=false", 3) + "new");
  answer(1, "m1", true);
  ASSERT_EQ(c.read().status, 200u);
  EXPECT_EQ(read_file(save_dir_ / "t.bin"), "new");
}

// A body that ends before the announced size can never make the whole file: the offer ends at
// once, with or without a hash, and nothing is placed or recorded.
TEST_F(Protocol, ShortBodyEndsTheOfferAtOnceAndPlacesNothing) {
  const std::string data = "0123456789";
  size_t offers = 0;
  // Runs once with a hash header and once without it, since the outcome must not depend on the
  // header.
  for (const std::string& hash : {"x-vobrent-hash: " + hash_of(data) + "\r\n", std::string()}) {
    SCOPED_TRACE(hash);
    RawClient c(port());
    // Content-Length 6 against `size` 10: the body ends 4 bytes short, and the answer reports the
    // 6 bytes received.
    const auto r = c.request(upload_head("mid=m1&name=s.bin&size=10", 6, hash) + data.substr(0, 6));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"ok":false,"reason":"incomplete","received":6})");
    ASSERT_TRUE(app_.wait_for("incoming-ended", ++offers));
    EXPECT_EQ(app_.events_named("incoming-ended").at(offers - 1).payload.dump(),
              R"({"ip":"127.0.0.1","mid":"m1","name":"s.bin","reason":"sender-gone"})");
    EXPECT_FALSE(fs::exists(partial("m1", "s.bin")));
    EXPECT_FALSE(fs::exists(save_dir_ / "s.bin"));
    EXPECT_TRUE(pending_is_empty());
    EXPECT_TRUE(decisions_is_empty());
  }
  EXPECT_TRUE(app_.events_named("incoming-done").empty());
  EXPECT_TRUE(history::snapshot_history(std::nullopt).empty());
}

// Accepted while its body arrives, an upload whose 8 bytes are announced as 1,000,000,000: the
// bytes stay for a resume, and no file of that name is placed or recorded.
TEST_F(Protocol, AcceptedShortBodyIsKeptForAResumeNotPlaced) {
  RawClient c(port());
  // Content-Length 8 against a size of 1000000000. The decision comes after 4 bytes, and the last
  // 4 follow. After acceptance, the 8 bytes are kept in the partial file for a resume.
  c.send(upload_head("mid=m1&name=x.bin&size=1000000000", 8) + "abcd");
  answer(1, "m1", true);
  c.send("efgh");
  const auto r = c.read();
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"ok":false,"reason":"incomplete","received":8})");
  EXPECT_FALSE(fs::exists(save_dir_ / "x.bin"));
  EXPECT_EQ(read_file(partial("m1", "x.bin")), "abcdefgh");
  EXPECT_TRUE(app_.events_named("incoming-done").empty());
  EXPECT_TRUE(history::snapshot_history(std::nullopt).empty());
  EXPECT_TRUE(pending_is_empty());
}

TEST_F(Protocol, LongerBodyNeverWritesBeyondTheAnnouncedSize) {
  RawClient c(port());
  // Content-Length 10 with `size` 4: only `abcd` is written and hashed.
  c.send(upload_head("mid=m1&name=l.bin&size=4", 10) + "abcdefghij");
  answer(1, "m1", true);
  const auto r = c.read();
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body.find(R"({"hash":")" + hash_of("abcd")), 0u);
  EXPECT_EQ(read_file(save_dir_ / "l.bin"), "abcd");
  EXPECT_FALSE(r.keep_alive);  // the rest of that body was never read
}

TEST_F(Protocol, IdsWithPathPartsKeepThePartialFileInTheSaveFolder) {
  const std::string mid = "../../escape";
  RawClient c(port());
  // The mid decodes to `../../escape`. The partial file must still be created inside the save
  // folder, not outside it.
  c.send(upload_head("mid=..%2F..%2Fescape&name=e.txt&size=4", 4) + "ab");
  ASSERT_TRUE(app_.wait_for("incoming-transfer"));
  RawClient status(port());
  EXPECT_TRUE(eventually([&] {
    return status.request(get("/status?mid=..%2F..%2Fescape&name=e.txt")).body ==
           R"({"received":2})";
  }));
  for (const auto& e : fs::directory_iterator(save_dir_))
    EXPECT_EQ(e.path().parent_path(), save_dir_);
  // No escaped partial file exists in the test root or two levels above the save folder.
  EXPECT_FALSE(fs::exists(root_ / "escape-e.txt"));
  EXPECT_FALSE(fs::exists(save_dir_.parent_path().parent_path() / "escape-e.txt"));
  // The decision is keyed by the decoded mid, exactly as the sender gave it.
  ASSERT_TRUE(deliver_decision(*state_, mid, true).ok());
  // The last 2 bytes are sent only after acceptance, completing `abcd`.
  c.send("cd");
  EXPECT_EQ(c.read().status, 200u);
  EXPECT_EQ(read_file(save_dir_ / "e.txt"), "abcd");
}

// An id that would make the partial file's name longer than a file system takes (with room for a
// second writer's "~n") is refused before the prompt: nothing is shown or created.
TEST_F(Protocol, IdThatMakesThePartialNameTooLongIsRefusedBeforeThePrompt) {
  const std::string name = std::string(176, 'n') + ".txt";  // the longest name kept whole
  const struct {
    std::string mid;
    std::string name;
    bool refused;
  } cases[] = {
      {std::string(222, 'a'), "f", true},  // 18 + 222 + 1 + 1 = 242 bytes
      {std::string(300, 'a'), "f", true},  {std::string(42, 'b'), name, true},  // 241 bytes
      {std::string(41, 'c'), name, false},                                      // 240 bytes
      {std::string(32, 'd'), name, false},                                      // a device id
  };
  size_t offers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mid.size());
    RawClient client(port());
    client.send(upload_head("mid=" + c.mid + "&name=" + c.name + "&size=1", 1) + "x");
    if (c.refused) {
      const auto r = client.read();
      EXPECT_EQ(r.status, 400u);
      EXPECT_EQ(r.body, R"({"ok":false,"reason":"name-too-long"})");
      // A refusal adds no offer: the count of offer events stays at the number of accepted cases
      // so far.
      EXPECT_EQ(app_.events_named("incoming-transfer").size(), offers);
      EXPECT_TRUE(pending_is_empty());
    } else {
      // Accepted cases are answered with a refusal, so they leave no file behind either; the last
      // check needs an empty folder.
      answer(++offers, c.mid, false);
      EXPECT_EQ(client.read().status, 403u);
    }
  }
  EXPECT_TRUE(fs::is_empty(save_dir_));
}

// A link planted under the partial file's name must not redirect the body elsewhere.
TEST_F(Protocol, LinkInPlaceOfThePartialFileIsNotFollowed) {
  fs::create_directories(save_dir_);
  write_file(root_ / "elsewhere", "precious");
  fs::create_symlink(root_ / "elsewhere", partial("m1", "v.bin"));
  // Tried in both truncate and append modes, so neither way of opening the file follows the link.
  for (const std::string resume : {"false", "true"}) {
    SCOPED_TRACE(resume);
    RawClient c(port());
    const auto r = c.request(upload_head("mid=m1&name=v.bin&size=4&resume=" + resume, 4) + "evil");
    // The open fails at the link itself (errno 40), the body is answered with 500, and the link's
    // target keeps its content.
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(
        r.body,
        R"j({"ok":false,"reason":"create: Too many levels of symbolic links (os error 40)"})j");
    EXPECT_EQ(read_file(root_ / "elsewhere"), "precious");
    EXPECT_TRUE(pending_is_empty());
    EXPECT_TRUE(decisions_is_empty());
  }
}

TEST_F(Protocol, PartialFileThatCannotBeCreatedAnswers500AndClearsTheUpload) {
  settings::Settings s = *settings::current_settings();
  fs::create_directories(root_);
  write_file(root_ / "plain-file", "x");
  // The save folder lies beneath a plain file, so creating the partial file fails with errno 20.
  s.save_dir = (root_ / "plain-file" / "sub").string();
  settings::set_current_settings(s);
  // The file is opened with the first chunk: also a body longer than one chunk gets the answer.
  for (const size_t size : {size_t{1}, size_t{HASH_CHUNK} + 1}) {
    SCOPED_TRACE(size);
    RawClient c(port());
    const auto r = c.request(upload_head("mid=m1&name=a&size=" + std::to_string(size), size) +
                             std::string(size, 'z'));
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"j({"ok":false,"reason":"create: Not a directory (os error 20)"})j");
    EXPECT_TRUE(pending_is_empty());
    EXPECT_TRUE(decisions_is_empty());
    // Events accumulate across both loop rounds, so the latest one belongs to this round.
    const auto ended = app_.events_named("incoming-ended");
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended.back().payload.dump(),
              R"j({"error":"create: Not a directory (os error 20)","ip":"127.0.0.1","mid":"m1",)j"
              R"("name":"a","reason":"save-failed"})");
  }
}

// Writes of this process beyond `bytes` into a file fail (as on a full disk) while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of the signal ending
    // the test process.
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit small = old_;
    // Only the soft limit is lowered, which needs no privilege; `set_` records whether that worked
    // so the test can stop if not.
    small.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }
  bool set() const { return set_; }

 private:
  rlimit old_{};
  bool set_ = false;
};

TEST_F(Protocol, FailedWriteAnswers500AndDeletes) {
  const std::string data = random_bytes(5000);
  RawClient c(port());
  RawResponse r;
  {
    // The limit applies to the whole process, including the server's threads, so it is scoped to
    // this request alone. Once the scope ends, later file reads and writes in the test work again.
    const FileSizeLimit limit(1000);
    ASSERT_TRUE(limit.set());
    // 5000 bytes against a 1000-byte limit: the write fails with errno 27, and the partial file is
    // deleted.
    r = c.request(upload_head("mid=m1&name=w.bin&size=5000", 5000) + data);
  }
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"j({"ok":false,"reason":"write: File too large (os error 27)"})j");
  ASSERT_EQ(app_.events_named("incoming-ended").size(), 1u);
  EXPECT_EQ(app_.events_named("incoming-ended").at(0).payload.dump(),
            R"j({"error":"write: File too large (os error 27)","ip":"127.0.0.1","mid":"m1",)j"
            R"("name":"w.bin","reason":"save-failed"})");
  EXPECT_FALSE(fs::exists(partial("m1", "w.bin")));
  EXPECT_TRUE(pending_is_empty());
  EXPECT_TRUE(decisions_is_empty());
}

// A refusal closed the prompt already: a write that fails after it tells the page nothing more.
TEST_F(Protocol, WriteFailingAfterARefusalTellsThePageNothing) {
  const std::string data = random_bytes(5000);
  RawClient c(port());
  // 500 bytes arrive first, and the upload is refused before the rest of the body, which will fail
  // to write, is sent.
  c.send(upload_head("mid=m1&name=w.bin&size=5000", 5000) + data.substr(0, 500));
  answer(1, "m1", false);
  RawResponse r;
  {
    const FileSizeLimit limit(1000);
    ASSERT_TRUE(limit.set());
    r = c.request(data.substr(500));
  }
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"j({"ok":false,"reason":"write: File too large (os error 27)"})j");
  // The refusal already closed the prompt, so the later write failure adds no `incoming-ended`
  // event.
  EXPECT_TRUE(app_.events_named("incoming-ended").empty());
  EXPECT_FALSE(fs::exists(partial("m1", "w.bin")));
}

TEST_F(Protocol, UnreadablePartialFileAnswers500Hash) {
  RawClient c(port());
  c.send(upload_head("mid=m1&name=h.bin&size=3", 3) + "abc");
  ASSERT_TRUE(app_.wait_for("incoming-transfer"));
  // Waits until all 3 bytes are written, so swapping the file for a folder cannot race the writes.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(partial("m1", "h.bin"), ec) == 3;
  }));
  fs::remove(partial("m1", "h.bin"));
  // A folder in place of the partial file makes hashing at decision time fail with errno 21.
  fs::create_directory(partial("m1", "h.bin"));
  ASSERT_TRUE(deliver_decision(*state_, "m1", true).ok());
  const auto r = c.read();
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"j({"ok":false,"reason":"hash: Is a directory (os error 21)"})j");
  ASSERT_EQ(app_.events_named("incoming-ended").size(), 1u);
  EXPECT_EQ(app_.events_named("incoming-ended").at(0).payload.at("error"),
            "hash: Is a directory (os error 21)");
  EXPECT_TRUE(pending_is_empty());
}

class ShortTimers : public ServerTest {
 protected:
  // Shortens the receiver's timers so timeouts, stalls and progress ticks show within a test's
  // time. The decision timeout is 300 ms and the stall timeout is 400 ms.
  ReceiverTimings timings() const override {
    ReceiverTimings t;
    t.progress_tick = std::chrono::milliseconds(20);
    t.progress_min_interval = std::chrono::milliseconds(50);
    t.decision_timeout = std::chrono::milliseconds(300);
    t.body_stall_timeout = std::chrono::milliseconds(400);
    return t;
  }
};

TEST_F(ShortTimers, NoAnswerInTimeRefusesAndForgetsTheUpload) {
  RawClient c(port());
  // With no decision within 300 ms, the upload is refused as though the user had said no.
  const auto r = c.request(upload_head("mid=m1&name=t.bin&size=2", 2) + "hi");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.body, R"({"ok":false,"reason":"rejected"})");
  EXPECT_FALSE(fs::exists(partial("m1", "t.bin")));
  // Once the upload has timed out, a late decision is refused with an error, because the offer is
  // gone.
  EXPECT_EQ(deliver_decision(*state_, "m1", true).error(), "没有待确认的传输");
  ASSERT_TRUE(app_.wait_for("incoming-ended"));
  EXPECT_EQ(app_.events_named("incoming-ended").at(0).payload.dump(),
            R"({"ip":"127.0.0.1","mid":"m1","name":"t.bin","reason":"timeout"})");
}

TEST_F(ShortTimers, PauseInTheBodyReportsProgress) {
  RawClient c(port());
  c.send(upload_head("mid=m1&name=p.bin&size=10", 10) + "12345");
  // The body stops at 5 of 10 bytes; the progress tick still reports the bytes so far while the
  // body waits.
  ASSERT_TRUE(app_.wait_for("incoming-progress"));
  EXPECT_EQ(app_.events_named("incoming-progress").at(0).payload.dump(),
            R"({"ip":"127.0.0.1","mid":"m1","received":5,"total":10})");
  c.send("67890");
  answer(1, "m1", true);
  EXPECT_EQ(c.read().status, 200u);
}

// A body that stalls with its connection open ends its offer: the bytes stay for a resume only
// when the user had accepted them; the page hears of it either way.
TEST_F(ShortTimers, StalledBodyKeepsItsBytesForAResumeOnlyOnceAccepted) {
  // A different mid for each round keeps the second round clear of the first one's state.
  for (const bool accepted : {false, true}) {
    SCOPED_TRACE(accepted);
    const std::string mid = accepted ? "m2" : "m1";
    RawClient c(port());
    c.send(upload_head("mid=" + mid + "&name=s.bin&size=10", 10) + "12345");
    // The offer is numbered 2 because the unaccepted first round made offer 1.
    if (accepted) answer(2, mid, true);
    // After the 400 ms stall timeout, the server closes the connection.
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_TRUE(eventually([&] { return pending_is_empty() && decisions_is_empty(); }));
    ASSERT_TRUE(app_.wait_for("incoming-ended", accepted ? 2 : 1));
    EXPECT_EQ(app_.events_named("incoming-ended").back().payload.dump(),
              R"({"ip":"127.0.0.1","mid":")" + mid + R"(","name":"s.bin","reason":"sender-gone"})");
    if (!accepted) {
      // Stalled bytes that were never accepted are deleted.
      EXPECT_FALSE(fs::exists(partial(mid, "s.bin")));
      continue;
    }
    EXPECT_EQ(read_file(partial(mid, "s.bin")), "12345");
    RawClient again(port());
    EXPECT_EQ(again.request(get("/status?mid=m2&name=s.bin")).body, R"({"received":5})");
    // The resumed upload sends only the missing 5 bytes, and it is offer 3.
    again.send(upload_head("mid=m2&name=s.bin&size=10&resume=true", 5) + "67890");
    answer(3, mid, true);
    EXPECT_EQ(again.read().status, 200u);
    EXPECT_EQ(read_file(save_dir_ / "s.bin"), "1234567890");
    EXPECT_TRUE(history::snapshot_history(std::nullopt).at(0).resumed);
  }
}

// A peer that hangs up once its whole body is in, while the user decides: the offer ends at once,
// as one whose body broke off (its prompt, its slot and its bytes go), however long the user may
// still take, and the sender may offer again at once.
struct HangUpCase {
  const char* name;
  bool reset;  // the peer resets the connection rather than closing it
};

class HangUpWhileTheUserDecides : public ServerTest,
                                  public ::testing::WithParamInterface<HangUpCase> {};

TEST_P(HangUpWhileTheUserDecides, EndsTheOfferAtOnce) {
  const std::string data = random_bytes(100000);
  const std::string p = partial("m1", "g.bin");
  const std::string head = upload_head("mid=m1&name=g.bin&size=100000", data.size(),
                                       "x-vobrent-hash: " + hash_of(data) + "\r\n");
  {
    RawClient c(port());
    c.send(head + data);
    ASSERT_TRUE(app_.wait_for("incoming-transfer"));
    ASSERT_TRUE(body_stored(p, data.size()));
    // The test either resets the connection or closes it normally, depending on the row.
    if (GetParam().reset) c.reset();
    c.close();
  }
  // Within seconds, where the user may take 120.
  ASSERT_TRUE(app_.wait_for("incoming-ended"));
  EXPECT_EQ(app_.events_named("incoming-ended").at(0).payload.dump(),
            R"({"ip":"127.0.0.1","mid":"m1","name":"g.bin","reason":"sender-gone"})");
  // The partial file and the pending slot go too, not only the prompt.
  EXPECT_TRUE(eventually([&] { return !fs::exists(p) && pending_is_empty(); }));
  EXPECT_TRUE(decisions_is_empty());
  EXPECT_EQ(deliver_decision(*state_, "m1", true).error(), "没有待确认的传输");
  EXPECT_TRUE(app_.events_named("incoming-done").empty());
  EXPECT_TRUE(history::snapshot_history(std::nullopt).empty());

  RawClient again(port());
  // The same mid and name are offered again at once and accepted as offer 2, so nothing of the
  // ended offer blocks them.
  again.send(head + data);
  answer(2, "m1", true);
  EXPECT_EQ(again.read().status, 200u);
  EXPECT_EQ(read_file(save_dir_ / "g.bin"), data);
}

INSTANTIATE_TEST_SUITE_P(Ends, HangUpWhileTheUserDecides,
                         ::testing::Values(HangUpCase{"Closed", false}, HangUpCase{"Reset", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes that a peer sends ahead of the answer are no hang-up: the offer waits on, and they are
// the next request on that connection.
TEST_F(Protocol, RequestSentAheadOfTheAnswerKeepsTheOfferAndIsAnsweredAfterIt) {
  RawClient c(port());
  c.send(upload_head("mid=m1&name=k.bin&size=3", 3) + "abc");
  ASSERT_TRUE(app_.wait_for("incoming-transfer"));
  ASSERT_TRUE(body_stored(partial("m1", "k.bin"), 3));
  c.send(get("/ping"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a hang-up would show by now
  EXPECT_TRUE(app_.events_named("incoming-ended").empty());
  ASSERT_TRUE(deliver_decision(*state_, "m1", true).ok());
  // The upload's answer comes first, then the ping's, in the order the requests were sent.
  EXPECT_EQ(c.read().status, 200u);
  const auto ping = c.read();
  EXPECT_EQ(ping.status, 200u);
  EXPECT_NE(ping.body.find(R"("ok":true)"), std::string::npos);
  EXPECT_EQ(read_file(save_dir_ / "k.bin"), "abc");
}

// Partial files that no upload will finish go a day after their last write: when the server
// starts, and then every sweep interval.
class Sweeps : public ServerTest {
 protected:
  // Lets each test choose the sweep interval before it starts the server.
  void configure(ServerOptions& o) const override { o.sweep_interval = sweep_interval_; }
  std::chrono::milliseconds sweep_interval_ = PARTIAL_SWEEP_INTERVAL;
};

TEST_F(Sweeps, PartialFilesUntouchedForADayGoAtStartAndThenPeriodically) {
  using std::chrono::hours;
  const auto day_old = [](const std::string& p) {
    return vobrent::testing::set_modified_time(p, std::chrono::system_clock::now() - hours(25));
  };
  // Stops the server so the partial files can be written and aged before a fresh start.
  server_.reset();
  write_partial("m1", "before.bin", "x");
  ASSERT_TRUE(day_old(partial("m1", "before.bin")));
  write_partial("m1", "fresh.bin", "x");
  start_server();
  // `before.bin` goes at start, without waiting for a sweep interval; `fresh.bin` stays.
  EXPECT_TRUE(eventually([&] { return !fs::exists(partial("m1", "before.bin")); }));

  server_.reset();
  // The second server sweeps every 50 ms, so a file aged after it started goes by a periodic
  // sweep.
  sweep_interval_ = std::chrono::milliseconds(50);
  start_server();
  write_partial("m2", "later.bin", "x");
  ASSERT_TRUE(day_old(partial("m2", "later.bin")));
  EXPECT_TRUE(eventually([&] { return !fs::exists(partial("m2", "later.bin")); }));
  EXPECT_TRUE(fs::exists(partial("m1", "fresh.bin")));
}

// Every upload's body passes through a buffer of one small shared pool.
TEST_F(OneBuffer, UploadsTakeTurnsWithTheBuffer) {
  constexpr int kUploads = 4;
  // Each body is one chunk plus 12345 bytes, so every upload needs the buffer more than once.
  const std::string data = random_bytes(HASH_CHUNK + 12345);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kUploads; ++i) {
    clients.push_back(std::make_unique<RawClient>(port()));
    clients[i]->send(upload_head("mid=m" + std::to_string(i) + "&name=f" + std::to_string(i) +
                                     "&size=" + std::to_string(data.size()),
                                 data.size(), "x-vobrent-hash: " + hash_of(data) + "\r\n") +
                     data);
  }
  ASSERT_TRUE(app_.wait_for("incoming-transfer", kUploads));
  for (int i = 0; i < kUploads; ++i)
    ASSERT_TRUE(deliver_decision(*state_, "m" + std::to_string(i), true).ok());
  for (int i = 0; i < kUploads; ++i) {
    EXPECT_EQ(clients[i]->read().status, 200u);
    EXPECT_EQ(read_file(save_dir_ / ("f" + std::to_string(i))), data);
  }
}

// Peers that send in turn, a burst each: every upload gets the buffer whenever its bytes are there.
TEST_F(OneBuffer, UploadsFedInTurnAllArrive) {
  constexpr int kUploads = 4;
  const std::string burst = random_bytes(HASH_CHUNK);  // each read fills the buffer exactly
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kUploads; ++i) {
    clients.push_back(std::make_unique<RawClient>(port()));
    // Only the heads go out first, with each body sent afterwards in two rounds of one burst per
    // client.
    clients[i]->send(upload_head("mid=m" + std::to_string(i) + "&name=f" + std::to_string(i) +
                                     "&size=" + std::to_string(2 * burst.size()),
                                 2 * burst.size()));
  }
  for (int round = 0; round < 2; ++round)
    for (auto& c : clients)
      c->send(burst);
  ASSERT_TRUE(app_.wait_for("incoming-transfer", kUploads));
  for (int i = 0; i < kUploads; ++i)
    ASSERT_TRUE(deliver_decision(*state_, "m" + std::to_string(i), true).ok());
  for (int i = 0; i < kUploads; ++i) {
    EXPECT_EQ(clients[i]->read().status, 200u);
    EXPECT_EQ(read_file(save_dir_ / ("f" + std::to_string(i))), burst + burst);
  }
}

// An upload whose peer has gone quiet holds no buffer: the others go on meanwhile.
TEST_F(OneBuffer, QuietUploadLeavesTheBufferToOthers) {
  RawClient quiet(port());
  // The quiet upload stops at 5 of 10 bytes and is left unanswered, as offer 1.
  quiet.send(upload_head("mid=q&name=q.bin&size=10", 10) + "12345");
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(partial("q", "q.bin"), ec) == 5;
  }));
  const std::string data = random_bytes(100000);
  RawClient busy(port());
  busy.send(upload_head("mid=b&name=b.bin&size=100000", data.size()) + data);
  // The busy upload is offer 2. It finishes while the quiet one still waits for its body.
  answer(2, "b", true);
  EXPECT_EQ(busy.read().status, 200u);
  EXPECT_EQ(read_file(save_dir_ / "b.bin"), data);

  quiet.send("67890");
  ASSERT_TRUE(deliver_decision(*state_, "q", true).ok());
  EXPECT_EQ(quiet.read().status, 200u);
  // Once its last 5 bytes arrive and it is accepted, the quiet upload completes as well.
  EXPECT_EQ(read_file(save_dir_ / "q.bin"), "1234567890");
}

TEST_F(Protocol, ExpectContinueIsAnsweredBeforeTheBody) {
  RawClient c(port());
  // Only the head is sent, with `Expect: 100-continue`.
  c.send(upload_head("mid=m1&name=e.bin&size=3", 3, "Expect: 100-continue\r\n"));
  const auto interim = c.read();
  // The interim 100 arrives before any body byte has been sent, and the body follows after it.
  EXPECT_EQ(interim.status, 100u);
  c.send("xyz");
  answer(1, "m1", true);
  EXPECT_EQ(c.read().status, 200u);
}

}  // namespace
}  // namespace vobrent::transport::testing
