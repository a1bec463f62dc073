/* Preloaded into the desktop program by desktop_wm_test.py: holds the process for a few seconds at
   its very end (_exit), when it has done everything that quitting does but still holds its lock,
   so that the test sees a later launch meet a program that is quitting. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

void _exit(int status) {
  sleep(3);
  void (*real_exit)(int) = (void (*)(int))dlsym(RTLD_NEXT, "_exit");
  if (real_exit != NULL) real_exit(status);
  abort();
}
