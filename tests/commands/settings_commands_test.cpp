// Settings and identity commands against settings.json in a temporary configuration folder.
#include <gtest/gtest.h>

#include "commands/command_support.h"
#include "commands/settings_commands.h"
#include "commands/tray.h"
#include "discovery/device_table.h"
#include "settings/settings.h"
#include "shell/autostart.h"

namespace vobrent::testing {
namespace {

// get_settings is expected to return these keys in this same order, and the fixture compares these
// exact values after every refused or failed save.
constexpr const char* STORED = R"({
  "deviceName": "旧名",
  "locale": "zh-CN",
  "autoStart": false,
  "saveDir": "",
  "httpPort": 53999,
  "fixedIp": "10.0.0.9"
})";

// Each test gets a fresh temporary folder that XDG_CONFIG_HOME points into, with APPDATA cleared
// and COMPUTERNAME fixed, so both the settings path and the default device name are known in
// advance.
class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The steps run in a set order. The folder must exist before settings.json is written, and
    // load_settings must run after the write so that current_settings() holds STORED.
    start_test_log();
    fs::create_directories(config_dir());
    write_file(settings_file(), STORED);
    settings::load_settings();
    // The tray locale and the announced name start equal to the stored record, so any later change
    // can only come from a save.
    commands::set_tray_locale("zh-CN");
    test_discovery().set_device_name("旧名");
    // With an icon present, a language change rebuilds the menu and fills tray_menu. An empty
    // tray_menu therefore shows that no rebuild happened.
    app.tray_exists = true;
  }
  // Settings are expected here only while APPDATA is unset. SetFixedIpWritesUnderAppDataWhenSet
  // shows that a set APPDATA takes precedence.
  fs::path config_dir() const { return tmp.path / "config" / "com.qorvix.vobrent"; }
  fs::path settings_file() const { return config_dir() / "settings.json"; }
  // Wraps a partial record in the object that save_settings reads as `next`. Json::parse throws on
  // malformed text, so callers pass well-formed JSON.
  Answer save(std::string_view next) {
    return invoke(app, "save_settings", Json{{"next", Json::parse(next)}});
  }

  // tmp is declared first because the initializer of config reads tmp.path, and members are built
  // in declaration order.
  TempDir tmp;
  EnvVar config{"XDG_CONFIG_HOME", (tmp.path / "config").c_str()};
  EnvVar appdata{"APPDATA", nullptr};
  // A name that trims to blank turns into this value, as
  // OnlyNamesOfOneToSixtyFourBytesReachDiscovery checks.
  EnvVar computer{"COMPUTERNAME", "PC-01"};
  FakeApp app;
};

TEST_F(SettingsCommands, GetSettingsAnswersTheRecordInFieldOrder) {
  EXPECT_EQ(invoke(app, "get_settings").text(),
            R"(ok:{"deviceName":"旧名","locale":"zh-CN","autoStart":false,"saveDir":"",)"
            R"("httpPort":53999,"fixedIp":"10.0.0.9"})");
}

// What the page sends (four keys) keeps the stored port and fixed IP; the name reaches discovery
// trimmed and the tray switches language.
TEST_F(SettingsCommands, SaveMergesOntoTheStoredRecordAndPassesChangesOn) {
  const std::string in = (tmp.path / "in").string();  // a new folder is created when chosen
  // The surrounding spaces must be gone in the stored name. The locale moves from zh-CN to en,
  // which makes the tray rebuild in English.
  const Answer a =
      save(R"({"deviceName":"  新名 ","locale":"en","autoStart":false,"saveDir":")" + in + R"("})");
  // httpPort and fixedIp were not sent, so the merged record still carries 53999 and 10.0.0.9.
  const std::string expected =
      R"({"deviceName":"新名","locale":"en","autoStart":false,"saveDir":")" + in +
      R"(",)"
      R"("httpPort":53999,"fixedIp":"10.0.0.9"})";
  EXPECT_EQ(a.text(), "ok:" + expected);
  EXPECT_EQ(invoke(app, "get_settings").text(), "ok:" + expected);
  // Compares the bytes on disk with the pretty serialization of the in-memory record, so memory
  // and file must agree after the save.
  EXPECT_EQ(read_file(settings_file()),
            *settings::serialize_settings_pretty(*settings::current_settings()));
  EXPECT_EQ(settings::current_settings()->fixed_ip, "10.0.0.9");
  EXPECT_EQ(test_discovery().device_name(), "新名");
  ASSERT_EQ(app.tray_menu.size(), 2u);
  EXPECT_EQ(app.tray_menu[0].label, "Open Vobrent");
  // The save is logged with the trimmed name, not the name as sent.
  EXPECT_NE(logged_text().find("设置已保存：设备名=新名"), std::string::npos);
}

