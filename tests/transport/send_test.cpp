// Send commands and tasks: device lookup, events, history, ACTIVE_SENDS and cancellation.
#include "core/identity.h"
#include "discovery/discovery.h"
#include "transport/send_tasks.h"
#include "transport_fixture.h"

namespace vobrent::transport::testing {
namespace {

// Keeps, in recorded order, only the events whose name is in `keep` and renders each as "name
// payload-json", so a test can compare the whole sequence of the events it cares about while
// ignoring every other event.
std::vector<std::string> event_names(const std::vector<vobrent::testing::RecordedEvent>& events,
                                     std::initializer_list<std::string_view> keep) {
  std::vector<std::string> out;
  for (const auto& e : events)
    for (auto k : keep)
      if (e.name == k) out.push_back(e.name + " " + e.payload.dump());
  return out;
}

// Every test here sends from "sender-1", the id that `answer` and `deliver_decision` later use to
// settle the receiver's offer, to `peer_`, a device that points at this fixture's own server on
// 127.0.0.1.
class Sends : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    set_device_id("sender-1");
    peer_.id = "peer-1";
    peer_.name = "Lab-PC";
    peer_.ip = "127.0.0.1";
    peer_.all_ips = {"127.0.0.1"};
    // The port of the fixture's server; a test sets it to 0 to see a send refused because the
    // target port is not ready.
    peer_.http_port = port();
  }

  // The snapshot reads `peer_` each time it is called, not when `devices()` is called, so edits to
  // `peer_` made before a send starts are the ones that send sees.
  DeviceSnapshot devices() {
    return [this] { return std::vector<discovery::Device>{peer_}; };
  }
  std::vector<history::HistoryRecord> sent_records() {
    return history::snapshot_history(std::string("send"));
  }

  discovery::Device peer_;
};

TEST(CandidateAddresses, PreferredFirstThenTheOthersOnce) {
  discovery::Device d;
  d.ip = "10.0.0.5";
  d.all_ips = {"10.0.0.5", "192.168.1.7", "10.0.0.5"};
  EXPECT_EQ(candidate_addresses(d), (std::vector<std::string>{"10.0.0.5", "192.168.1.7"}));
}

// Registering a second handle under an id returns the one it displaced (nullptr the first time).
// Cancelling then aborts only the current handle and removes the id, while the displaced handle is
// left untouched.
TEST(ActiveSendsRegistry, ReplacingKeepsTheOlderTaskRunning) {
  asio::io_context io;
  auto first = std::make_shared<SendHandle>(io.get_executor());
  auto second = std::make_shared<SendHandle>(io.get_executor());
  EXPECT_EQ(register_active_send("same-id", first), nullptr);
  EXPECT_EQ(register_active_send("same-id", second), first);
  EXPECT_FALSE(first->aborted());
  cancel_send("same-id");
  EXPECT_TRUE(second->aborted());
  EXPECT_FALSE(first->aborted());
  EXPECT_FALSE(has_active_send("same-id"));
  cancel_send("same-id");  // unknown ids are no error
}

// Each refusal returns its error at once, with no id registered and no event emitted.
TEST_F(Sends, RefusedCommandsStartNothing) {
  const std::string path = make_file("a.txt", "a");
  EXPECT_EQ(send_file(app_, devices(), "t0", "nobody", path).error(), "设备不在线");
  peer_.http_port = 0;
  EXPECT_EQ(send_file(app_, devices(), "t0", "peer-1", path).error(),
            "目标设备 Lab-PC 的传输端口未就绪");
  EXPECT_EQ(send_files(app_, devices(), "b0", "peer-1", {path}).error(),
            "目标设备的传输端口未就绪");
  // An empty clipboard is refused before any device lookup; `looked_up` stays false because the
  // snapshot is never called.
  bool looked_up = false;
  const DeviceSnapshot watched = [&] {
    looked_up = true;
    return std::vector<discovery::Device>{};
  };
  const ClipboardFiles empty = [] { return std::vector<std::string>{}; };
  EXPECT_EQ(send_clipboard_files(app_, watched, empty, "b0", "nobody").error(), "剪贴板中没有文件");
  EXPECT_FALSE(looked_up);
  EXPECT_FALSE(has_active_send("t0"));
  EXPECT_FALSE(has_active_send("b0"));
  EXPECT_TRUE(app_.events().empty());
}

