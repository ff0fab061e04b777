#!/usr/bin/env bash
# Weights per second of the Windows build under wine beside the Linux build, against the same
# simulator: xbpisim (Linux, paced 9600 baud 8O1, stable load) on a pty, reached by the Linux
# scalectl through the pty and by scalectl.exe through a COM port of the wine prefix linked to it.
# The rate is the driver's own: the difference of the weights' sequence numbers over the
# difference of their time stamps, from `scalectl --json monitor`.
#
#     bench/windows/weights_rate.sh [SAMPLES]     (after scripts/test.sh windows; default 300)
set -euo pipefail
cd "$(dirname "$0")/../.."
samples=${1:-300}
export WINEPREFIX=${WINEPREFIX:-$PWD/build-windows/wine} WINEDEBUG=-all
xbpisim=build/bin/xbpisim
work=$(mktemp -d)
sim_pid=""
started_server=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  [ -n "$started_server" ] && wineserver -k 2>/dev/null
  rm -f "$WINEPREFIX/dosdevices/com19"
  rm -rf "$work"
}
trap cleanup EXIT
if wineserver -p </dev/null >/dev/null 2>&1; then started_server=1; fi
cmake/wine-run.sh "$WINEPREFIX" cmd /c exit </dev/null >/dev/null 2>&1

mkfifo "$work/commands"
"$xbpisim" --link "$WINEPREFIX/dosdevices/com19" --load 1.25 <"$work/commands" >/dev/null 2>&1 &
sim_pid=$!
exec 3>"$work/commands"
sleep 0.5

# Seconds of the day of an ISO time stamp, and the rate over the run.
rate() {
  tr -d '\r' | sed -n 's/.*"sequence":\([0-9]*\).*"time":"[^T]*T\([0-9:.]*\)Z".*/\1 \2/p' |
    awk '{ split($2, t, ":"); s = t[1] * 3600 + t[2] * 60 + t[3]
           if (NR == 1) { s0 = s; q0 = $1 } q = $1; s1 = s }
         END { if (s1 > s0) printf "%.2f weights/s (%d weights in %.1f s)\n", (q - q0) / (s1 - s0), q - q0, s1 - s0 }'
}
echo -n "Linux   scalectl     : "
build/bin/scalectl --device "$WINEPREFIX/dosdevices/com19" --json monitor --count "$samples" --interval 10 | rate
echo -n "Windows scalectl.exe : "
wine build-windows/bin/scalectl.exe --device COM19 --json monitor --count "$samples" --interval 10 </dev/null | rate