TEST_F(SettingsCommands, AWrongTypeIsRefusedBeforeAnythingIsStored) {
  // Each refusal names the argument `next`, followed by the type or range cause of the first bad
  // field.
  const std::string prefix = "error:invalid args `next` for command `save_settings`: ";
  const struct {
    const char* next;
    std::string cause;
  } cases[] = {
      {R"({"httpPort":70000})",
       "invalid value: integer `70000`, expected a whole number from 0 to 65535"},
      {R"({"httpPort":-1})",
       "invalid value: integer `-1`, expected a whole number from 0 to 65535"},
      {R"({"httpPort":8080.5})",
       "invalid type: floating point `8080.5`, expected a whole number from 0 to 65535"},
      {R"({"autoStart":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"deviceName":null})", "invalid type: null, expected a string"},
      {R"({"deviceName":"新名","locale":["en"]})", "invalid type: a sequence, expected a string"},
  };
  // A byte-for-byte snapshot, compared after every refused case, so a partial write would show up.
  const std::string before = read_file(settings_file());
  for (const auto& c : cases) {
    // 70000 and -1 are read as integers outside 0 to 65535, while 8080.5 is a floating type. The
    // last case has a valid name, so one bad field refuses the whole record.
    EXPECT_EQ(save(c.next).text(), prefix + c.cause) << c.next;
    EXPECT_EQ(read_file(settings_file()), before) << c.next;
    EXPECT_EQ(settings::current_settings()->device_name, "旧名") << c.next;
  }
  // After all six refusals, discovery still announces the old name and the tray was never rebuilt.
  EXPECT_EQ(test_discovery().device_name(), "旧名");
  EXPECT_TRUE(app.tray_menu.empty());
}

// A name of more than 64 bytes is stored but discovery keeps announcing the old one; a blank
// name stores and announces the default.
TEST_F(SettingsCommands, OnlyNamesOfOneToSixtyFourBytesReachDiscovery) {
  const std::string sixty_four(64, 'a');
  // The limit counts bytes, not characters: these 22 characters take 3 bytes each in UTF-8.
  const std::string long_name = "一二三四五六七八九十一二三四五六七八九十一二";  // 66 bytes
  ASSERT_EQ(long_name.size(), 66u);

  EXPECT_TRUE(save(Json{{"deviceName", long_name}}.dump()).result);
  EXPECT_EQ(invoke(app, "get_settings").result->at("deviceName"), long_name);
  // get_self_info reports the name discovery announces, which stays the old one because 66 bytes
  // is over the limit.
  EXPECT_EQ(invoke(app, "get_self_info").result->at("name"), "旧名");

  // Exactly 64 bytes is the upper bound and is passed on.
  save(Json{{"deviceName", sixty_four}}.dump());
  EXPECT_EQ(test_discovery().device_name(), sixty_four);

  // 65 bytes is stored, but discovery keeps the 64-byte name from the previous save.
  save(Json{{"deviceName", sixty_four + "b"}}.dump());
  EXPECT_EQ(test_discovery().device_name(), sixty_four);

  // An ideographic space followed by an ASCII space trims to blank. Trimming therefore covers
  // Unicode whitespace, and the default from COMPUTERNAME is both stored and announced.
  EXPECT_EQ(save(R"({"deviceName":"\u3000 "})").result->at("deviceName"), "PC-01");
  EXPECT_EQ(test_discovery().device_name(), "PC-01");
}

TEST_F(SettingsCommands, AnUnchangedLanguageLeavesTheTrayMenuAlone) {
  // The name and language are equal to the stored ones, so no rebuild happens.
  save(R"({"deviceName":"旧名","locale":"zh-CN"})");
  EXPECT_TRUE(app.tray_menu.empty());
}

