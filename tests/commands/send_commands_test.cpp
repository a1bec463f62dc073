// The send commands and cancellation, against a receiver on 127.0.0.1 in the same process.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "commands/command_support.h"
#include "discovery/device_table.h"
#include "history/history.h"
#include "settings/settings.h"
#include "support/eventually.h"
#include "transport/http_server.h"
#include "transport/send_tasks.h"

namespace vobrent::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Each test starts with the shared discovery state, current settings whose save folder is this
// test's inbox, and a history file in the temporary folder. TearDown empties the device table and
// drops the history, so peers and records do not carry into the next test.
class SendCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    test_discovery();
    settings::Settings s = settings::default_settings();
    s.save_dir = inbox().string();
    settings::set_current_settings(s);
    history::load_history_from(tmp.path / "history.json");
  }
  void TearDown() override {
    auto& state = test_discovery();
    std::lock_guard lock(state.devices_mutex);
    state.devices.clear();
    history::forget_history_for_tests();
  }
  fs::path inbox() const { return tmp.path / "inbox"; }
  void add_peer(const std::string& id, const std::string& name, std::uint16_t port) {
    discovery::upsert_device(
        test_discovery(),
        {id, name, "127.0.0.1", {"127.0.0.1"}, port, "3.2.0", discovery::SOURCE_UDP});
  }

  TempDir tmp;
  FakeApp sender;
};

// Each refusal comes back as the command's error text. The device that is not online is checked
// before the port, and the clipboard before both.
TEST_F(SendCommands, RefusalsAreAnsweredFromTheTask) {
  add_peer("no-port", "Zero", 0);
  const struct {
    const char* cmd;
    const char* args;
    const char* expected;
  } cases[] = {
      {"send_file", R"({"id":"t","deviceId":"gone","filePath":"/tmp/x"})", "error:设备不在线"},
      {"send_files", R"({"batchId":"b","deviceId":"gone","filePaths":["/tmp/x"]})",
       "error:设备不在线"},
      {"send_clipboard_files", R"({"batchId":"b","deviceId":"no-port"})", "error:剪贴板中没有文件"},
      {"send_file", R"({"id":"t","deviceId":"no-port","filePath":"/tmp/x"})",
       "error:目标设备 Zero 的传输端口未就绪"},
      {"send_files", R"({"batchId":"b","deviceId":"no-port","filePaths":["/tmp/x"]})",
       "error:目标设备的传输端口未就绪"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(invoke(sender, c.cmd, c.args).text(), c.expected) << c.cmd << " " << c.args;
  // A refused send is never registered under its id.
  EXPECT_FALSE(transport::has_active_send("t"));
  EXPECT_FALSE(transport::has_active_send("b"));
}

// The whole road through the table: send_file on one side, respond_incoming on the other.
TEST_F(SendCommands, AFileArrivesOnceTheReceiverAccepts) {
  FakeApp receiver;
  const commands::Services receiving = fresh_services();
  // The receiver runs a real HTTP server over its own services, and that server's port becomes the
  // peer's port.
  auto server = transport::HttpServer::start(receiver, receiving.incoming, {});
  ASSERT_TRUE(server) << server.error();
  add_peer("peer", "Peer", (*server)->port());
  write_file(tmp.path / "hello 你好.txt", "hello over the LAN");

  EXPECT_EQ(invoke(sender, "send_file",
                   Json{{"id", "t1"},
                        {"deviceId", "peer"},
                        {"filePath", (tmp.path / "hello 你好.txt").string()}})
                .text(),
            "ok:null");
  ASSERT_TRUE(receiver.wait_for("incoming-transfer"));
  // The receiver's event carries the mid that respond_incoming needs, so the accept is only sent
  // once the offer has arrived.
  const std::string mid = receiver.events_named("incoming-transfer")[0].payload["mid"];
  EXPECT_EQ(
      invoke(receiver, "respond_incoming", Json{{"mid", mid}, {"accept", true}}, receiving).text(),
      "ok:null");
  ASSERT_TRUE(sender.wait_for("send-done"));
  // The file lands under its own name in the inbox set as the save folder in SetUp.
  EXPECT_EQ(read_file(inbox() / "hello 你好.txt"), "hello over the LAN");
  // The record follows the event.
  EXPECT_TRUE(eventually([&] {
    // The history record can be written after send-done, so this polls until one send record
    // appears.
    return invoke(sender, "get_history", R"({"direction":"send"})").result->size() == 1;
  }));
  // A finished send stays registered until cancelled; cancelling it then changes nothing else.
  EXPECT_TRUE(transport::has_active_send("t1"));
  EXPECT_EQ(invoke(sender, "cancel_send", R"({"id":"t1"})").text(), "ok:null");
  EXPECT_FALSE(transport::has_active_send("t1"));
}

// A peer that accepts connections and never answers keeps the send running until cancelled.
TEST_F(SendCommands, CancelSendStopsAndForgetsTheSend) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The io_context is never run, so no connection is ever
  // answered.
  tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  add_peer("silent", "Silent", silent.local_endpoint().port());
  write_file(tmp.path / "a.txt", "a");

  EXPECT_EQ(
      invoke(
          sender, "send_file",
          Json{{"id", "t2"}, {"deviceId", "silent"}, {"filePath", (tmp.path / "a.txt").string()}})
          .text(),
      "ok:null");
  // send_file answers before the transfer ends, so the send is still registered here.
  EXPECT_TRUE(transport::has_active_send("t2"));
  EXPECT_EQ(invoke(sender, "cancel_send", R"({"id":"t2"})").text(), "ok:null");
  EXPECT_FALSE(transport::has_active_send("t2"));
  // Cancelling an id that is no longer registered still answers null.
  EXPECT_EQ(invoke(sender, "cancel_send", R"({"id":"t2"})").text(), "ok:null");
}

}  // namespace
}  // namespace vobrent::testing
