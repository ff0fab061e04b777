#!/bin/sh
# Runs a Windows program under wine, for the cross build's tests and test discovery:
#     cmake/wine-run.sh PREFIX PROGRAM.exe ARGS...
# PREFIX is the wine prefix (a folder of the build, unless WINEPREFIX is set): made on first use.
# The prefix is booted before its first program. scripts/test.sh windows also keeps the prefix's
# wineserver running for the whole build and test run (wineserver -p): without a running server
# every program waits about 2.7 s at its end for wine's helper processes.
set -e
prefix=$1
shift
WINEPREFIX=${WINEPREFIX:-$prefix}
WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installation dialogs: nothing here needs them.
WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
mkdir -p "$WINEPREFIX"
(
  # One setup at a time: ctest starts many programs at once.
  flock 9
  if [ ! -f "$WINEPREFIX/.booted" ]; then
    # Not holding the lock: wineboot leaves wine's helper processes running.
    wine wineboot -i </dev/null >/dev/null 2>&1 9>&-
    touch "$WINEPREFIX/.booted"
  fi
) 9>"$WINEPREFIX/.setup-lock"
exec wine "$@"