TEST_F(SettingsCommands, EverySaveSetsOrRemovesTheStartUpEntry) {
  const fs::path entry = *shell::autostart_entry_path();
  save(R"({"autoStart":true})");
  EXPECT_TRUE(fs::exists(entry));
  fs::remove(entry);
  // After the first save, autoStart is stored as true, and this save inherits it through the
  // merge. The entry is written again because each save applies the stored flag, not only a
  // changed one.
  save(R"({"locale":"en"})");  // autoStart unchanged, the lost entry comes back
  EXPECT_TRUE(fs::exists(entry));
  save(R"({"autoStart":false})");
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(SettingsCommands, AFailedStartUpEntryIsLoggedAndTheSaveStillAnswers) {
  // A regular file where the entry's folder belongs makes creating the entry fail.
  write_file(shell::autostart_entry_path()->parent_path(), "a file where the folder goes");
  const Answer a = save(R"({"autoStart":true})");
  ASSERT_TRUE(a.result);
  EXPECT_EQ(a.result->at("autoStart"), true);
  // The flag is stored as true even though the entry failed. The failure shows only in the log.
  EXPECT_TRUE(settings::current_settings()->auto_start);
  EXPECT_NE(logged_text().find("开机自启开启失败: "), std::string::npos);
}

TEST_F(SettingsCommands, AFailedWriteLeavesEverythingAsItWas) {
  fs::remove(settings_file());
  // Replacing the file with a folder makes the write fail. The checks below show that memory,
  // discovery and the tray change only after a successful write.
  fs::create_directory(settings_file());  // a folder in the file's place
  const Answer a = save(R"({"deviceName":"新名","locale":"en"})");
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(a.error->starts_with("设置写入失败: ")) << *a.error;
  EXPECT_EQ(settings::current_settings()->device_name, "旧名");
  EXPECT_EQ(test_discovery().device_name(), "旧名");
  EXPECT_TRUE(app.tray_menu.empty());
}

// A save folder that cannot be created or written is refused when chosen, with the folder and the
// cause, and the old folder stays; nothing is left behind in a folder that passed.
TEST_F(SettingsCommands, ASaveFolderThatCannotBeWrittenIsRefusedWhenChosen) {
  // First stores a writable folder, so each refusal below can be seen to keep it.
  ASSERT_TRUE(save(Json{{"saveDir", (tmp.path / "old").string()}}.dump()).result);
  write_file(tmp.path / "a-file", "not a folder");
  const struct {
    std::string dir;
    std::string cause;
  } cases[] = {
      {"/proc/vobrent-inbox", "No such file or directory"},  // cannot be created
      {"/proc", "No such file or directory"},                // exists, takes no files
      {(tmp.path / "a-file").string(), "Not a directory"},
      {(tmp.path / "a-file/in").string(), "Not a directory"},
  };
  const std::string before = read_file(settings_file());
  for (const auto& c : cases) {
    // The locale is sent together with the folder, so a refused folder must also block the
    // language change.
    const Answer a = save(Json{{"saveDir", c.dir}, {"locale", "en"}}.dump());
    EXPECT_EQ(a.text(), "error:保存文件夹无法创建或写入: " + c.dir + ": " + c.cause) << c.dir;
    EXPECT_EQ(read_file(settings_file()), before) << c.dir;
    EXPECT_EQ(settings::current_settings()->save_dir, (tmp.path / "old").string()) << c.dir;
    EXPECT_EQ(settings::current_settings()->locale, "zh-CN") << c.dir;
  }
  EXPECT_TRUE(app.tray_menu.empty());

  const fs::path fresh = tmp.path / "new/inbox";
  ASSERT_TRUE(save(Json{{"saveDir", fresh.string()}}.dump()).result);
  EXPECT_TRUE(fs::is_directory(fresh));
  // The new folder is left empty, so whatever the writability check wrote has been removed again.
  EXPECT_TRUE(fs::is_empty(fresh));
  // A blank folder is the default one, which the receiver creates itself.
  EXPECT_EQ(save(R"({"saveDir":" "})").result->at("saveDir"), " ");
}

// set_fixed_ip trims ASCII and Unicode whitespace and does no address validation. An empty string
// clears the value.
TEST_F(SettingsCommands, SetFixedIpTrimsStoresAndClears) {
  const struct {
    const char* ip;
    const char* stored;
  } cases[] = {
      {" 192.168.1.5 ", "192.168.1.5"},
      {"\t10.1.2.3\u3000", "10.1.2.3"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke(app, "set_fixed_ip", Json{{"ip", c.ip}}).text(), "ok:null");
    EXPECT_EQ(invoke(app, "get_settings").result->at("fixedIp"), c.stored);
    auto on_disk = settings::parse_settings_json(read_file(settings_file()));
    ASSERT_TRUE(on_disk) << read_file(settings_file());
    EXPECT_EQ(on_disk->fixed_ip, c.stored);
    // The port stays 53999 on disk, so each call rewrites the full record rather than only
    // fixedIp.
    EXPECT_EQ(on_disk->http_port, 53999);
  }
}

TEST_F(SettingsCommands, SetFixedIpWritesUnderAppDataWhenSet) {
  // Sets APPDATA for this test alone, over the fixture's cleared value. The file then goes under
  // it, and the missing roaming folder is created.
  EnvVar roaming("APPDATA", (tmp.path / "roaming").c_str());
  EXPECT_EQ(invoke(app, "set_fixed_ip", R"({"ip":"192.168.9.9"})").text(), "ok:null");
  const auto written = settings::parse_settings_json(
      read_file(tmp.path / "roaming/com.qorvix.vobrent/settings.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->fixed_ip, "192.168.9.9");
  EXPECT_EQ(settings::current_settings()->fixed_ip, "192.168.9.9");
}

TEST_F(SettingsCommands, SetFixedIpThatCannotWriteChangesNothing) {
  // A regular file at the APPDATA path makes the write fail. The answer is the bare OS error text,
  // and memory keeps the old IP.
  write_file(tmp.path / "roaming", "a file, not a folder");
  EnvVar roaming("APPDATA", (tmp.path / "roaming").c_str());
  const Answer a = invoke(app, "set_fixed_ip", R"({"ip":"192.168.9.9"})");
  EXPECT_EQ(a.text(), "error:Not a directory");
  EXPECT_EQ(settings::current_settings()->fixed_ip, "10.0.0.9");
}

TEST_F(SettingsCommands, SelfInfoCarriesThePortOnceTheServerHasBound) {
  const std::string head = std::string(R"(ok:{"id":")") + TEST_DEVICE_ID +
                           R"(","name":"旧名","ips":["192.168.1.20","10.0.0.2"],"udpPort":47418,)";
  const std::string tail = R"(,"mdnsOk":false,"udpOk":false,"protocolVersion":1})";
  // HTTP_PORT is global, and 0 is reported as is until the server has bound. It is reset at the
  // end so later tests start unbound.
  HTTP_PORT = 0;
  EXPECT_EQ(invoke(app, "get_self_info").text(), head + R"("httpPort":0)" + tail);
  HTTP_PORT = 53318;
  EXPECT_EQ(invoke(app, "get_self_info").text(), head + R"("httpPort":53318)" + tail);
  HTTP_PORT = 0;
}

TEST_F(SettingsCommands, ListDevicesAnswersTheSortedTable) {
  auto& state = test_discovery();
  EXPECT_EQ(invoke(app, "list_devices").text(), "ok:[]");
  discovery::upsert_device(
      state,
      {"id-b", "beta", "192.168.1.7", {"192.168.1.7"}, 53320, "3.2.0", discovery::SOURCE_UDP});
  discovery::upsert_device(
      state,
      {"id-a", "Alpha", "192.168.1.8", {"192.168.1.8"}, 53321, "3.2.0", discovery::SOURCE_MDNS});
  const Answer a = invoke(app, "list_devices");
  ASSERT_TRUE(a.result);
  ASSERT_EQ(a.result->size(), 2u);
  EXPECT_EQ((*a.result)[0]["name"], "Alpha");
  EXPECT_EQ((*a.result)[1]["id"], "id-b");
  EXPECT_EQ((*a.result)[1]["allIps"], Json::array({"192.168.1.7"}));
  {
    // The discovery table outlives this test, so it is emptied under its own mutex, leaving later
    // tests an empty list.
    std::lock_guard lock(state.devices_mutex);
    state.devices.clear();
  }
}

}  // namespace
}  // namespace vobrent::testing