// With 5 MiB, the expected progress comes at 4194304 bytes (4 MiB) and again at 5242880, the full
// size, before `send-done` carries the hash and the path where the file was placed.
TEST_F(Sends, SingleSendReportsProgressDoneAndHistory) {
  const std::string data = random_bytes(5 * 1024 * 1024);
  const std::string path = make_file("report.pdf", data);
  ASSERT_TRUE(send_file(app_, devices(), "t1", "peer-1", path).ok());
  EXPECT_TRUE(has_active_send("t1"));
  // The receiver accepts the first offer from "sender-1".
  answer(1, "sender-1", true);
  ASSERT_TRUE(app_.wait_for("send-done"));
  const std::string placed = (save_dir_ / "report.pdf").string();
  EXPECT_EQ(event_names(app_.events(), {"send-progress", "send-done"}),
            (std::vector<std::string>{R"(send-progress {"id":"t1","sent":4194304,"total":5242880})",
                                      R"(send-progress {"id":"t1","sent":5242880,"total":5242880})",
                                      R"(send-done {"hash":")" + hash_of(data) +
                                          R"(","id":"t1","ok":true,"path":")" + placed + R"("})"}));
  // History is written after `send-done` may already be out, so the test polls for the record
  // instead of reading it at once.
  ASSERT_TRUE(eventually([&] { return sent_records().size() == 1; }));
  const auto rec = sent_records()[0];
  EXPECT_EQ(rec.device_name, "Lab-PC");
  EXPECT_EQ(rec.file_name, "report.pdf");
  EXPECT_EQ(rec.size, data.size());
  EXPECT_EQ(rec.status, "success");
  EXPECT_EQ(rec.hash, hash_of(data));
  EXPECT_FALSE(rec.resumed);
  EXPECT_TRUE(has_active_send("t1"));  // entries stay after the send
}

// A refusal turns into `send-failed` with the refusal text and a "failed" history record that has
// an empty hash.
TEST_F(Sends, FailedSingleSendIsReportedAndRecorded) {
  const std::string path = make_file("no.txt", "no");
  ASSERT_TRUE(send_file(app_, devices(), "t2", "peer-1", path).ok());
  answer(1, "sender-1", false);
  ASSERT_TRUE(app_.wait_for("send-failed"));
  EXPECT_EQ(app_.events_named("send-failed").at(0).payload.dump(),
            R"({"error":"对方拒绝了此文件（或未在 120 秒内确认）","id":"t2"})");
  ASSERT_TRUE(eventually([&] { return sent_records().size() == 1; }));
  EXPECT_EQ(sent_records()[0].status, "failed");
  EXPECT_EQ(sent_records()[0].hash, "");
}

// The two accepts run on their own thread, alongside the command that starts the batch. The
// missing file is never offered, so offers 1 and 2 belong to a.txt and c.txt.
TEST_F(Sends, BatchGoesOnPastAMissingFileAndEndsWithBatchDone) {
  const std::string a = make_file("a.txt", "aaa");
  const std::string c = make_file("c.txt", "ccc");
  const std::string missing = (root_ / "out" / "missing.txt").string();
  std::thread accept([&] {
    answer(1, "sender-1", true);
    answer(2, "sender-1", true);
  });
  ASSERT_TRUE(send_files(app_, devices(), "b1", "peer-1", {a, missing, c}).ok());
  accept.join();
  ASSERT_TRUE(app_.wait_for("batch-done"));
  const std::string dir = save_dir_.string();
  // The missing item fails under its own id "b1:1" and the batch goes on to item 2; `batch-done`
  // reports all 3 items, including the failed one.
  EXPECT_EQ(
      event_names(app_.events(), {"send-progress", "send-done", "send-failed", "batch-done"}),
      (std::vector<std::string>{
          R"(send-progress {"batch":"b1","id":"b1:0","index":0,"sent":3,"total":3})",
          R"(send-done {"batch":"b1","hash":")" + hash_of("aaa") +
              R"(","id":"b1:0","index":0,"ok":true,"path":")" + dir + R"(/a.txt"})",
          R"j(send-failed {"batch":"b1","error":"全部 IP 均不可达: No such file or directory (os error 2)","id":"b1:1","index":1})j",
          R"(send-progress {"batch":"b1","id":"b1:2","index":2,"sent":3,"total":3})",
          R"(send-done {"batch":"b1","hash":")" + hash_of("ccc") +
              R"(","id":"b1:2","index":2,"ok":true,"path":")" + dir + R"(/c.txt"})",
          R"(batch-done {"batchId":"b1","total":3})"}));
  // Batch items, even successful ones, leave no "send" history record in this run.
  EXPECT_TRUE(sent_records().empty());
}

