/*
 * Exercises the settings store: parsing JSON text into a Settings record, loading a file into both
 * the returned value and the process-wide current record, writing a record back as pretty JSON,
 * and choosing the default device name. Each fixture test points XDG_CONFIG_HOME at a temporary
 * folder and COMPUTERNAME at a known name. As a result, defaults() is what any rejected or missing
 * file must load as. Reading tests check current_settings after every load, because a load
 * replaces the current record even when it falls back. Writing tests read their output back to
 * show that the writer and the reader agree.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/files.h"
#include "support/scoped.h"
#include "support/test_log.h"

namespace vobrent::settings {
namespace {

using testing::EnvVar;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;
using namespace std::string_literals;

// Passes one byte less than the zero-filled buffer's size, so the last byte stays NUL even when
// the host name is cut short.
std::string host_name() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

// Every test gets its own folder and a known default device name.
class SettingsTest : public ::testing::Test {
 protected:
  // Declared first because config and file below read dir.path during member initialization, which
  // follows declaration order.
  TempDir dir;
  // Fixes the computer name so the default device name, used for blank names, is the same "PC-01"
  // that defaults() sets.
  EnvVar computer{"COMPUTERNAME", "PC-01"};
  EnvVar config{"XDG_CONFIG_HOME", dir.path.c_str()};  // never the real settings file
  fs::path file = dir.path / "settings.json";

  // The record that a fresh, missing or rejected file loads as under this fixture: Settings' own
  // field values with the device name from COMPUTERNAME.
  static Settings defaults() {
    Settings s;
    s.device_name = "PC-01";
    return s;
  }
  // Starts from defaults() and lets the lambda edit fields, so each case states only how it
  // differs from the defaults.
  static Settings with(auto change) {
    Settings s = defaults();
    change(s);
    return s;
  }
};

// ---- reading -------------------------------------------------------------------------------

struct Accepted {
  // File content to write; expected is what both loading and the current record must then hold.
  const char* text;
  Settings expected;
};

TEST_F(SettingsTest, ReaderTakesMissingKeysAsDefaultsAndSkipsUnknownOnes) {
  // The -0 case loads as the defaults because -0 is read as port 0, the default port. In the
  // unknown-keys case, the exact key "httpPort" is real but holds 0. Its look-alikes "HttpPort"
  // and "httpPort " differ by case or a trailing space, so they are skipped.
  const Accepted cases[] = {
      {R"({"locale": "en"})", with([](Settings& s) { s.locale = "en"; })},
      {"{}", defaults()},
      {R"({
  "deviceName": "客厅",
  "locale": "en",
  "autoStart": true,
  "saveDir": "/srv/in box",
  "httpPort": 65535,
  "fixedIp": "10.0.0.7"
})",
       Settings{"客厅", "en", true, "/srv/in box", 65535, "10.0.0.7"}},
      // Unknown keys are skipped whatever they hold, duplicates and look-alikes included.
      {R"({"theme": {"dark": [1, {"httpPort": null}], "httpPort": 1, "httpPort": 2},
          "theme": null, "HttpPort": "x", "httpPort": 0, "httpPort ": [[]]})",
       defaults()},
      {R"({"httpPort": -0})", defaults()},
      {"\r\n\t {\"saveDir\": \"a\\\"b\\u00e9\\ud83d\\ude00\"} \n",
       with([](Settings& s) { s.save_dir = "a\"bé😀"; })},
  };
  // Checks the current record as well as the returned one, since each load also publishes what it
  // read.
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(load_settings_from(file), c.expected) << c.text;
    EXPECT_EQ(current_settings(), c.expected) << c.text;
  }

  // Deep nesting under an unknown key is skipped without recursion.
  const std::string deep = std::string(R"({"theme": )") + std::string(200000, '[') +
                           std::string(200000, ']') + R"(, "locale": "en"})";
  // The locale comes after 200000 closing brackets, so the skipper must match every bracket before
  // it can resume at the next key.
  write_file(file, deep);
  EXPECT_EQ(load_settings_from(file).locale, "en");
}

struct Rejected {
  // A std::string so that cases can embed NUL bytes through the s suffix.
  std::string text;
  const char* error_end;  // the whole text for the store's own descriptions
};

TEST_F(SettingsTest, ReaderRejectsTheWholeFileAndNamesWhereTheFaultIs) {
  // A UTF-8 byte-order mark before an otherwise valid empty object; the reader refuses it rather
  // than skipping it.
  const std::string bom = "\xEF\xBB\xBF{}";
  // Positions are 1-based and point at the faulty token. In {"httpPort": 70000}, the value starts
  // at character 14. In the second deviceName case, the two CJK characters count once each, which
  // puts the 1 at column 35. Cases whose expected end starts with " at line" accept any
  // description and fix only the position.
  const Rejected cases[] = {
      {R"({"httpPort": 70000})",
       "httpPort must be a whole number from 0 to 65535 at line 1 column 14"},
      {R"({"httpPort": -1})",
       "httpPort must be a whole number from 0 to 65535 at line 1 column 14"},
      {R"({"httpPort": 8080.5})",
       "httpPort must be a whole number from 0 to 65535 at line 1 column 14"},
      {R"({"httpPort": 8e3})",
       "httpPort must be a whole number from 0 to 65535 at line 1 column 14"},
      {R"({"httpPort": "8080"})",
       R"(invalid type: string "8080", expected a whole number from 0 to 65535 at line 1 column 14)"},
      {R"({"autoStart": "yes"})",
       R"(invalid type: string "yes", expected a boolean at line 1 column 15)"},
      {R"({"deviceName": null})", "invalid type: null, expected a string at line 1 column 16"},
      {R"({"locale": ["en"]})", "invalid type: sequence, expected a string at line 1 column 12"},
      // Columns count characters, not bytes.
      {R"({"deviceName": "客厅", "autoStart": 1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 35"},
      // Values read before the fault are not kept.
      {"{\n  \"locale\": \"en\",\n  \"httpPort\": 1,\n  \"httpPort\": 2\n}",
       "duplicate key `httpPort` at line 4 column 3"},
      {"[]", "invalid type: sequence, expected a settings object at line 1 column 1"},
      {bom.c_str(), "unexpected byte-order mark at line 1 column 1"},
      {"", " at line 1 column 1"},
      {"  \n", " at line 2 column 1"},
      {"{} x", " at line 1 column 4"},
      {"{\"locale\": \"en\" // note\n}", " at line 1 column 17"},
      {R"({"locale": "en",})", " at line 1 column 17"},
      {R"({"locale": "en"} {})", " at line 1 column 18"},
      {"{\"locale\": \"e\nn\"}", " at line 1 column 14"},  // raw line feed inside a string
      // The JSON reader alone would take a NUL byte for the end of the text.
      {"{\"locale\":\"en\"}\0 garbage"s, " at line 1 column 16"},
      {"{\"locale\":\"en\"}\n\0"s, " at line 2 column 1"},
      {"{\"locale\":\0\"en\"}"s,
       "unexpected NUL byte; expected '[', '{', or a literal at line 1 column 11"},
      {"{\0}"s, "unexpected NUL byte; expected string literal at line 1 column 2"},
      {"{\n\0\"locale\":\"en\"}"s,
       "unexpected NUL byte; expected string literal at line 2 column 1"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_settings_json(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_TRUE(parsed.error().ends_with(c.error_end)) << c.text << "\n  got: " << parsed.error();
    // Rejects an error that is only the position suffix: some description must come before " at
    // line".
    EXPECT_GT(parsed.error().size(), std::string_view(" at line 1 column 1").size()) << c.text;

    write_file(file, c.text);
    // Plants a stale current record first, so the checks below prove that a rejected load replaces
    // it with the defaults instead of leaving it.
    set_current_settings(with([](Settings& s) { s.locale = "stale"; }));
    EXPECT_EQ(load_settings_from(file), defaults()) << c.text;
    EXPECT_EQ(current_settings(), defaults()) << c.text;
  }
}

TEST_F(SettingsTest, MissingOrNonUtf8FileGivesTheDefaults) {
  EXPECT_EQ(load_settings_from(dir.path / "missing.json"), defaults());
  EXPECT_EQ(current_settings(), defaults());

  // {"locale":"en"} saved as UTF-16 with its byte-order mark.
  const std::string utf16("\xFF\xFE{\0\"\0l\0o\0c\0a\0l\0e\0\"\0:\0\"\0e\0n\0\"\0}\0", 32);
  write_file(file, utf16);
  EXPECT_EQ(load_settings_from(file), defaults());
  // A lone 0xFF byte makes the file invalid UTF-8, which also falls back to the defaults.
  write_file(file, "{\"deviceName\": \"PC\xFF\"}");
  EXPECT_EQ(load_settings_from(file), defaults());
}

TEST_F(SettingsTest, BlankNamesLoadAsTheDefaultOthersExactlyAsWritten) {
  // A name made only of whitespace, including the ideographic and no-break spaces, loads as the
  // default name. Any other name keeps its surrounding spaces as read, unlike a save, which trims
  // them.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"deviceName": ""})", "PC-01"},
      {"{\"deviceName\": \" \\t\xE3\x80\x80\xC2\xA0\"}", "PC-01"},  // U+3000, U+00A0
      {R"({"deviceName": " PC "})", " PC "},
      {"{\"deviceName\": \"\xE3\x80\x80PC\"}", "\xE3\x80\x80PC"},
  };
  for (const auto& [text, name] : cases) {
    write_file(file, text);
    EXPECT_EQ(load_settings_from(file).device_name, name) << text;
  }
}

// What the process-wide log received since the previous call.
std::string new_log_text() {
  // seen is the log length at the previous call and is shared by every test. std::min keeps substr
  // in range should the log be shorter than that.
  static size_t seen = 0;
  const std::string all = testing::logged_text();
  std::string fresh = all.substr(std::min(seen, all.size()));
  seen = all.size();
  return fresh;
}

TEST_F(SettingsTest, OnlyARejectedFileIsLogged) {
  // Discards what earlier tests logged, so only this test's output is compared.
  new_log_text();
  // The same port fault as in the reader cases, now at column 30 because the locale entry comes
  // first. The warning ends with the reader's message unchanged.
  write_file(file, R"({"locale": "en", "httpPort": 8e3})");
  load_settings_from(file);
  EXPECT_TRUE(new_log_text().ends_with(
      " WARN vobrent_lib::settings: settings.json 解析失败，使用默认设置: httpPort must be a whole "
      "number from 0 to 65535 at line 1 column 30\n"));

  // A missing file, a UTF-16 file and a valid file all load without a warning; only text that the
  // reader rejects is reported.
  load_settings_from(dir.path / "missing.json");
  write_file(file, std::string("\xFF\xFE{\0}\0", 6));
  load_settings_from(file);
  write_file(file, R"({"locale": "en"})");
  load_settings_from(file);
  EXPECT_EQ(new_log_text(), "");

  // Trailing bytes after a NUL are rejected and logged, with the position at the NUL itself:
  // column 16, just past the 15-character object.
  write_file(file, "{\"locale\":\"en\"}\0 garbage"s);
  EXPECT_EQ(load_settings_from(file), defaults());
  const std::string logged = new_log_text();
  EXPECT_NE(logged.find(" WARN vobrent_lib::settings: settings.json 解析失败，使用默认设置: "),
            std::string::npos)
      << logged;
  EXPECT_TRUE(logged.ends_with(" at line 1 column 16\n")) << logged;
}

// ---- writing -------------------------------------------------------------------------------

TEST_F(SettingsTest, FirstStartWritesSevenLinesWithoutFinalNewline) {
  // With no file, loading gives the defaults, whose locale is zh-CN and port 0. The port is then
  // changed so the written text shows a set value.
  Settings s = load_settings_from(file);
  s.http_port = 53318;
  ASSERT_TRUE(save_settings_file_at(file, s).ok());
  // Keys are written in a fixed order, with a two-space indent and no newline after the closing
  // brace.
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"deviceName\": \"PC-01\",\n"
            "  \"locale\": \"zh-CN\",\n"
            "  \"autoStart\": false,\n"
            "  \"saveDir\": \"\",\n"
            "  \"httpPort\": 53318,\n"
            "  \"fixedIp\": \"\"\n"
            "}");
}

TEST_F(SettingsTest, TextsAreEscapedOnlyWhereJsonRequiresIt) {
  const Settings s{"客厅 \"A\\B\"/é\n\t\b\f\r\x1f\x01", "en", true, "D:\\收件", 8080, "10.0.0.7"};
  auto text = serialize_settings_pretty(s);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "  \"deviceName\": \"客厅 \\\"A\\\\B\\\"/é\\n\\t\\b\\f\\r\\u001f\\u0001\",\n"
            "  \"locale\": \"en\",\n"
            "  \"autoStart\": true,\n"
            "  \"saveDir\": \"D:\\\\收件\",\n"
            "  \"httpPort\": 8080,\n"
            "  \"fixedIp\": \"10.0.0.7\"\n"
            "}");
  // Reading the text back must reproduce the record exactly, so the writer and the reader agree on
  // every escape.
  auto back = parse_settings_json(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);
}

TEST_F(SettingsTest, SaveStoresTheTrimmedNameOrTheDefault) {
  // A save trims leading and trailing whitespace, Unicode spaces included, and replaces a name
  // that trims to nothing with the default. The returned record holds the stored name, which also
  // becomes the current record and what a reload gives.
  const std::pair<const char*, const char*> cases[] = {
      {" PC ", "PC"},
      {"\xE3\x80\x80\xC2\xA0PC 2\t\n", "PC 2"},
      {"", "PC-01"},
      {" \xE3\x80\x80 ", "PC-01"},
  };
  for (const auto& [name, stored] : cases) {
    auto saved = save_settings_file_at(file, with([&](Settings& s) { s.device_name = name; }));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->device_name, stored);
    EXPECT_EQ(current_settings(), *saved);
    EXPECT_EQ(load_settings_from(file), *saved);
  }
}

TEST_F(SettingsTest, ExtraKeysAreDroppedByTheNextSave) {
  // The unknown key exists only in the file. The save writes from the record, which never held it.
  write_file(file, R"({"theme": {"dark": true}, "locale": "en"})");
  ASSERT_TRUE(save_settings_file_at(file, load_settings_from(file)).ok());
  EXPECT_EQ(read_file(file).find("theme"), std::string::npos);
  EXPECT_EQ(load_settings_from(file).locale, "en");
}

TEST_F(SettingsTest, SaveCreatesMissingFolders) {
  const fs::path deep = dir.path / "a" / "b" / "settings.json";
  // Neither a nor b exists yet, so the save must create both.
  ASSERT_TRUE(save_settings_file_at(deep, defaults()).ok());
  EXPECT_EQ(load_settings_from(deep), defaults());
}

TEST_F(SettingsTest, FailedSaveKeepsTheFileAndTheCurrentRecord) {
  const Settings previous = with([](Settings& s) { s.locale = "en"; });
  ASSERT_TRUE(save_settings_file_at(file, previous).ok());
  const std::string previous_bytes = read_file(file);
  const Settings next = with([](Settings& s) { s.http_port = 9000; });

  // The parent "folder" is a file.
  auto r = save_settings_file_at(file / "settings.json", next);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("创建设置目录失败: ")) << r.error();
  EXPECT_GT(r.error().size(), std::string("创建设置目录失败: ").size());
  EXPECT_EQ(current_settings(), previous);

  // The file's place is taken by a folder.
  fs::create_directory(dir.path / "taken");
  // Here the folder exists but the target itself is a directory, so the failure comes at writing,
  // with the other prefix. The earlier file keeps its bytes.
  r = save_settings_file_at(dir.path / "taken", next);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("设置写入失败: ")) << r.error();
  EXPECT_GT(r.error().size(), std::string("设置写入失败: ").size());
  EXPECT_EQ(current_settings(), previous);
  EXPECT_EQ(read_file(file), previous_bytes);
}

TEST_F(SettingsTest, NamesThatCannotBeWrittenAsJsonAreRefused) {
  // A save directory holding an invalid UTF-8 byte cannot be written as JSON text, so serializing
  // returns an error instead of text.
  auto text = serialize_settings_pretty(with([](Settings& s) { s.save_dir = "bad\xFF"; }));
  EXPECT_FALSE(text.ok());
  EXPECT_FALSE(text.error().empty());
}

// ---- the program's own settings file ----------------------------------------------------------

TEST_F(SettingsTest, StoreUsesTheProgramsSettingsFile) {
  const Settings s = with([](Settings& x) { x.fixed_ip = "192.168.1.9"; });
  // Saves to the program's own path under XDG_CONFIG_HOME, which the fixture points at the
  // temporary folder.
  ASSERT_TRUE(save_settings_file(s).ok());
  EXPECT_TRUE(fs::exists(dir.path / "com.qorvix.vobrent" / "settings.json"));
  // Resets the current record, so the checks below show that load_settings read the values back
  // from the file.
  set_current_settings(defaults());
  EXPECT_EQ(load_settings(), s);
  EXPECT_EQ(current_settings(), s);
}

// ---- default device name -------------------------------------------------------------------

TEST(DefaultDeviceName, ComputerNameUnchangedElseTheHostName) {
  // The expected fallback for an unset, empty, blank or non-UTF-8 computer name: the host name, or
  // DEFAULT_DEVICE_NAME when the host name is empty.
  const std::string host = host_name().empty() ? DEFAULT_DEVICE_NAME : host_name();
  // A usable computer name comes back unchanged, surrounding spaces included; a null value stands
  // for an unset variable, as the trace label shows.
  const std::pair<const char*, std::string> cases[] = {
      {" PC-01 ", " PC-01 "},  {"客厅", "客厅"}, {nullptr, host}, {"", host},
      {" \xE3\x80\x80", host}, {"PC\xFF", host},
  };
  for (const auto& [env, expected] : cases) {
    EnvVar computer("COMPUTERNAME", env);
    EXPECT_EQ(default_device_name(), expected) << (env ? env : "(unset)");
  }
}

}  // namespace
}  // namespace vobrent::settings
