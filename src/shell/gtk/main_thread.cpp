/*
 * Queues tasks as one-shot idle sources of GLib's default context, or runs them at once when the
 * caller already owns that context; each heap-held task is deleted by free_task once its source is
 * removed.
 */
#include "shell/gtk/main_thread.h"

#include <glib.h>

namespace vobrent::shell::gtk {

namespace {

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) {
  delete static_cast<Task*>(data);
}

}  // namespace

void post_to_main(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_task, new Task(std::move(task)), free_task);
}

bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

void run_on_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
  } else {
    post_to_main(std::move(task));
  }
}

}  // namespace vobrent::shell::gtk
