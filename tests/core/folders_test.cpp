/*
 * Checks three lookups: portable mode, switched on by a marker file beside the executable;
 * per-user folders taken from the XDG variables with fallbacks under HOME; and the fixed-IP
 * settings path, which prefers APPDATA. Each EnvVar sets a variable, or unsets it when given
 * nullptr, only for its own scope, so each expectation depends on the values set just above it.
 */
#include "core/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include "support/scoped.h"

namespace vobrent::folders {
namespace {

using testing::EnvVar;
using testing::TempDir;

TEST(PortableMarker, OnlyAFileOrALinkToAFileSwitchesPortableModeOn) {
  TempDir t;
  const fs::path exe = t.path / "vobrent";
  EXPECT_EQ(detect_portable_dir(exe), std::nullopt);

  fs::create_directory(t.path / PORTABLE_MARKER);  // a folder of that name does not count
  EXPECT_EQ(detect_portable_dir(exe), std::nullopt);
  fs::remove(t.path / PORTABLE_MARKER);

  std::ofstream(t.path / PORTABLE_MARKER).close();  // an empty file does
  // When the marker counts, the result is the executable's own folder, here t.path.
  EXPECT_EQ(detect_portable_dir(exe), t.path);
  fs::remove(t.path / PORTABLE_MARKER);

  fs::create_symlink(t.path / "missing", t.path / PORTABLE_MARKER);  // a broken link is missing
  EXPECT_EQ(detect_portable_dir(exe), std::nullopt);
  fs::remove(t.path / PORTABLE_MARKER);

  std::ofstream(t.path / "target").close();
  fs::create_symlink(t.path / "target", t.path / PORTABLE_MARKER);
  EXPECT_EQ(detect_portable_dir(exe), t.path);

  EXPECT_EQ(detect_portable_dir("vobrent"), std::nullopt);  // no parent folder
}

TEST(PerUserFolders, FollowTheXdgVariablesThenHome) {
  // All three variables are pinned together, so the expected paths come only from these values and
  // not from the account running the test.
  EnvVar cfg("XDG_CONFIG_HOME", "/cfg"), state("XDG_STATE_HOME", "/st"), home("HOME", "/h");
  ASSERT_FALSE(portable_dir().has_value());  // the test binary has no marker beside it
  EXPECT_EQ(*settings_path(), "/cfg/com.qorvix.vobrent/settings.json");
  EXPECT_EQ(history_path(), "/cfg/com.qorvix.vobrent/history.json");
  EXPECT_EQ(default_save_dir(), "/cfg/com.qorvix.vobrent/Inbox");
  EXPECT_EQ(log_dir(), "/st/com.qorvix.vobrent/logs");
  // Outside portable mode no separate webview profile folder is chosen.
  EXPECT_EQ(webview_profile_dir(), std::nullopt);

  // With XDG_CONFIG_HOME unset the config folder falls back to $HOME/.config. A relative
  // XDG_STATE_HOME is ignored as if it were unset, which gives $HOME/.local/state.
  EnvVar cfg2("XDG_CONFIG_HOME", nullptr), state2("XDG_STATE_HOME", "relative/ignored");
  EXPECT_EQ(*settings_path(), "/h/.config/com.qorvix.vobrent/settings.json");
  EXPECT_EQ(log_dir(), "/h/.local/state/com.qorvix.vobrent/logs");
}

TEST(FixedIpSettingsFile, AppDataWinsElseTheStoresOwnFile) {
  EnvVar cfg("XDG_CONFIG_HOME", "/cfg");
  {
    // The inner scope restores APPDATA before the fallback case below runs.
    EnvVar appdata("APPDATA", "/roaming");
    EXPECT_EQ(fixed_ip_settings_path(), "/roaming/com.qorvix.vobrent/settings.json");
  }
  EnvVar appdata("APPDATA", nullptr);
  // With APPDATA unset, the path is the store's own settings file, here under /cfg because
  // XDG_CONFIG_HOME is still set.
  EXPECT_EQ(fixed_ip_settings_path(), *settings_path());
}

}  // namespace
}  // namespace vobrent::folders
