#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the page's logic tests (Vitest);
#   2. the unit tests (label "unit");
#   3. the tests that start instances in the test LAN and the desktop tests (label "lab"; they
#      need root, and are reported as skipped without it), all side by side: they mostly wait on
#      real time (decisions of two minutes, storms of three), so how many run at once does not
#      depend on the cores. Meanwhile the AddressSanitizer and UBSan build runs at the lowest
#      priority, on what the LAN tests leave of the processors;
#   4. the unit tests again, built with AddressSanitizer and UBSan.
# Builds and unit tests use every core there is.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
start=$SECONDS
took() { echo "   ($(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s so far)"; }

scripts/install-deps.sh

echo "== page tests"
(cd web && npm test --silent)
took

echo "== build"
scripts/build.sh
took

echo "== unit tests"
(cd build && ctest -L unit -j "$jobs" --output-on-failure --timeout 600)
took

echo "== LAN and desktop tests, side by side; the sanitizer build beside them at the lowest priority"
mkdir -p build-asan
asan_log=build-asan/build.log
(
  renice -n 19 "$BASHPID" >/dev/null
  ionice -c 3 -p "$BASHPID" 2>/dev/null || true
  if [[ ! -f build-asan/build.ninja ]]; then
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOBRENT_SANITIZE=ON \
      -DVOBRENT_GUI=OFF -DVOBRENT_BENCH=OFF
  fi
  cmake --build build-asan
) >"$asan_log" 2>&1 &
asan=$!
lab_tests=$(cd build && ctest -N -L lab | sed -n 's/^Total Tests: //p')
failed=()
(cd build && ctest -L lab -j "$((lab_tests > 0 ? lab_tests : 1))" --output-on-failure \
  --timeout 900) || failed+=("LAN and desktop tests")
took
if ! wait "$asan"; then
  tail -n 80 "$asan_log"
  echo "the sanitizer build failed (the whole log: $asan_log)"
  exit 1
fi

echo "== unit tests under AddressSanitizer and UBSan"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -L unit -j "$jobs" --output-on-failure --timeout 600) || failed+=("sanitizer unit tests")
took
if ((${#failed[@]})); then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all tests passed in $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s"
