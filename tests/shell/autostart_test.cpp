#include "shell/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/files.h"

namespace vobrent::shell {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, WritesAnXdgEntryAndRemovesIt) {
  char tmpl[] = "/tmp/vobrent-autostart-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

  const fs::path entry = dir / "autostart" / "com.qorvix.vobrent.desktop";
  EXPECT_EQ(*autostart_entry_path(), entry);
  EXPECT_FALSE(autostart_enabled());
  ASSERT_TRUE(set_autostart(false, "/opt/x").ok());  // removing a missing entry is fine

  ASSERT_TRUE(set_autostart(true, "/opt/My Apps/vobrent").ok());
  EXPECT_TRUE(autostart_enabled());
  const std::string text = *read_whole_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Vobrent\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"/opt/My Apps/vobrent\"\n"), std::string::npos);

  ASSERT_TRUE(set_autostart(false, "/opt/My Apps/vobrent").ok());
  EXPECT_FALSE(fs::exists(entry));
  unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vobrent::shell
