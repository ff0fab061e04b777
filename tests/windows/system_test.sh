#!/usr/bin/env bash
# The Windows build against the simulated scale: xbpisim runs natively on Linux with its pty
# linked as a COM port of the wine prefix ($WINEPREFIX/dosdevices/comN), and scalectl.exe under
# wine weighs, tares, zeros and calibrates through COMn, lists the port, and rides out the port
# vanishing (the link goes away with its pty and comes back with a new one). Over a network line:
# xbpisim serves the scale on a free loopback TCP port (--tcp 0; wine's programs use this
# machine's sockets), scalectl.exe weighs and tares through tcp://127.0.0.1:PORT, and rides out
# the server going away and coming back on the same port; and through ser2net in RFC 2217 mode
# (rfc2217://), which sets the line itself, in front of the simulator's pty.
#
#     system_test.sh CASE WINE_RUN PREFIX SCALECTL_EXE XBPISIM [DOCDIR]
#
# CASE is one of: commands, vanished-port, tcp-commands, tcp-reconnect, rfc2217-ser2net,
# installed (SCALECTL_EXE in an installed tree, DOCDIR its docs folder relative to the tree;
# installed_tree_test.sh). Every process started here is ended by its PID, also when a check fails.
set -euo pipefail
case_name=$1 wine_run=$2 prefix=$3 scalectl=$4 xbpisim=$5 docdir=${6:-}
export WINEPREFIX=${WINEPREFIX:-$prefix}

if [ ! -x "$xbpisim" ]; then
  echo "SKIP: no native simulator at '$xbpisim' (scripts/test.sh windows builds one)"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/xbpi-wine-XXXXXX")
sim_pid=""
monitor_pid=""
ser2net_pid=""
port=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$monitor_pid" ] && kill "$monitor_pid" 2>/dev/null && wait "$monitor_pid" 2>/dev/null || true
  [ -n "$ser2net_pid" ] && kill "$ser2net_pid" 2>/dev/null && wait "$ser2net_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  [ -n "$port" ] && rm -f "$WINEPREFIX/dosdevices/com$port" && rmdir "$WINEPREFIX/dosdevices/.com$port.taken" || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$work/sim.out" ] && sed 's/^/  xbpisim: /' "$work/sim.out"
  [ -f "$work/host.log" ] && tr -d '\r' <"$work/host.log" | grep -v "execute() failed\|waitForReply" | sed 's/^/  log: /'
  exit 1
}

# wait_until TRIES CMD...: runs CMD every 0.05 s until it succeeds, TRIES times and once more after
# the last pause; 1 when it never did.
wait_until() {
  local tries=$1
  shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.05; done
  "$@" || return 1
}

