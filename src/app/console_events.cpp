#include "app/console_events.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "app/tray.h"

namespace vobrent::app {

namespace {

sem_t g_events;

// Async-signal-safe: only wakes the thread.
void on_signal(int) {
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
  try {
    std::thread([&app] {
      pthread_setname_np(pthread_self(), "ctrl-c");
      for (;;) {
        if (sem_wait(&g_events) != 0) continue;  // EINTR
        quit_app(app);
      }
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(sig, &sa, nullptr) != 0) return false;
  }
  return true;
}

}  // namespace vobrent::app
