/*
 * Checks Args, which reads typed values (text, flag, text list, optional text) from a command's
 * JSON arguments. On failure it gives an error text naming the key and the command, followed by
 * the type mismatch.
 */
#include "commands/args.h"

#include <gtest/gtest.h>

namespace vobrent::commands {
namespace {

using shell::Json;

TEST(CommandArgs, ReadValuesOrGiveTheBridgeTexts) {
  const Json args = Json::parse(R"({"dirPath":"/tmp","accept":"yes","n":null,"list":["a",1],
                                    "direction":null,"flag":true,"texts":["x","y"]})");
  EXPECT_EQ(*Args("list_dir", args).text("dirPath"), "/tmp");
  EXPECT_EQ(*Args("x", args).flag("flag"), true);
  EXPECT_EQ(*Args("x", args).text_list("texts"), (std::vector<std::string>{"x", "y"}));
  // A null value and an absent key both read as no value for optional_text, while text on a null
  // value fails.
  EXPECT_EQ(*Args("get_history", args).optional_text("direction"), std::nullopt);
  EXPECT_EQ(*Args("get_history", Json::object()).optional_text("direction"), std::nullopt);

  EXPECT_EQ(Args("list_dir", Json::object()).text("dirPath").error(),
            "invalid args `dirPath` for command `list_dir`: command list_dir missing required key "
            "dirPath");
  EXPECT_EQ(Args("respond_incoming", args).flag("accept").error(),
            "invalid args `accept` for command `respond_incoming`: invalid type: string \"yes\", "
            "expected a boolean");
  EXPECT_EQ(Args("x", args).text("n").error(),
            "invalid args `n` for command `x`: invalid type: null, expected a string");
  EXPECT_EQ(Args("x", args).text_list("list").error(),
            "invalid args `list` for command `x`: invalid type: integer `1`, expected a string");
  // optional_text still checks the type, so a boolean where a string is expected is an error.
  EXPECT_FALSE(Args("x", args).optional_text("flag").ok());
}

}  // namespace
}  // namespace vobrent::commands
