#!/usr/bin/env bash
# Builds the project and runs the whole test suite.
#   scripts/test.sh          normal build (build/)
#   scripts/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/test.sh tsan     ThreadSanitizer (build-tsan/)
#   scripts/test.sh windows  64-bit Windows cross build (build-windows/), tests run under wine
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}

if [ "$preset" = windows ]; then
  scripts/install-deps.sh windows
  # A wine prefix of the build's own; its wineserver stays up for the whole run (without it
  # every test program waits about 2.7 s for wine's helpers at its end) and is ended with it.
  export WINEPREFIX=$PWD/build-windows/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1 || true
  trap 'wineserver -k 2>/dev/null || true' EXIT
  cmake/wine-run.sh "$WINEPREFIX" cmd /c exit </dev/null >/dev/null 2>&1  # boots the prefix
  # The Windows programs meet the simulator, a Linux program, through a COM port.
  cmake --preset default >/dev/null
  cmake --build --preset default --target xbpisim
  export XBPI_NATIVE_SIMULATOR=$PWD/build/bin/xbpisim
else
  scripts/install-deps.sh
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --preset "$preset"
