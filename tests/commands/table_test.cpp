// The command table as the bridge sees it: names, argument extraction and where commands answer.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>

#include "commands/command_support.h"
#include "history/history.h"

namespace vobrent::testing {
namespace {

// The full name set. The test sorts it before comparing, so command_names() must return names in
// sorted order.
const char* const ALL_COMMANDS[] = {
    "get_settings",         "save_settings",    "set_fixed_ip",       "get_self_info",
    "list_devices",         "pick_file_dialog", "pick_folder_dialog", "list_dir",
    "read_clipboard_files", "get_history",      "clear_history",      "cancel_send",
    "respond_incoming",     "quit_app",         "generate_sas",       "derive_key_from_sas",
    "encrypt_data",         "decrypt_data",     "send_file",          "send_files",
    "send_clipboard_files", "check_update",
};

TEST(CommandTable, KnowsExactlyTheTwentyTwoNames) {
  std::vector<std::string> expected(std::begin(ALL_COMMANDS), std::end(ALL_COMMANDS));
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> names;
  // Copies each name into a std::string so the vectors compare by value.
  for (auto n : commands::command_names())
    names.emplace_back(n);
  EXPECT_EQ(names, expected);
}

TEST(CommandTable, OtherNamesAreLeftUnansweredForTheBridge) {
  FakeApp app;
  // Matching is exact and case-sensitive, so case changes, surrounding spaces, an empty name,
  // camelCase and hyphens are all unknown.
  for (const char* name : {"Get_settings", "GET_SETTINGS", "get_settings ", " list_dir", "",
                           "getSettings", "get-settings", "nope"}) {
    auto responder = std::make_shared<RecordingResponder>();
    // false means the table did not take the call, and the responder stays untouched so the bridge
    // can answer it.
    EXPECT_FALSE(dispatch(app, {name, Json::object(), responder})) << name;
    EXPECT_FALSE(responder->answered()) << name;
  }
}

// Bad arguments are refused with the bridge's texts, the first key in table order first, and the
// body never runs.
TEST(CommandTable, ArgumentsAreReadInTableOrderWithTheBridgeTexts) {
  TempDir dir;
  // Loads history from an empty temporary file, so get_history and clear_history never touch real
  // history. forget_history_for_tests undoes this at the end.
  history::load_history_from(dir.path / "history.json");
  FakeApp app;
  const struct {
    const char* cmd;
    const char* args;
    std::string expected;
  } cases[] = {
      {"list_dir", "{}",
       "error:invalid args `dirPath` for command `list_dir`: command list_dir missing required "
       "key dirPath"},
      {"list_dir", R"({"dirPath":null})",
       "error:invalid args `dirPath` for command `list_dir`: invalid type: null, expected a "
       "string"},
      {"respond_incoming", R"({"mid":"m","accept":"true"})",
       "error:invalid args `accept` for command `respond_incoming`: invalid type: string "
       "\"true\", expected a boolean"},
      {"respond_incoming", R"({"accept":1})",
       "error:invalid args `mid` for command `respond_incoming`: command respond_incoming "
       "missing required key mid"},
      {"get_history", R"({"direction":null})", "ok:[]"},
      {"get_history", R"({})", "ok:[]"},
      {"get_history", R"({"direction":1})",
       "error:invalid args `direction` for command `get_history`: invalid type: integer `1`, "
       "expected a string"},
      {"set_fixed_ip", R"({"ip":["1.2.3.4"]})",
       "error:invalid args `ip` for command `set_fixed_ip`: invalid type: a sequence, expected a "
       "string"},
      {"save_settings", "{}",
       "error:invalid args `next` for command `save_settings`: command save_settings missing "
       "required key next"},
      {"save_settings", R"({"next":"x"})",
       "error:invalid args `next` for command `save_settings`: invalid type: string \"x\", "
       "expected a map"},
      {"encrypt_data", R"({"plaintext":"x"})",
       "error:invalid args `sas` for command `encrypt_data`: command encrypt_data missing "
       "required key sas"},
      {"decrypt_data", R"({"sas":"123456","ciphertextHex":false})",
       "error:invalid args `ciphertextHex` for command `decrypt_data`: invalid type: boolean "
       "`false`, expected a string"},
      {"derive_key_from_sas", R"({"sas":123456})",
       "error:invalid args `sas` for command `derive_key_from_sas`: invalid type: integer "
       "`123456`, expected a string"},
      {"cancel_send", R"({})",
       "error:invalid args `id` for command `cancel_send`: command cancel_send missing required "
       "key id"},
      {"cancel_send", R"({"id":"never-used"})", "ok:null"},
      {"respond_incoming", R"({"mid":"m","accept":true})", "error:没有待确认的传输"},
      {"clear_history", R"({"anything":[1,2]})", "ok:null"},
      // The asynchronous ones answer from their task.
      {"send_file", R"({"deviceId":"d","filePath":"/tmp/x"})",
       "error:invalid args `id` for command `send_file`: command send_file missing required key "
       "id"},
      {"send_files", R"({"batchId":"b","deviceId":"d","filePaths":"x"})",
       "error:invalid args `filePaths` for command `send_files`: invalid type: string \"x\", "
       "expected a sequence"},
      {"send_files", R"({"batchId":"b","deviceId":"d","filePaths":["/a",2]})",
       "error:invalid args `filePaths` for command `send_files`: invalid type: integer `2`, "
       "expected a string"},
      {"send_clipboard_files", R"({"batchId":"b"})",
       "error:invalid args `deviceId` for command `send_clipboard_files`: command "
       "send_clipboard_files missing required key deviceId"},
  };
  // Arguments are given as JSON text. The cases show a missing key and a null key give different
  // causes, mid is checked before accept, and a null or absent optional direction is accepted.
  // Extra keys are ignored, and valid arguments reach the body, which can still answer with its
  // own error.
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(app, c.cmd, c.args).text(), c.expected) << c.cmd << " " << c.args;
  }
  history::forget_history_for_tests();
}

