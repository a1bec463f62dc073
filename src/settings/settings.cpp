#include "settings/settings.h"

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <system_error>

#include "core/files.h"
#include "core/folders.h"
#include "core/log.h"
#include "core/process_store.h"
#include "core/text.h"

namespace vobrent::settings {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// SETTINGS: the current record, a process-wide store.
struct SettingsStore {
  std::mutex lock;
  std::optional<Settings> record;
};
SettingsStore& settings_store() {
  return process_store<SettingsStore>();
}

// ---- positions ----------------------------------------------------------------------------

struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};

// Line and column (both from 1, columns in characters) of the byte at `offset`.
TextPosition position_of(std::string_view text, std::size_t offset) {
  TextPosition pos;
  if (offset > text.size()) offset = text.size();
  for (std::size_t i = 0; i < offset; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++pos.line;
      pos.column = 1;
    } else if ((c & 0xC0) != 0x80) {  // continuation bytes belong to the previous character
      ++pos.column;
    }
  }
  return pos;
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::size_t skip_json_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_json_space(text[i]))
    ++i;
  return i;
}

// The reader reports no positions to its handler, so the input iterator records the last byte
// it handed out; a handler callback then knows where the token it is told about ends.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** last_read) : p_(p), last_read_(last_read) {}
  const char& operator*() const {
    *last_read_ = p_;
    return *p_;
  }
  TrackingIterator& operator++() {
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++p_;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  const char** last_read_;
};

// ---- the reader ---------------------------------------------------------------------------

// The fields in the order of KEYS.
enum class Field { DeviceName, Locale, AutoStart, SaveDir, HttpPort, FixedIp, Unknown };
static_assert(static_cast<std::size_t>(Field::Unknown) == KEYS.size());

Field field_of(std::string_view key) {
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    if (KEYS[i] == key) return static_cast<Field>(i);
  }
  return Field::Unknown;
}

const char* expected_of(Field f) {
  switch (f) {
    case Field::AutoStart:
      return "a boolean";
    case Field::HttpPort:
      return HTTP_PORT_EXPECTED;
    default:
      return "a string";
  }
}

