/*
 * Turns the console's stop signals into a call to quit_app on an ordinary thread. The handler only
 * posts a semaphore, and the thread "ctrl-c" waits on it, so quit_app never runs inside a signal
 * handler.
 */
#include "app/console_events.h"

#include <semaphore.h>
#include <signal.h>

#include <cerrno>

#include "commands/tray.h"
#include "core/threads.h"

namespace vobrent::app {

namespace {

sem_t g_events;

// Async-signal-safe: only wakes the thread.
void on_signal(int) {
  // sem_post may change errno, and the code that the signal interrupted may be reading it.
  const int saved = errno;
  sem_post(&g_events);
  errno = saved;
}

}  // namespace

bool start_console_event_thread(shell::App& app) {
  if (sem_init(&g_events, 0, 0) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  const bool started = start_named_thread("ctrl-c", [&app] {
    for (;;) {
      if (sem_wait(&g_events) != 0) continue;  // EINTR
      commands::quit_app(app);
    }
  });
  if (!started) return false;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(sig, &sa, nullptr) != 0) return false;
  }
  return true;
}

}  // namespace vobrent::app
