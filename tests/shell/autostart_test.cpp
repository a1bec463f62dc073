/*
 * Checks that turning autostart on writes a desktop entry under XDG_CONFIG_HOME/autostart, with
 * the executable path quoted in Exec= so that a path with spaces stays one argument. Turning it
 * off deletes the entry again. The config variable points at a temporary folder, so the user's own
 * autostart folder is left alone.
 */
#include "shell/autostart.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/scoped.h"

namespace vobrent::shell {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, WritesAnXdgEntryAndRemovesIt) {
  const testing::TempDir dir{"autostart"};
  const testing::EnvVar config{"XDG_CONFIG_HOME", dir.path.c_str()};

  const fs::path entry = dir.path / "autostart" / "com.qorvix.vobrent.desktop";
  EXPECT_EQ(*autostart_entry_path(), entry);
  EXPECT_FALSE(fs::exists(entry));
  ASSERT_TRUE(set_autostart(false, "/opt/x").ok());  // removing a missing entry is fine

  ASSERT_TRUE(set_autostart(true, "/opt/My Apps/vobrent").ok());
  EXPECT_TRUE(fs::is_regular_file(entry));
  const std::string text = *read_whole_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Vobrent\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"/opt/My Apps/vobrent\"\n"), std::string::npos);

  ASSERT_TRUE(set_autostart(false, "/opt/My Apps/vobrent").ok());
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
}  // namespace vobrent::shell
