/*
 * Turns a command's JSON arguments into typed values, or into one error text that names the key,
 * the command and the cause. Each Args reader finds its key through required (optional_text does
 * its own lookup) and checks the value's kind. On a mismatch it builds the text from
 * invalid_type_text and describe_json, so every failure reads the same way.
 */
#include "commands/args.h"

#include "core/text.h"

namespace vobrent::commands {

using shell::Json;

std::string invalid_args_text(std::string_view cmd, std::string_view key, std::string_view cause) {
  return format_text("invalid args `{}` for command `{}`: {}", key, cmd, cause);
}

// Names the value's kind and, for scalars, its dumped value. A string keeps its JSON quotes, so
// "abc" gives string "abc", and 42 gives integer `42`; sequences and maps are named without their
// contents.
std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return format_text("boolean `{}`", v.get<bool>());
    case Json::value_t::string:
      return format_text("string {}", v.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return format_text("integer `{}`", v.dump());
    case Json::value_t::number_float:
      return format_text("floating point `{}`", v.dump());
    case Json::value_t::array:
      return "a sequence";
    case Json::value_t::object:
      return "a map";
    default:
      return "an unknown value";
  }
}

namespace {

// Raw bytes in place of the arguments' object: no key can be read from them.
Error bytes_payload(std::string_view cmd, std::string_view key) {
  return make_error(invalid_args_text(
      cmd, key,
      format_text("command {} expected a value for key {} but the IPC call used a bytes payload",
                  cmd, key)));
}

// The value of a required key, or the invalid-args text for a missing one.
Result<const Json*> required(std::string_view cmd, const Json& args, std::string_view key) {
  // Checked before the lookup, so a bytes payload gets its own text instead of reading as a
  // missing key.
  if (args.is_binary()) return bytes_payload(cmd, key);
  auto it = args.find(key);
  if (it == args.end()) {
    return make_error(
        invalid_args_text(cmd, key, format_text("command {} missing required key {}", cmd, key)));
  }
  return &*it;
}

Error wrong_type(std::string_view cmd, std::string_view key, const Json& v, const char* expected) {
  return make_error(invalid_args_text(cmd, key, invalid_type_text(v, expected)));
}

}  // namespace

// Example: v = 42 with expected "a string" gives "invalid type: integer `42`, expected a string".
// Through wrong_type for key id of send_file, it reads "invalid args `id` for command `send_file`:
// invalid type: integer `42`, expected a string".
std::string invalid_type_text(const Json& v, std::string_view expected) {
  return format_text("invalid type: {}, expected {}", describe_json(v), expected);
}

Result<std::string> Args::text(std::string_view key) const {
  auto v = required(cmd_, json_, key);
  if (!v) return make_error(v.error());
  if (!(*v)->is_string()) return wrong_type(cmd_, key, **v, "a string");
  return (*v)->get<std::string>();
}

Result<bool> Args::flag(std::string_view key) const {
  auto v = required(cmd_, json_, key);
  if (!v) return make_error(v.error());
  if (!(*v)->is_boolean()) return wrong_type(cmd_, key, **v, "a boolean");
  return (*v)->get<bool>();
}

Result<std::vector<std::string>> Args::text_list(std::string_view key) const {
  auto v = required(cmd_, json_, key);
  if (!v) return make_error(v.error());
  if (!(*v)->is_array()) return wrong_type(cmd_, key, **v, "a sequence");
  std::vector<std::string> out;
  // The first non-string item fails the whole list, and the text names that item's kind. An empty
  // sequence yields an empty list.
  for (const auto& item : **v) {
    if (!item.is_string()) return wrong_type(cmd_, key, item, "a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  // Skips required, because a missing key is no error here; the bytes check is repeated for the
  // same reason.
  if (json_.is_binary()) return bytes_payload(cmd_, key);
  auto it = json_.find(key);
  if (it == json_.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return wrong_type(cmd_, key, *it, "a string");
  return std::optional<std::string>(it->get<std::string>());
}

Result<Json> Args::object(std::string_view key) const {
  auto v = required(cmd_, json_, key);
  if (!v) return make_error(v.error());
  if (!(*v)->is_object()) return wrong_type(cmd_, key, **v, "a map");
  // Returned by value, so the result does not refer into the arguments' object.
  return **v;
}

}  // namespace vobrent::commands
