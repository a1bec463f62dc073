// Until the desktop shell lands: start the stores and exit.
#include "core/log.h"
#include "history/history.h"
#include "settings/settings.h"

int main() {
  vobrent::log::init_logging();
  return 0;
}
