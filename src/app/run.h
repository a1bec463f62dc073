// The process entry's work: prepare the web view's profile, then run a shell until it exits.
#pragma once

namespace vobrent::app {

// A peer that vanishes mid-transfer must fail that transfer, not end the program.
void ignore_broken_pipes();

// In portable mode: creates data/webview and points WEBVIEW2_USER_DATA_FOLDER at it.
void prepare_portable_webview_profile();

// Ends the process with `code` once history.json and the log have been written out. Detached
// threads run until the process ends, so static destructors must not run under them.
[[noreturn]] void end_process(int code);

}  // namespace vobrent::app
