// Handing work to the GTK main thread. GTK and WebKit objects may only be touched there.
#pragma once

#include <functional>

namespace vobrent::shell::gtk {

// Queues `task` as an idle callback of the default main context; callable from any thread. Not
// g_main_context_invoke: that may run the task at once on the calling thread before the loop runs.
void post_to_main(std::function<void()> task);

// True on the thread that runs the GTK main loop, while it runs it.
bool on_main_thread();

// Runs `task` now when on the main thread, else queues it.
void run_on_main(std::function<void()> task);

}  // namespace vobrent::shell::gtk
