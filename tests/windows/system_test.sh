#!/usr/bin/env bash
# The Windows build against the simulated scale: xbpisim runs natively on Linux with its pty
# linked as a COM port of the wine prefix ($WINEPREFIX/dosdevices/comN), and scalectl.exe under
# wine weighs, tares, zeros and calibrates through COMn, lists the port, and rides out the port
# vanishing (the link goes away with its pty and comes back with a new one).
#
#     system_test.sh CASE WINE_RUN PREFIX SCALECTL_EXE XBPISIM
#
# CASE is one of: commands, vanished-port. Every process started here is ended by its PID, also
# when a check fails.
set -euo pipefail
case_name=$1 wine_run=$2 prefix=$3 scalectl=$4 xbpisim=$5
export WINEPREFIX=${WINEPREFIX:-$prefix}

if [ ! -x "$xbpisim" ]; then
  echo "SKIP: no native simulator at '$xbpisim' (scripts/test.sh windows builds one)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/xbpi-wine-XXXXXX")
sim_pid=""
port=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  [ -n "$port" ] && rm -f "$WINEPREFIX/dosdevices/com$port" && rmdir "$WINEPREFIX/dosdevices/.com$port.taken"
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$work/sim.out" ] && sed 's/^/  xbpisim: /' "$work/sim.out"
  [ -f "$work/host.log" ] && tr -d '\r' <"$work/host.log" | grep -v "execute() failed\|waitForReply" | sed 's/^/  log: /'
  exit 1
}

# A COM number of our own: tests run side by side in one prefix.
mkdir -p "$WINEPREFIX/dosdevices"
for n in $(seq 20 250); do
  if mkdir "$WINEPREFIX/dosdevices/.com$n.taken" 2>/dev/null; then port=$n; break; fi
done
[ -n "$port" ] || fail "no free COM number"
link=$WINEPREFIX/dosdevices/com$port

# The simulator takes its commands from a FIFO that this script holds open.
mkfifo "$work/commands"
"$xbpisim" --link "$link" --load 1.25 <"$work/commands" >"$work/sim.out" 2>&1 &
sim_pid=$!
exec 3>"$work/commands"
for _ in $(seq 100); do [ -L "$link" ] && break; sleep 0.05; done
[ -L "$link" ] || fail "the simulator made no link at $link"

run() { "$wine_run" "$prefix" "$scalectl" --device "COM$port" "$@" </dev/null 2>&1 | tr -d '\r'; }
expect() {  # expect WHAT TEXT ARGS...: the output of scalectl ARGS holds TEXT
  local what=$1 text=$2
  shift 2
  local out
  out=$(run "$@") || fail "$what: scalectl $* failed: $out"
  grep -qF -- "$text" <<<"$out" || fail "$what: expected '$text' in: $out"
  echo "ok: $what"
}

case "$case_name" in
  commands)
    expect "weigh" "1.250 kg stable" weigh
    expect "weigh as JSON" '"unit":"kg","value":1.25' --json weigh
    expect "tare" "tare 1.250 kg" tare
    expect "tare values" "1.250 kg" tare-values
    expect "net weight after the tare" "0.000 kg" weigh
    expect "clear the tare" "" clear-tare
    echo "load 0.004 kg" >&3
    expect "zero" "zero: done" zero
    expect "calibrate" "calibration finished" calibrate --mode 0
    expect "serial number" "123456" serial
    out=$("$wine_run" "$prefix" "$scalectl" ports </dev/null 2>&1 | tr -d '\r')
    grep -q "^COM$port\b" <<<"$out" || fail "ports: COM$port not listed in: $out"
    echo "ok: ports lists COM$port"
    ;;
  vanished-port)
    # Monitoring goes on through an unplug: the port is logged gone once and back once, and
    # weights come again afterwards.
    log_file=$work/host.log
    "$wine_run" "$prefix" "$scalectl" --device "COM$port" --log "Z:${log_file//\//\\}" monitor --count 40 \
      --interval 100 </dev/null >"$work/monitor.out" 2>&1 &
    monitor_pid=$!
    for _ in $(seq 200); do [ "$(grep -c kg "$work/monitor.out" 2>/dev/null)" -ge 3 ] && break; sleep 0.05; done
    echo "unplug 1" >&3
    for _ in $(seq 300); do tr -d '\r' <"$log_file" 2>/dev/null | grep -q " back$" && break; sleep 0.05; done
    before=$(grep -c kg "$work/monitor.out" || true)
    monitor_rc=0
    wait "$monitor_pid" || monitor_rc=$?
    tr -d '\r' <"$log_file" >"$work/log.txt"
    [ "$(grep -c "serial port COM$port gone: " "$work/log.txt")" -eq 1 ] || fail "not one 'gone' line: $(cat "$work/log.txt")"
    [ "$(grep -c "serial port COM$port back$" "$work/log.txt")" -eq 1 ] || fail "not one 'back' line: $(cat "$work/log.txt")"
    after=$(grep -c "1.250 kg" "$work/monitor.out" || true)
    [ "$after" -gt "$before" ] || fail "no weights after the port came back (monitor exit $monitor_rc, $before weights before): $(cat "$work/monitor.out")"
    echo "ok: gone and back logged once each, weights again after the port came back"
    ;;
  *) fail "unknown case $case_name" ;;
esac
