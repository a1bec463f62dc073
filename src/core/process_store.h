// How the program holds its few process-wide stores (SETTINGS, the history, DEVICE_ID, the
// discovery state, the mDNS daemon, ACTIVE_SENDS, the tray's language, the headless shell's
// instances): each store is a type of its own, private to the module that owns it, reached through
// process_store<T>().
//
// The store is made on the first call, which is thread-safe and may come before main(), and it is
// never destroyed: detached threads (discovery, the server, send tasks) may still use it while the
// process exits. Each store guards its data with its own lock or atomics.
//
// A lone atomic value (HTTP_PORT, HEARTBEAT_OK) is an `inline constinit std::atomic` in its
// header instead: it exists before any code runs and has nothing to tear down. The logger is the
// one store built from arguments (install()'s options): it is published once through an atomic
// pointer and, like the others, never freed.
#pragma once

namespace vobrent {

template <class T>
T& process_store() {
  static T& store = *new T();  // never deleted, see above
  return store;
}

}  // namespace vobrent