# Conditions to wait for: at least N lines of monitor output that hold TEXT; the host log holds a
# line matching PATTERN; something accepts connections on the loopback PORT.
monitor_has() { [ "$(grep -c "$2" "$work/monitor.out" 2>/dev/null)" -ge "$1" ]; }
logged() { tr -d '\r' <"$log_file" 2>/dev/null | grep -q "$1"; }
accepting() { (exec 4<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The simulator on a COM port of our own (tests run side by side in one prefix), taking its
# commands from a FIFO that this script holds open; sets port and device.
start_on_com_port() {
  mkdir -p "$WINEPREFIX/dosdevices"
  for n in $(seq 20 250); do
    if mkdir "$WINEPREFIX/dosdevices/.com$n.taken" 2>/dev/null; then port=$n; break; fi
  done
  [ -n "$port" ] || fail "no free COM number"
  local link=$WINEPREFIX/dosdevices/com$port
  mkfifo "$work/commands"
  "$xbpisim" --link "$link" --load 1.25 <"$work/commands" >"$work/sim.out" 2>&1 &
  sim_pid=$!
  exec 3>"$work/commands"
  wait_until 100 test -L "$link" || fail "the simulator made no link at $link"
  device=COM$port
}

# Sets device to the tcp:// URL the simulator has printed; false while it has printed none.
served_device() {
  device=$(sed -n 's/^device: \(tcp:.*\)$/\1/p' "$work/sim.out" 2>/dev/null)
  [ -n "$device" ]
}

# start_on_tcp_port PORT LOAD: the simulator serving on 127.0.0.1:PORT (0: a free one); sets
# device to its tcp:// URL.
start_on_tcp_port() {
  "$xbpisim" --tcp "$1" --load "$2" --stay </dev/null >"$work/sim.out" 2>&1 &
  sim_pid=$!
  wait_until 200 served_device || fail "the simulator serves no TCP port"
}

# A loopback port that was free a moment ago (the system's choice; perl-base is in every Debian).
free_port() {
  perl -MSocket -e 'socket(S, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
    bind(S, pack_sockaddr_in(0, inet_aton("127.0.0.1"))) or die "bind: $!";
    my ($port) = unpack_sockaddr_in(getsockname(S)); print "$port\n"'
}

stop_simulator() {
  kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  sim_pid=""
}

run() { "$wine_run" "$prefix" "$scalectl" --device "$device" "$@" </dev/null 2>&1 | tr -d '\r'; }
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
    start_on_com_port
    expect "weigh" "1.250 kg stable" weigh
    expect "weigh as JSON" '"unit":"kg","value":1.25' --json weigh
    expect "tare" "tare 1.250 kg" tare
    expect "tare values" "1.250 kg" tare-values
    expect "net weight after the tare" "0.000 kg" weigh
    expect "clear the tare" "no tare" clear-tare
    echo "load 0.004 kg" >&3
    expect "zero" "zero: done" zero
    expect "calibrate" "calibration finished" calibrate --mode 0
    expect "serial number" "123456" serial
    out=$("$wine_run" "$prefix" "$scalectl" ports </dev/null 2>&1 | tr -d '\r')
    grep -q "^COM$port\b" <<<"$out" || fail "ports: COM$port not listed in: $out"
    # wine has no USB devices: a port behind a link claims none.
    ! grep "^COM$port\b" <<<"$out" | grep -q "USB" || fail "ports: USB facts for COM$port under wine: $out"
    echo "ok: ports lists COM$port"
    ;;
  vanished-port)
    # Monitoring goes on through an unplug: the port is logged gone once and back once, and
    # weights come again afterwards.
    start_on_com_port
    log_file=$work/host.log
    "$wine_run" "$prefix" "$scalectl" --device "COM$port" --log "Z:${log_file//\//\\}" monitor --count 40 \
      --interval 100 </dev/null >"$work/monitor.out" 2>&1 &
    monitor_pid=$!
    wait_until 200 monitor_has 3 kg || true
    echo "unplug 1" >&3
    wait_until 300 logged " back$" || true
    before=$(grep -c kg "$work/monitor.out" || true)
    monitor_rc=0
    wait "$monitor_pid" || monitor_rc=$?
    monitor_pid=""
    tr -d '\r' <"$log_file" >"$work/log.txt"
    [ "$(grep -c "serial port COM$port gone: " "$work/log.txt")" -eq 1 ] || fail "not one 'gone' line: $(cat "$work/log.txt")"
    [ "$(grep -c "serial port COM$port back$" "$work/log.txt")" -eq 1 ] || fail "not one 'back' line: $(cat "$work/log.txt")"
    # The driver's failures while the port is away are counted, not written every 30 ms.
    [ "$(wc -l <"$work/log.txt")" -le 16 ] || fail "the outage flooded the log: $(cat "$work/log.txt")"
    after=$(grep -c "1.250 kg" "$work/monitor.out" || true)
    [ "$after" -gt "$before" ] || fail "no weights after the port came back (monitor exit $monitor_rc, $before weights before): $(cat "$work/monitor.out")"
    echo "ok: gone and back logged once each, weights again after the port came back"
    ;;
  tcp-commands)
    start_on_tcp_port 0 1.25
    expect "weigh over $device" "1.250 kg stable" weigh
    expect "tare" "tare 1.250 kg" tare
    expect "tare values" "1.250 kg" tare-values
    expect "net weight after the tare" "0.000 kg" weigh
    expect "clear the tare" "no tare" clear-tare
    expect "gross weight again" "1.250 kg stable" weigh
    expect "serial number" "123456" serial
    ;;
  tcp-reconnect)
    # Monitoring goes on while the server goes away and comes back on the same port with another
    # load: the line is logged gone once and back once, and the weights afterwards are the new
    # load (nothing from before the restart).
    start_on_tcp_port 0 1.25
    tcp_port=${device##*:}
    log_file=$work/host.log
    "$wine_run" "$prefix" "$scalectl" --device "$device" --log "Z:${log_file//\//\\}" monitor --count 60 \
      --interval 100 </dev/null >"$work/monitor.out" 2>&1 &
    monitor_pid=$!
    wait_until 200 monitor_has 3 "1.250 kg" || fail "no weights before the restart: $(cat "$work/monitor.out")"
    stop_simulator
    wait_until 200 logged " gone: " || true
    start_on_tcp_port "$tcp_port" 2.5
    wait_until 300 logged " back$" || true
    monitor_rc=0
    wait "$monitor_pid" || monitor_rc=$?
    monitor_pid=""
    tr -d '\r' <"$log_file" >"$work/log.txt"
    [ "$(grep -c "serial port $device gone: .*; reconnecting$" "$work/log.txt")" -eq 1 ] || fail "not one 'gone' line: $(cat "$work/log.txt")"
    [ "$(grep -c "serial port $device back$" "$work/log.txt")" -eq 1 ] || fail "not one 'back' line: $(cat "$work/log.txt")"
    tr -d '\r' <"$work/monitor.out" >"$work/monitor.txt"
    grep -q "2.500 kg" "$work/monitor.txt" || fail "no weights after the server came back (monitor exit $monitor_rc): $(cat "$work/monitor.txt")"
    if sed -n '/2.500 kg/,$p' "$work/monitor.txt" | grep -q "1.250 kg"; then
      fail "a weight from before the restart after the new one: $(cat "$work/monitor.txt")"
    fi
    echo "ok: gone and back logged once each, the new load's weights after the server came back"
    ;;
  rfc2217-ser2net)
    # ser2net (telnet(rfc2217) accepter) in front of the simulator's pty, set to open it at
    # 19200 baud without parity: the host's RFC 2217 settings must make it 9600 baud 8 data bits
    # 1 stop bit (read back from the pty; a Linux pty drops the parity bit). With nodelay, as
    # docs/serial.md asks: under wine the host cannot ask for quick acknowledgements, and without
    # it ser2net holds the rest of each reply for 40 ms.
    command -v ser2net >/dev/null || { echo "SKIP: no ser2net (scripts/install-deps.sh installs it)"; exit 77; }
    "$xbpisim" --link "$work/scale" --load 1.25 --stay </dev/null >"$work/sim.out" 2>&1 &
    sim_pid=$!
    wait_until 100 test -L "$work/scale" || fail "the simulator made no link at $work/scale"
    tcp_port=$(free_port)
    cat >"$work/ser2net.yaml" <<YAML