// With no files, the only event is `batch-done` with total 0.
TEST_F(Sends, EmptyBatchOnlyEnds) {
  ASSERT_TRUE(send_files(app_, devices(), "b2", "peer-1", {}).ok());
  ASSERT_TRUE(app_.wait_for("batch-done"));
  EXPECT_EQ(event_names(app_.events(), {"send-progress", "send-done", "send-failed", "batch-done"}),
            (std::vector<std::string>{R"(batch-done {"batchId":"b2","total":0})"}));
}

TEST_F(Sends, ClipboardFilesTravelAsABatch) {
  const std::string a = make_file("clip.txt", "clip");
  const ClipboardFiles clipboard = [a] { return std::vector<std::string>{a}; };
  ASSERT_TRUE(send_clipboard_files(app_, devices(), clipboard, "b3", "peer-1").ok());
  answer(1, "sender-1", true);
  ASSERT_TRUE(app_.wait_for("batch-done"));
  EXPECT_EQ(read_file(save_dir_ / "clip.txt"), "clip");
}

// The overloads without a snapshot look the device up in the discovery table. There, "peer-9" is
// entered with this fixture's port, and an unknown id gets the same offline error as before.
TEST_F(Sends, CommandsFindTheDeviceInTheDiscoveryTable) {
  auto table = discovery::create_discovery_state("me");
  discovery::PeerReport report;
  report.id = "peer-9";
  report.name = "Lab-9";
  report.ip = "127.0.0.1";
  report.all_ips = {"127.0.0.1"};
  report.http_port = port();
  report.version = "3.2.0";
  report.source = discovery::SOURCE_UDP;
  discovery::upsert_device(*table, report);
  const std::string path = make_file("table.txt", "from the table");
  EXPECT_EQ(send_file(app_, "t9", "peer-unknown", path).error(), "设备不在线");
  ASSERT_TRUE(send_file(app_, "t9", "peer-9", path).ok());
  answer(1, "sender-1", true);
  ASSERT_TRUE(app_.wait_for("send-done"));
  EXPECT_EQ(read_file(save_dir_ / "table.txt"), "from the table");
  ASSERT_TRUE(eventually([&] { return sent_records().size() == 1; }));
  // The history record takes the device name from the table entry.
  EXPECT_EQ(sent_records()[0].device_name, "Lab-9");
}

// 8 MiB makes two progress events, and waiting for both means the whole body has gone before the
// cancel.
TEST_F(Sends, CancelledSingleSendReportsAndRecordsNothing) {
  const std::string path = make_file("big.bin", random_bytes(8 * 1024 * 1024));
  ASSERT_TRUE(send_file(app_, devices(), "t3", "peer-1", path).ok());
  ASSERT_TRUE(app_.wait_for("incoming-transfer"));
  ASSERT_TRUE(app_.wait_for("send-progress", 2));  // the whole body is out
  cancel_send("t3");
  // Cancelling removes the id at once.
  EXPECT_FALSE(has_active_send("t3"));
  // The receiver keeps the offer for its user; the refusal frees the sender's id.
  ASSERT_TRUE(deliver_decision(*state_, "sender-1", false).ok());
  ASSERT_TRUE(eventually([&] { return pending_is_empty(); }));
  // A cancelled send reports neither `send-done` nor `send-failed` and writes no history, even
  // after the receiver refuses.
  EXPECT_TRUE(app_.events_named("send-done").empty());
  EXPECT_TRUE(app_.events_named("send-failed").empty());
  EXPECT_TRUE(sent_records().empty());
  EXPECT_EQ(app_.events_named("incoming-transfer").size(), 1u);
}

// Only the batch id "b4" is registered. Cancelling it stops the item being offered, and no later
// item is offered.
TEST_F(Sends, CancelledBatchStopsItsCurrentAndLaterItems) {
  const std::string a = make_file("a.bin", "first");
  const std::string b = make_file("b.bin", "second");
  ASSERT_TRUE(send_files(app_, devices(), "b4", "peer-1", {a, b}).ok());
  ASSERT_TRUE(app_.wait_for("incoming-transfer"));
  cancel_send("b4:0");  // item ids are not registered: nothing stops
  EXPECT_TRUE(has_active_send("b4"));
  cancel_send("b4");
  ASSERT_TRUE(deliver_decision(*state_, "sender-1", false).ok());
  ASSERT_TRUE(eventually([&] { return pending_is_empty(); }));
  EXPECT_TRUE(app_.events_named("batch-done").empty());
  EXPECT_TRUE(app_.events_named("send-done").empty());
  // A single `incoming-transfer` means b.bin was never offered after the cancel.
  EXPECT_EQ(app_.events_named("incoming-transfer").size(), 1u);
}

}  // namespace
}  // namespace vobrent::transport::testing
