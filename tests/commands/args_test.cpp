#include "commands/args.h"

#include <gtest/gtest.h>

namespace vobrent::commands {
namespace {

using shell::Json;

TEST(CommandArgs, ReadValuesOrGiveTheBridgeTexts) {
  const Json args = Json::parse(R"({"dirPath":"/tmp","accept":"yes","n":null,"list":["a",1],
                                    "direction":null,"flag":true,"texts":["x","y"]})");
  EXPECT_EQ(*arg_text("list_dir", args, "dirPath"), "/tmp");
  EXPECT_EQ(*arg_flag("x", args, "flag"), true);
  EXPECT_EQ(*arg_text_list("x", args, "texts"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(*arg_optional_text("get_history", args, "direction"), std::nullopt);
  EXPECT_EQ(*arg_optional_text("get_history", Json::object(), "direction"), std::nullopt);

  EXPECT_EQ(arg_text("list_dir", Json::object(), "dirPath").error(),
            "invalid args `dirPath` for command `list_dir`: command list_dir missing required key "
            "dirPath");
  EXPECT_EQ(arg_flag("respond_incoming", args, "accept").error(),
            "invalid args `accept` for command `respond_incoming`: invalid type: string \"yes\", "
            "expected a boolean");
  EXPECT_EQ(arg_text("x", args, "n").error(),
            "invalid args `n` for command `x`: invalid type: null, expected a string");
  EXPECT_EQ(arg_text_list("x", args, "list").error(),
            "invalid args `list` for command `x`: invalid type: integer `1`, expected a string");
  EXPECT_FALSE(arg_optional_text("x", args, "flag").ok());
}

}  // namespace
}  // namespace vobrent::commands