connection: &line
  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,$tcp_port
  connector: serialdev,$work/scale,19200n81,local
  options:
    kickolduser: true
    chardelay: false
YAML
    ser2net -n -u -c "$work/ser2net.yaml" -P "$work/ser2net.pid" >"$work/ser2net.out" 2>&1 &
    ser2net_pid=$!
    wait_until 200 accepting "$tcp_port" || true
    device=rfc2217://127.0.0.1:$tcp_port
    expect "weigh over $device" "1.250 kg stable" weigh
    settings=" $(stty -F "$work/scale" -a | tr "\n" " ") "
    for want in "speed 9600 baud" " cs8 " " -cstopb " " -crtscts " " -ixon "; do
      grep -qF -- "$want" <<<"$settings" || fail "the pty is not set as the host asked ('$want'): $settings"
    done
    echo "ok: the line set to 9600 baud, 8 data bits, 1 stop bit, no flow control through RFC 2217"
    expect "tare" "tare 1.250 kg" tare
    expect "net weight after the tare" "0.000 kg" weigh
    expect "clear the tare" "no tare" clear-tare
    ;;
  installed)
    # Only what the installed tree has: its catalogs beside libkxhost.dll, its module in lib\xbpi.
    unset KX_CATALOG_PATH
    start_on_com_port
    root=$(cd "$(dirname "$scalectl")/.." && pwd)
    windows_path() { printf 'Z:%s' "${1//\//\\}"; }
    expect "version" "scalectl " --version
    expect "--help names the installed docs" "$(windows_path "$root/$docdir/scalectl.md")" --help
    expect "weigh with the installed module" "1.250 kg stable" weigh
    out=$(run --config "$(windows_path "$root/$docdir/examples/kxhost.ini")" --log-levels 0 weigh) ||
      fail "weigh on the example configuration: $out"
    [ "$out" = "1.250 kg stable" ] || fail "the example configuration: expected only a weight: $out"
    echo "ok: the example configuration, without a complaint"
    out=$(LANG=de_DE.UTF-8 run calibrate --mode 2 --weight 5 kg) || fail "calibrate in German: $out"
    grep -qF "Bitte externes Kalibriergewicht 5 kg auflegen" <<<"$out" || fail "no German prompt from nls\\de: $out"
    echo "ok: the German catalog from the installed nls folder"
    ;;
  *) fail "unknown case $case_name" ;;
esac
