/*
 * Checks the tray module: set_tray_locale picks the text set, build_tray_menu applies it to the
 * app's icon, and the event handlers show the window or quit. The locale is process-wide state, so
 * each test that changes it sets zh-CN back before ending. Labels change only when build_tray_menu
 * runs again after a locale change. Quitting hides the icon, sets exit code zero and tells exit
 * handlers once.
 */
#include "commands/tray.h"

#include <gtest/gtest.h>

#include "support/fake_app.h"

namespace vobrent::commands {
namespace {

using testing::FakeApp;

TEST(TrayTexts, EnglishOnlyForExactlyEn) {
  struct Case {
    const char* locale;
    const char* tooltip;
  } cases[] = {
      {"en", "Vobrent — LAN file transfer"},  {"zh-CN", "沃传 Vobrent — 局域网互传"},
      {"en-US", "沃传 Vobrent — 局域网互传"}, {"EN", "沃传 Vobrent — 局域网互传"},
      {"", "沃传 Vobrent — 局域网互传"},
  };
  for (const auto& c : cases) {
    set_tray_locale(c.locale);
    EXPECT_EQ(current_tray_texts().tooltip, c.tooltip) << c.locale;
  }
  set_tray_locale("zh-CN");
}

TEST(TrayMenu, RelabelsInTheSelectedLanguageOnlyWhenRebuilt) {
  FakeApp app;
  // Without an icon, building succeeds and does nothing.
  ASSERT_TRUE(build_tray_menu(app).ok());  // no icon yet: nothing to do
  EXPECT_TRUE(app.tray_menu.empty());

  ASSERT_TRUE(app.create_tray_icon("x").ok());
  set_tray_locale("zh-CN");
  ASSERT_TRUE(build_tray_menu(app).ok());
  ASSERT_EQ(app.tray_menu.size(), 2u);
  EXPECT_EQ(app.tray_menu[0].id, "open");
  EXPECT_EQ(app.tray_menu[0].label, "打开沃传");
  EXPECT_EQ(app.tray_menu[1].id, "quit");
  EXPECT_EQ(app.tray_menu[1].label, "退出");

  set_tray_locale("en");
  EXPECT_EQ(app.tray_menu[0].label, "打开沃传");
  ASSERT_TRUE(build_tray_menu(app).ok());
  EXPECT_EQ(app.tray_menu[0].label, "Open Vobrent");
  EXPECT_EQ(app.tray_menu[1].label, "Quit");
  EXPECT_EQ(app.tray_tooltip, "Vobrent — LAN file transfer");
  set_tray_locale("zh-CN");
}

TEST(TrayEvents, OpenShowsAndFocusesQuitHidesTheIconAndExitsWithZero) {
  FakeApp app;
  ASSERT_TRUE(app.create_tray_icon("x").ok());
  // A left press, a right click, a double click and an unknown menu id all do nothing. Only a left
  // release and "open" show and focus the window.
  on_tray_icon_event(app, shell::TrayEvent::LeftClickPressed);
  on_tray_icon_event(app, shell::TrayEvent::RightClick);
  on_tray_icon_event(app, shell::TrayEvent::DoubleClick);
  on_tray_menu_event(app, "unknown");
  EXPECT_TRUE(app.window_calls.empty());
  EXPECT_TRUE(app.events().empty());

  on_tray_icon_event(app, shell::TrayEvent::LeftClickReleased);
  on_tray_menu_event(app, "open");
  EXPECT_EQ(app.window_calls, (std::vector<std::string>{"show", "focus", "show", "focus"}));
  const auto shown = app.events_named("window-shown");
  ASSERT_EQ(shown.size(), 2u);
  // Each show emits window-shown with a null payload.
  EXPECT_TRUE(shown[0].payload.is_null());

  on_tray_menu_event(app, "quit");
  EXPECT_FALSE(app.tray_visible);
  EXPECT_EQ(app.exit_code, 0);
}

// What must stop as soon as quitting begins (the answers to later launches) hears of it once,
// from the first request, and also when it asks after quitting has begun.
TEST(Tray, QuittingTellsTheExitHandlerOnce) {
  FakeApp app;
  int told = 0;
  app.on_exit_requested([&] { ++told; });
  EXPECT_EQ(told, 0);
  quit_app(app);
  quit_app(app);
  EXPECT_EQ(told, 1);
  int late = 0;
  // A handler registered after quitting has begun runs at once.
  app.on_exit_requested([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace vobrent::commands
