#!/usr/bin/env bash
# Configures and builds Vobrent into build/ (or $VOBRENT_BUILD_DIR) with Ninja.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${VOBRENT_BUILD_DIR:-build}
[[ -f $dir/build.ninja ]] || cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir"
