// The desktop shell's decisions that need no display: where the web view may navigate, how a
// bridge message from the page is read, and when automation is on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/gtk/automation.h"
#include "shell/gtk/bridge_message.h"
#include "shell/gtk/navigation_policy.h"

namespace vobrent::shell::gtk {
namespace {

using V = NavigationVerdict;

// One row of the table: the label printed when the verdict is wrong, the request given to
// decide_navigation and the verdict it must return.
struct NavigationCase {
  const char* name;
  NavigationRequest request;
  V expected;
};

// Only the URI is set; the other fields keep whatever NavigationRequest gives them, and since
// click sets link_click to true, these requests stand for navigation the page starts itself.
NavigationRequest nav(std::string uri) {
  return NavigationRequest{std::move(uri)};
}
// Button 1 is the default; the two flags say which modifier keys were held during the click.
NavigationRequest click(std::string uri, bool ctrl_or_shift = false, bool alt_or_meta = false,
                        unsigned button = 1) {
  NavigationRequest r{std::move(uri)};
  r.link_click = true;
  r.mouse_button = button;
  r.ctrl_or_shift = ctrl_or_shift;
  r.alt_or_meta = alt_or_meta;
  return r;
}
// Built on click, so a new-window request is also a link click. The parameter order differs from
// click: the button comes before alt_or_meta, and button 0 stands for a window opened from the
// keyboard.
NavigationRequest new_window(std::string uri, unsigned button = 1, bool alt_or_meta = false) {
  NavigationRequest r = click(std::move(uri), false, alt_or_meta, button);
  r.new_window = true;
  return r;
}

TEST(NavigationPolicy, KeepsThePageAndSendsOnlyWebMailAndPhoneLinksToTheSystem) {
  const std::vector<NavigationCase> cases = {
      {"page entry", nav("app://localhost/index.html"), V::Allow},
      {"page origin without path", nav("app://localhost"), V::Allow},
      {"page with query and fragment", nav("app://localhost/?a=1#x"), V::Allow},
      {"page scheme in capitals", nav("APP://LOCALHOST/index.html"), V::Allow},
      {"look-alike host", nav("app://localhost.example/index.html"), V::Block},
      {"other port", nav("app://localhost:8080/index.html"), V::Block},
      {"other host", click("app://other/index.html"), V::Block},
      {"plain click on a web link", click("https://example.com/"), V::Block},
      {"ctrl or shift click on a web link", click("https://example.com/", true), V::OpenWithSystem},
      {"ctrl click with alt", click("https://example.com/", true, true), V::Block},
      {"ctrl click with the middle button", click("http://example.com/", true, false, 2), V::Block},
      {"script navigation with ctrl held",
       [] {
         // A script-started navigation with ctrl held: the modifier alone, without a link click,
         // must not send the URI out.
         NavigationRequest r = nav("https://example.com/");
         r.ctrl_or_shift = true;
         return r;
       }(),
       V::Block},
      {"ctrl click on a file link", click("file:///etc/passwd", true), V::Block},
      {"new window, web link", new_window("https://example.com/"), V::OpenWithSystem},
      {"new window, scheme in capitals", new_window("HTTP://example.com/"), V::OpenWithSystem},
      {"new window, mail link", new_window("mailto:a@example.com"), V::OpenWithSystem},
      {"new window, phone link", new_window("tel:+8610123"), V::OpenWithSystem},
      {"new window from the keyboard", new_window("https://example.com/", 0), V::OpenWithSystem},
      {"new window, middle button", new_window("https://example.com/", 2), V::Block},
      {"new window with alt or meta", new_window("https://example.com/", 1, true), V::Block},
      {"new window, file link", new_window("file:///etc/passwd"), V::Block},
      {"new window, script link", new_window("javascript:alert(1)"), V::Block},
      {"new window onto the page itself", new_window("app://localhost/index.html"), V::Block},
      {"no scheme", new_window("example.com"), V::Block},
  };
  // Each row is checked with EXPECT, so one wrong verdict does not hide the rows after it.
  for (const NavigationCase& c : cases) {
    EXPECT_EQ(decide_navigation(c.request), c.expected) << c.name << ": " << c.request.uri;
  }
}

TEST(BridgeMessage, ReadsCmdAndObjectArgs) {
  // The args object must come through whole, compared as parsed Json rather than as text.
  Result<BridgeMessage> m = parse_bridge_message(R"({"cmd":"send_file","args":{"id":"a","n":1}})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->cmd, "send_file");
  EXPECT_EQ(m->args, Json::parse(R"({"id":"a","n":1})"));
}

TEST(BridgeMessage, MissingArgsBecomeAnEmptyObject) {
  // With no args, args is an empty object rather than null, so the command's argument readers
  // still receive an object.
  Result<BridgeMessage> m = parse_bridge_message(R"({"cmd":"get_self_info"})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_TRUE(m->args.is_object());
  EXPECT_TRUE(m->args.empty());
}

// A typed array reaches the shell as a plain object, so the page sends bytes as a list of numbers;
// they reach the command table as binary, which its argument readers refuse by name.
TEST(BridgeMessage, BytesInPlaceOfArgsArriveAsBinary) {
  // The bytes list replaces args: each element must be an integer from 0 to 255, and the list
  // becomes a single binary Json value.
  Result<BridgeMessage> m = parse_bridge_message(R"({"cmd":"list_dir","bytes":[0,123,255]})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->cmd, "list_dir");
  ASSERT_TRUE(m->args.is_binary());
  EXPECT_EQ(m->args.get_binary(), (std::vector<uint8_t>{0, 123, 255}));
  // An empty list is still binary, not an empty object, so it cannot pass for a message with no
  // args.
  Result<BridgeMessage> empty = parse_bridge_message(R"({"cmd":"x","bytes":[]})");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->args.is_binary());
}

TEST(BridgeMessage, RefusesWhatIsNotACommandWithObjectArgs) {
  // The texts are exact. Args must be an object, so null, a list, a text holding an object and a
  // number are all refused; bytes must be a list of byte integers; args and bytes together are
  // refused; cmd must be present and be text; the whole message must be a JSON object.
  const std::string bad_args = "invalid args for command x: expected an object";
  const std::string bad_cmd = "invalid bridge message: \"cmd\" must be a text";
  const std::string bad_message = "invalid bridge message: expected an object {cmd, args}";
  const std::string bad_bytes = "invalid bridge message: \"bytes\" must be a list of bytes";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"cmd":"x","args":null})", bad_args},
      {R"({"cmd":"x","args":[1]})", bad_args},
      {R"({"cmd":"x","args":"{}"})", bad_args},
      {R"({"cmd":"x","args":5})", bad_args},
      {R"({"cmd":"x","bytes":[256]})", bad_bytes},
      {R"({"cmd":"x","bytes":[-1]})", bad_bytes},
      {R"({"cmd":"x","bytes":[1.5]})", bad_bytes},
      {R"({"cmd":"x","bytes":["1"]})", bad_bytes},
      {R"({"cmd":"x","bytes":{"0":1}})", bad_bytes},
      {R"({"cmd":"x","bytes":null})", bad_bytes},
      {R"({"cmd":"x","args":{},"bytes":[1]})",
       "invalid bridge message: \"args\" and \"bytes\" together"},
      {R"({"args":{}})", bad_cmd},
      {R"({"cmd":5})", bad_cmd},
      {R"({"cmd":null})", bad_cmd},
      {R"(["x",{}])", bad_message},
      {R"("x")", bad_message},
      {"", bad_message},
      {"{not json", bad_message},
  };
  for (const auto& [text, error] : cases) {
    Result<BridgeMessage> m = parse_bridge_message(text);
    // ASSERT ends the test at the first accepted message, before error() is read from a result
    // that holds a value.
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_EQ(m.error(), error) << text;
  }
}

// The flag counts only as an exact argument after argv[0]. "--automation=1" does not count, and
// neither does the flag in the program-name slot. The third argument must be exactly "1".
TEST(Automation, OnlyTheArgumentOrTheVariableSetToOneTurnItOn) {
  // Writable char arrays, because argv elements are char*, not const char*.
  char program[] = "vobrent";
  char flag[] = "--automation";
  char other[] = "--automation=1";
  char* with_flag[] = {program, other, flag};
  char* without[] = {program, other};
  char* flag_as_program[] = {flag};
  EXPECT_TRUE(automation_requested(3, with_flag, nullptr));
  EXPECT_FALSE(automation_requested(2, without, nullptr));
  EXPECT_FALSE(automation_requested(1, flag_as_program, nullptr));
  EXPECT_TRUE(automation_requested(2, without, "1"));
  // Values close to "1", including "1" followed by a space, still leave automation off.
  for (const char* value : {"0", "", "true", "yes", "1 "}) {
    EXPECT_FALSE(automation_requested(2, without, value)) << '"' << value << '"';
  }
}

}  // namespace
}  // namespace vobrent::shell::gtk
