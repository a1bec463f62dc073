#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the page's logic tests (Vitest);
#   2. the unit tests (label "unit");
#   3. the tests that start instances in the test LAN (label "lab"; they need root);
#   4. the unit tests again, built with AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh

echo "== page tests"
(cd web && npm test --silent)

echo "== build"
scripts/build.sh

echo "== unit and LAN tests"
labels="unit"
if [[ $(id -u) == 0 ]]; then labels="unit|lab"; else echo "not root: skipping the tests in the test LAN"; fi
# The LAN tests build their own labs with distinct prefixes, so they may run side by side.
(cd build && ctest -L "$labels" -j "$jobs" --output-on-failure --timeout 600)

echo "== unit tests under AddressSanitizer and UBSan"
if [[ ! -f build-asan/build.ninja ]]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOBRENT_SANITIZE=ON \
    -DVOBRENT_GUI=OFF -DVOBRENT_BENCH=OFF >/dev/null
fi
cmake --build build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -L unit -j "$jobs" --output-on-failure --timeout 600)