// Raw bytes in place of the arguments' object: the first key a command reads reports them, an
// optional one included; a command that reads no key answers as usual.
TEST(CommandTable, ABytesPayloadIsReportedForTheFirstKeyRead) {
  TempDir dir;
  history::load_history_from(dir.path / "history.json");
  FakeApp app;
  // A binary value is passed where the object of arguments belongs.
  const Json bytes = Json::binary({0x7b, 0x7d});
  const auto bytes_text = [](std::string cmd, std::string key) {
    return "error:invalid args `" + key + "` for command `" + cmd + "`: command " + cmd +
           " expected a value for key " + key + " but the IPC call used a bytes payload";
  };
  const struct {
    const char* cmd;
    std::string expected;
  } cases[] = {
      {"list_dir", bytes_text("list_dir", "dirPath")},
      {"respond_incoming", bytes_text("respond_incoming", "mid")},
      {"get_history", bytes_text("get_history", "direction")},
      {"save_settings", bytes_text("save_settings", "next")},
      {"send_files", bytes_text("send_files", "batchId")},  // from the runtime's task
      {"clear_history", "ok:null"},
      {"get_settings", invoke(app, "get_settings").text()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(app, c.cmd, bytes).text(), c.expected) << c.cmd;
  }
  history::forget_history_for_tests();
}

TEST(CommandTable, MainThreadCommandsAnswerBeforeReturning) {
  FakeApp app;
  for (const char* cmd : {"get_settings", "generate_sas", "list_dir", "read_clipboard_files",
                          "pick_folder_dialog", "cancel_send"}) {
    auto responder = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(dispatch(app, {cmd, Json::object(), responder}));
    EXPECT_EQ(responder->answers(), 1) << cmd;
  }
}

// An asynchronous command is only handed to the runtime: with its one worker held, the answer
// (here a missing-key text) comes only once the worker is free.
TEST(CommandTable, AsynchronousCommandsAnswerFromTheRuntime) {
  for (const char* cmd : {"send_file", "send_files", "send_clipboard_files"}) {
    // The runtime has a single worker here.
    FakeApp app(1);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    // Occupies that worker until release is set, so any task queued behind it cannot run yet.
    boost::asio::post(app.runtime(), [gate] { gate.wait(); });
    auto responder = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(dispatch(app, {cmd, Json::object(), responder}));
    // No answer yet proves that dispatch only queued the command instead of running it.
    EXPECT_FALSE(responder->answered()) << cmd;
    release.set_value();
    // Blocks until the task has answered once the worker is free. The empty arguments make that
    // answer a missing-key error.
    ASSERT_TRUE(responder->wait()) << cmd;
    ASSERT_TRUE(responder->error) << cmd;
    EXPECT_NE(responder->error->find("missing required key"), std::string::npos) << cmd;
  }
}

TEST(CommandTable, QuitAppEndsTheProgramWithCodeZero) {
  FakeApp app;
  app.tray_exists = true;
  // Quitting hides the tray icon and sets exit code zero.
  EXPECT_EQ(invoke(app, "quit_app").text(), "ok:null");
  EXPECT_EQ(app.exit_code, 0);
  EXPECT_FALSE(app.tray_visible);
}

}  // namespace
}  // namespace vobrent::testing
