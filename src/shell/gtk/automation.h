// Whether WebKit automation (WebKitWebDriver) drives this run. WebKitWebDriver adds no argument of
// its own, so the session's capabilities pass --automation; the variable serves other launchers.
#pragma once

namespace vobrent::shell::gtk {

inline constexpr const char* AUTOMATION_VARIABLE = "VOBRENT_AUTOMATION";
inline constexpr const char* AUTOMATION_ARGUMENT = "--automation";
// The browser name that a session's capabilities may ask for.
inline constexpr const char* AUTOMATION_APP_NAME = "vobrent";

// `variable` is the value of VOBRENT_AUTOMATION (null when unset); only "1" asks for automation.
bool automation_requested(int argc, char** argv, const char* variable);

}  // namespace vobrent::shell::gtk
