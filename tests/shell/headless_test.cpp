// The headless shell's line protocol, driven through string streams.
#include <gtest/gtest.h>

#include <sstream>

#include "shell/shell.h"
#include "shell/uri_list.h"

namespace vobrent::shell {
namespace {

// Feeds input to the shell as its standard input and parses each output line as one JSON message.
// When code is given, it receives the shell's return value.
std::vector<Json> run_lines(const std::string& input, ShellOptions options, int* code = nullptr) {
  std::istringstream in(input);
  std::ostringstream out;
  const int c = run_headless_shell(in, out, std::move(options));
  if (code) *code = c;
  std::vector<Json> lines;
  std::istringstream result(out.str());
  for (std::string line; std::getline(result, line);)
    lines.push_back(Json::parse(line));
  return lines;
}

// A command table with one command per kind of answer.
bool test_table(App& app, Invocation inv) {
  // Returning false for an unknown name lets the shell answer with its own not-found error, as the
  // "Echo" case shows.
  if (inv.cmd == "echo") {
    inv.responder->resolve(inv.args);
  } else if (inv.cmd == "fail") {
    inv.responder->reject("失败了");
  } else if (inv.cmd == "pick") {
    // pick_file and clipboard_uri_list take their answers from the dialog and clipboard lines read
    // earlier in the input.
    auto a = app.pick_file("t", {});
    inv.responder->resolve(a ? Json(*a) : Json(nullptr));
  } else if (inv.cmd == "clip") {
    auto l = app.clipboard_uri_list();
    inv.responder->resolve(l ? Json(paths_from_uri_list(*l)) : Json(nullptr));
  } else if (inv.cmd == "ping") {
    (void)app.emit("pong", Json{{"n", 1}});
    inv.responder->resolve(nullptr);
  } else if (inv.cmd == "quit") {
    // Resolves before calling exit, so the quit answer is written before the shell ends.
    inv.responder->resolve(nullptr);
    app.exit(7);
  } else {
    return false;
  }
  return true;
}

TEST(HeadlessShell, AnswersInvocationsEventsDialogsAndClipboard) {
  const std::string input = R"({"id": 1, "cmd": "echo", "args": {"a": [1, "二"]}})"
                            "\n"
                            R"({"id": "x", "cmd": "fail"})"
                            "\n"
                            R"({"id": 3, "cmd": "Echo"})"
                            "\n"
                            R"({"dialog": "/tmp/one"})"
                            "\n"
                            R"({"id": 4, "cmd": "pick"})"
                            "\n"
                            R"({"id": 5, "cmd": "pick"})"
                            "\n"
                            R"({"clipboard": ["/tmp/a b", "/tmp/文件"]})"
                            "\n"
                            R"({"id": 6, "cmd": "clip"})"
                            "\n"
                            R"({"id": 7, "cmd": "ping"})"
                            "\n"
                            R"({"id": 8, "cmd": "echo", "args": [1]})"
                            "\n"
                            "not json\n";
  const auto lines = run_lines(input, {test_table, nullptr});
  // Eleven input lines give ten output lines. The dialog and clipboard lines are answered by
  // nothing. The ping adds an event line before its own answer. The echo with an array as args and
  // the line that is not JSON are both answered with ok false.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0].dump(), R"({"id":1,"ok":true,"result":{"a":[1,"二"]}})");
  EXPECT_EQ(lines[1].dump(), R"({"id":"x","ok":false,"error":"失败了"})");
  EXPECT_EQ(lines[2]["error"], "Command Echo not found");
  EXPECT_EQ(lines[3]["result"], "/tmp/one");
  EXPECT_TRUE(lines[4]["result"].is_null());  // nothing queued: cancelled
  EXPECT_EQ(lines[5]["result"], Json({"/tmp/a b", "/tmp/文件"}));
  EXPECT_EQ(lines[6].dump(), R"({"event":"pong","payload":{"n":1}})");
  EXPECT_EQ(lines[7]["id"], 7);
  EXPECT_EQ(lines[8]["ok"], false);
  EXPECT_EQ(lines[9]["ok"], false);
}

TEST(HeadlessShell, EndsWithTheExitCodeOrWhenInputCloses) {
  int code = -1;
  // The exit code 7 passed by the quit command becomes the return value. Empty input ends with 0
  // and writes nothing.
  auto lines = run_lines("{\"id\":1,\"cmd\":\"quit\"}\n{\"id\":2,\"cmd\":\"echo\"}\n",
                         {test_table, nullptr}, &code);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(lines.front()["id"], 1);

  lines = run_lines("", {test_table, nullptr}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(lines.empty());
}

TEST(HeadlessShell, AFailedSetupEndsBeforeAnyInput) {
  int code = 0;
  // A setup callback that fails ends the shell with code 1, and the echo line gets no answer.
  auto lines =
      run_lines("{\"id\":1,\"cmd\":\"echo\"}\n",
                {test_table, [](App&) -> Status { return make_error("缺少应用图标"); }}, &code);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace vobrent::shell