std::string json_quoted(const std::string& s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Drops nlohmann's "[json.exception.parse_error.101] parse error at line 1, column 2: " prefix;
// the position is appended in the program's own words.
std::string describe_json_error(const std::string& what) {
  std::string_view s = what;
  if (s.starts_with("[json.exception.")) {
    if (const auto end = s.find("] "); end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  if (s.starts_with("parse error")) {
    if (const auto end = s.find(": "); end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

// SAX handler over the settings object. Depth 1 is the object itself; deeper values belong to
// unknown keys and are skipped whole. `fail` stops the reader at the first fault.
class SettingsReader : public nlohmann::json_sax<json> {
 public:
  explicit SettingsReader(std::string_view text) : text_(text) {}

  const char* last_read = nullptr;
  Settings record;
  std::optional<std::string> error;
  std::size_t error_offset = 0;

  bool null() override { return unexpected("null"); }
  bool boolean(bool v) override {
    if (expecting(Field::AutoStart)) {
      record.auto_start = v;
      return true;
    }
    return unexpected(v ? "boolean `true`" : "boolean `false`");
  }
  bool number_integer(number_integer_t v) override {
    if (expecting(Field::HttpPort))
      return v >= 0 ? port(static_cast<std::uint64_t>(v)) : bad_port();
    return unexpected(format_text("integer `{}`", v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (expecting(Field::HttpPort)) return port(v);
    return unexpected(format_text("integer `{}`", v));
  }
  bool number_float(number_float_t, const string_t& raw) override {
    if (expecting(Field::HttpPort)) return bad_port();  // a fraction or an exponent
    return unexpected(format_text("number `{}`", raw));
  }
  bool string(string_t& v) override {
    if (depth_ == 1) {
      if (std::string* target = text_field(field_)) {
        *target = std::move(v);
        return true;
      }
    }
    return unexpected(format_text("string {}", json_quoted(v)));
  }
  bool binary(binary_t&) override { return true; }  // JSON text has no binary values

  bool start_object(std::size_t) override {
    if (depth_ == 0) {  // the settings object itself
      depth_ = 1;
      return true;
    }
    return open("map");
  }
  bool start_array(std::size_t) override { return open("sequence"); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    key_end_ = offset_of_last_read();
    field_ = field_of(k);
    if (field_ == Field::Unknown) return true;
    bool& seen = seen_[static_cast<std::size_t>(field_)];
    if (seen) return fail(format_text("duplicate key `{}`", k), key_start(key_end_));
    seen = true;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // `position` counts the bytes read, the failing one included.
    return fail(describe_json_error(ex.what()), position == 0 ? 0 : position - 1);
  }

 private:
  std::string_view text_;
  int depth_ = 0;
  Field field_ = Field::Unknown;
  std::array<bool, KEYS.size()> seen_{};
  std::size_t key_end_ = 0;

  bool fail(std::string description, std::size_t offset) {
    if (!error) {
      error = std::move(description);
      error_offset = offset;
    }
    return false;
  }

  std::size_t offset_of_last_read() const {
    return last_read ? static_cast<std::size_t>(last_read - text_.data()) : 0;
  }

  // The member's value starts after the key's closing quote, white space, ":" and white space.
  std::size_t value_start() const {
    std::size_t i = skip_json_space(text_, key_end_ + 1);
    if (i < text_.size() && text_[i] == ':') ++i;
    return skip_json_space(text_, i);
  }

  // The key's opening quote: the nearest quote before its end that no backslash escapes.
  std::size_t key_start(std::size_t end) const {
    for (std::size_t i = end; i-- > 0;) {
      if (text_[i] != '"') continue;
      std::size_t slashes = 0;
      while (slashes < i && text_[i - 1 - slashes] == '\\')
        ++slashes;
      if (slashes % 2 == 0) return i;
    }
    return 0;
  }

  bool expecting(Field f) const { return depth_ == 1 && field_ == f; }

  std::string* text_field(Field f) {
    switch (f) {
      case Field::DeviceName:
        return &record.device_name;
      case Field::Locale:
        return &record.locale;
      case Field::SaveDir:
        return &record.save_dir;
      case Field::FixedIp:
        return &record.fixed_ip;
      default:
        return nullptr;
    }
  }

  bool port(std::uint64_t v) {
    if (v > 65535) return bad_port();
    record.http_port = static_cast<std::uint16_t>(v);
    return true;
  }
  bool bad_port() {
    return fail(format_text("httpPort must be {}", HTTP_PORT_EXPECTED), value_start());
  }

  // A value that no known field took: an error at the top or as a known key's value, else skipped.
  bool unexpected(const std::string& what) {
    if (depth_ == 0) {
      return fail(format_text("invalid type: {}, expected a settings object", what),
                  skip_json_space(text_, 0));
    }
    if (depth_ == 1 && field_ != Field::Unknown) {
      return fail(format_text("invalid type: {}, expected {}", what, expected_of(field_)),
                  value_start());
    }
    return true;
  }

  // A nested value: an error where a scalar or the settings object belongs, else skipped.
  bool open(const char* what) {
    if (depth_ <= 1 && !unexpected(what)) return false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }
};

// The "end of input" that the reader met before the text's end is the NUL byte at `misread`:
// the error names that byte and its place.
void name_nul_stop(std::string& error, std::size_t& offset, std::optional<std::size_t> misread) {
  static constexpr std::string_view END = "unexpected end of input";
  const auto at = error.find(END);
  if (!misread || at == std::string::npos) return;
  error.replace(at, END.size(), "unexpected NUL byte");
  offset = *misread;
}

std::string blank_name_replaced(std::string name) {
  return is_blank(name) ? default_device_name() : name;
}

}  // namespace

std::string default_device_name() {
  if (const char* env = std::getenv("COMPUTERNAME")) {
    if (is_valid_utf8(env) && !is_blank(env)) return env;
  }
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0) {
    const std::string name(host.data());
    if (is_valid_utf8(name) && !is_blank(name)) return name;
  }
  return DEFAULT_DEVICE_NAME;
}

Settings default_settings() {
  Settings s;
  s.device_name = default_device_name();
  return s;
}

nlohmann::ordered_json to_json(const Settings& s) {
  nlohmann::ordered_json j;
  for_each_field(s, [&](std::string_view key, const auto& value) { j[std::string(key)] = value; });
  return j;
}

Result<Settings> parse_settings_json(std::string_view text) {
  SettingsReader reader(text);
  const auto misread = json_misread_offset(text);
  // The reader would skip a byte-order mark silently; the file format has none.
  if (misread && text[*misread] != '\0') {
    return make_error("unexpected byte-order mark at line 1 column 1");
  }
  const TrackingIterator first(text.data(), &reader.last_read);
  const TrackingIterator last(text.data() + text.size(), &reader.last_read);
  const bool ok = json::sax_parse(first, last, &reader, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (ok && !reader.error && !misread) return reader.record;
  if (ok && !reader.error) {
    // The reader ended the text at this NUL byte, after the object.
    reader.error = "syntax error while parsing value - unexpected NUL byte; expected end of input";
    reader.error_offset = *misread;
  }
  if (!reader.error) reader.error = "invalid JSON";  // not expected: every stop sets an error
  name_nul_stop(*reader.error, reader.error_offset, misread);
  const TextPosition at = position_of(text, reader.error_offset);
  return make_error(format_text("{} at line {} column {}", *reader.error, at.line, at.column));
}

Result<std::string> serialize_settings_pretty(const Settings& s) {
  try {
    return to_json(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return make_error(describe_json_error(e.what()));
  }
}

Settings load_settings() {
  auto path = folders::settings_path();
  if (!path) {
    // Start-up stops on this error through settings_path() itself; keep the store usable.
    Settings s = default_settings();
    set_current_settings(s);
    return s;
  }
  return load_settings_from(*path);
}

Settings load_settings_from(const fs::path& path) {
  Settings s = default_settings();
  auto text = read_whole_file(path);
  if (text && is_valid_utf8(*text)) {
    auto parsed = parse_settings_json(*text);
    if (parsed) {
      s = std::move(parsed.value());
      s.device_name = blank_name_replaced(std::move(s.device_name));
    } else {
      log::warn(log::SETTINGS, "settings.json 解析失败，使用默认设置: {}", parsed.error());
    }
  }
  set_current_settings(s);
  return s;
}

Result<Settings> save_settings_file(const Settings& s) {
  auto path = folders::settings_path();
  if (!path) return make_error(path.error());
  return save_settings_file_at(*path, s);
}

Result<Settings> save_settings_file_at(const fs::path& path, const Settings& s) {
  Settings record = s;
  record.device_name = blank_name_replaced(trim_unicode_white_space(s.device_name));

  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return make_error(format_text("创建设置目录失败: {}", ec.message()));
  }
  auto text = serialize_settings_pretty(record);
  if (!text) return make_error(text.error());
  // Replaced whole through a temporary file, so a failed write never leaves a truncated file.
  if (Status st = write_file_atomically(path, *text); !st) {
    return make_error(format_text("设置写入失败: {}", st.error()));
  }
  set_current_settings(record);
  return record;
}

std::optional<Settings> current_settings() {
  SettingsStore& store = settings_store();
  std::lock_guard guard(store.lock);
  return store.record;
}

void set_current_settings(const Settings& s) {
  SettingsStore& store = settings_store();
  std::lock_guard guard(store.lock);
  store.record = s;
}

}  // namespace vobrent::settings
