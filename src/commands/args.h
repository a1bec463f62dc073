// Reading a command's arguments from the page's JSON object, with the bridge's error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/app.h"

namespace vobrent::commands {

// "invalid args `{key}` for command `{cmd}`: {cause}"
std::string invalid_args_text(std::string_view cmd, std::string_view key, std::string_view cause);
// How a JSON value's kind is named in type errors: "null", "a boolean", "a string", ...
std::string describe_json(const shell::Json& v);
// "invalid type: {describe_json(v)}, expected {expected}"
std::string invalid_type_text(const shell::Json& v, std::string_view expected);

// A command's arguments, bound to the command's name that every invalid-args text names. Both
// must outlive the reader.
class Args {
 public:
  Args(std::string_view cmd, const shell::Json& json) : cmd_(cmd), json_(json) {}

  // Each reader yields the value or the invalid-args text.
  Result<std::string> text(std::string_view key) const;
  Result<bool> flag(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  // Missing and null both mean none.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<shell::Json> object(std::string_view key) const;

 private:
  std::string_view cmd_;
  const shell::Json& json_;
};

}  // namespace vobrent::commands
