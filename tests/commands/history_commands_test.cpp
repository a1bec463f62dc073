// History, decisions on incoming uploads.
#include <gtest/gtest.h>

#include "commands/command_support.h"
#include "history/history.h"
#include "transport/incoming_state.h"

namespace vobrent::testing {
namespace {

// Each test starts from a three-record history file in a temporary folder, loaded before the
// commands run, so they read a known list. TearDown drops the loaded history so the next test
// loads its own file.
class HistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The records run in timestamp order a, b, c. Only b is received and resumed, and the third
    // has a failed status and an empty hash.
    write_file(file(), history::serialize_history_pretty({
                           {1700000000, "send", "PC-02", "a.txt", 10, "success", "h1", false},
                           {1700000100, "recv", "dev-id", "b.txt", 20, "success", "h2", true},
                           {1700000200, "send", "PC-03", "c.txt", 30, "failed", "", false},
                       }));
    history::load_history_from(file());
  }
  void TearDown() override { history::forget_history_for_tests(); }
  fs::path file() const { return tmp.path / "history.json"; }
  // Collects the fileName of each returned record in answer order, or nothing when the command
  // answered an error.
  std::vector<std::string> files_of(const Answer& a) {
    std::vector<std::string> out;
    if (a.result)
      for (const auto& r : *a.result)
        out.push_back(r.at("fileName").get<std::string>());
    return out;
  }

  TempDir tmp;
  FakeApp app;
};

// Direction matching is exact and case sensitive: "SEND" and an empty direction match nothing. An
// absent or null direction keeps all three records.
TEST_F(HistoryCommands, ADirectionMatchesExactly) {
  const struct {
    const char* args;
    std::vector<std::string> files;
  } cases[] = {
      {R"({})", {"a.txt", "b.txt", "c.txt"}},
      {R"({"direction":null})", {"a.txt", "b.txt", "c.txt"}},
      {R"({"direction":"send"})", {"a.txt", "c.txt"}},
      {R"({"direction":"recv"})", {"b.txt"}},
      {R"({"direction":"SEND"})", {}},
      {R"({"direction":""})", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(files_of(invoke(app, "get_history", c.args)), c.files) << c.args;
  // The full answer shows the record fields in camelCase and in this order, with resumed carried
  // over from the file.
  EXPECT_EQ(invoke(app, "get_history", R"({"direction":"recv"})").text(),
            R"(ok:[{"timestamp":1700000100,"direction":"recv","deviceName":"dev-id",)"
            R"("fileName":"b.txt","size":20,"status":"success","hash":"h2","resumed":true}])");
}

TEST_F(HistoryCommands, ClearEmptiesListAndFile) {
  EXPECT_EQ(invoke(app, "clear_history").text(), "ok:null");
  EXPECT_EQ(invoke(app, "get_history").text(), "ok:[]");
  // clear_history empties the list at once, but the file only changes on a flush, after which it
  // holds an empty JSON array.
  history::flush_history();
  EXPECT_EQ(read_file(file()), "[]");
}

// The decision command against offers opened directly in the incoming state.
class RespondIncoming : public ::testing::Test {
 protected:
  // Opens a decision in this fixture's incoming state under the (address, id) key and hands back
  // the Decision, so the test can watch its state.
  std::shared_ptr<transport::Decision> waiting_offer(const transport::OfferKey& key) {
    auto d = std::make_shared<transport::Decision>();
    transport::open_decision(*services.incoming, key, d);
    return d;
  }
  // Passes the fixture's services so the command sees the offers opened by waiting_offer; fresh
  // services would hold no offers.
  std::string respond(const std::string& args) {
    return invoke(app, "respond_incoming", args.c_str(), services).text();
  }

  FakeApp app;
  const commands::Services services = fresh_services();
};

using State = transport::Decision::State;

TEST_F(RespondIncoming, OneAnswerReachesTheWaitingUpload) {
  auto accepted = waiting_offer({"10.0.0.5", "peer-a"});
  auto refused = waiting_offer({"10.0.0.6", "peer-b"});

  // An answer settles the decision and closes the offer. A second answer for the same id therefore
  // finds nothing and leaves the first verdict standing.
  EXPECT_EQ(respond(R"({"mid":"peer-a","accept":true})"), "ok:null");
  EXPECT_EQ(accepted->state(), State::Accepted);
  EXPECT_EQ(respond(R"({"mid":"peer-a","accept":false})"), "error:没有待确认的传输");
  EXPECT_EQ(accepted->state(), State::Accepted);

  // An accept of the wrong type is rejected as bad arguments, before any offer is touched.
  EXPECT_EQ(invoke(app, "respond_incoming", R"({"mid":"peer-b","accept":"no"})", services)
                .error.has_value(),
            true);
  EXPECT_EQ(refused->state(), State::Waiting);  // a bad call delivers nothing
  EXPECT_EQ(respond(R"({"mid":"peer-b","accept":false})"), "ok:null");
  EXPECT_EQ(refused->state(), State::Refused);
  EXPECT_EQ(respond(R"({"mid":"nobody","accept":true})"), "error:没有待确认的传输");
}

// Any host can present a device's id: offers under one id from two addresses are two offers, and
// an answer without an address picks none of them.
TEST_F(RespondIncoming, TheAddressPicksAmongOffersUnderOneId) {
  auto real = waiting_offer({"10.0.0.5", "peer-a"});
  auto stranger = waiting_offer({"10.0.0.9", "peer-a"});

  // With two offers under one id and no ip given, the command refuses to choose, and neither
  // decision changes.
  EXPECT_EQ(respond(R"({"mid":"peer-a","accept":true})"),
            "error:有多个来自不同地址的传输使用此设备 ID 等待确认，请指明地址");
  EXPECT_EQ(real->state(), State::Waiting);
  EXPECT_EQ(stranger->state(), State::Waiting);
  // An ip that matches none of the offers under the id is answered as no waiting transfer.
  EXPECT_EQ(respond(R"({"mid":"peer-a","accept":true,"ip":"10.0.0.1"})"), "error:没有待确认的传输");
  EXPECT_EQ(respond(R"({"mid":"peer-a","accept":false,"ip":"10.0.0.9"})"), "ok:null");
  EXPECT_EQ(stranger->state(), State::Refused);
  EXPECT_EQ(real->state(), State::Waiting);
  // One offer left under the id: an answer without an address reaches it, as before.
  EXPECT_EQ(respond(R"({"mid":"peer-a","accept":true})"), "ok:null");
  EXPECT_EQ(real->state(), State::Accepted);
}

}  // namespace
}  // namespace vobrent::testing
