#!/usr/bin/env bash
# Installs what is missing, builds Vobrent and starts the desktop program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
if [[ -x build/src/app/vobrent ]]; then
  exec build/src/app/vobrent "$@"
fi
# Until the desktop shell is in the build, start the program without window, driven on stdin.
echo "starting vobrent-headless: type JSON commands such as {\"id\":1,\"cmd\":\"get_self_info\"}"
exec build/src/app/vobrent-headless
