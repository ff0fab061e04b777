#!/usr/bin/env bash
# Many scales on shared lines through the gateway: how often a healthy scale flaps between
# `online` and `no-weight`, and how long scaled takes to stop on SIGTERM.
#
#   bench/sharing/many_scales.sh [--build DIR] [--lines L] [--per-line N] [--seconds S]
#
# L simulated lines (xbpisim, paced at 9600 8O1), N scales on each (scale numbers 1..N, every one
# answering), a mosquitto of its own on a free loopback port, scaled with one [SCALE/…] block per
# scale. Once every scale is online it counts, for S seconds, the scales' `status` messages that are
# not `online` (a healthy scale should have none), then sends SIGTERM and measures the time to
# the end of the process (polled every 10 ms). Prints a table: figure, measured, ceiling, ratio.
# Defaults: 1 line of 47 and 22 lines of 47 (1,034 scales), 10 s each.
set -u

BUILD=build
LINES_LIST="1 22"
PER_LINE=47
SECONDS_WATCH=10
while [ $# -gt 0 ]; do
    case "$1" in
        --build) BUILD=$2; shift 2 ;;
        --lines) LINES_LIST=$2; shift 2 ;;
        --per-line) PER_LINE=$2; shift 2 ;;
        --seconds) SECONDS_WATCH=$2; shift 2 ;;
        --quick) LINES_LIST="1"; PER_LINE=8; SECONDS_WATCH=2; shift ;;
        *) echo "usage: $0 [--build DIR] [--lines 'L1 L2'] [--per-line N] [--seconds S] [--quick]" >&2; exit 2 ;;
    esac
done
SIM=$BUILD/bin/xbpisim
SCALED=$BUILD/bin/scaled
for p in "$SIM" "$SCALED"; do [ -x "$p" ] || { echo "$p not built" >&2; exit 2; }; done
command -v mosquitto >/dev/null || { echo "mosquitto is not installed" >&2; exit 2; }
command -v mosquitto_sub >/dev/null || { echo "mosquitto_sub is not installed (mosquitto-clients)" >&2; exit 2; }

WORK=$(mktemp -d /tmp/many-scales-XXXXXX)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now_ms() { date +%s%3N; }

ROWS=()
run_case() {
    local lines=$1 n=$2 total=$(( $1 * $2 ))
    local dir=$WORK/$lines-lines
    mkdir -p "$dir"
    local port; port=$(free_port)
    printf 'listener %s 127.0.0.1\nallow_anonymous true\nmax_queued_messages 100000\n' "$port" > "$dir/mosquitto.conf"
    mosquitto -c "$dir/mosquitto.conf" > "$dir/mosquitto.log" 2>&1 &
    local broker=$!
    PIDS+=("$broker")
    local addresses; addresses=$(seq -s, 1 "$n")
    local sims=()
    {
        printf '[GATEWAY/MQTT]\nurl = mqtt://127.0.0.1:%s\nid = bench\n' "$port"
    } > "$dir/scaled.ini"
    for l in $(seq 1 "$lines"); do
        "$SIM" --stay --address "$addresses" > "$dir/sim$l.out" 2>&1 < /dev/null &
        sims+=($!)
        PIDS+=($!)
    done
    for l in $(seq 1 "$lines"); do
        local dev=""
        for _ in $(seq 1 200); do
            dev=$(sed -n 's/^device: //p' "$dir/sim$l.out" | head -1)
            [ -n "$dev" ] && break
            sleep 0.05
        done
        [ -n "$dev" ] || { echo "xbpisim $l gave no device" >&2; return 1; }
        for a in $(seq 1 "$n"); do
            printf '[SCALE/l%d-s%d]\ndevice = %s\nnumber = %d\n' "$l" "$a" "$dev" "$a" >> "$dir/scaled.ini"
        done
    done
    for _ in $(seq 1 100); do mosquitto_sub -h 127.0.0.1 -p "$port" -t x -W 1 -C 1 >/dev/null 2>&1; [ $? -ne 5 ] && break; sleep 0.05; done
    mosquitto_sub -h 127.0.0.1 -p "$port" -v -t 'scales/bench/+/status' > "$dir/status.log" 2>/dev/null &
    local sub=$!
    PIDS+=("$sub")
    mosquitto_sub -h 127.0.0.1 -p "$port" -v -t 'scales/bench/+/state' > "$dir/state.log" 2>/dev/null &
    local stateSub=$!
    PIDS+=("$stateSub")
    "$SCALED" --config "$dir/scaled.ini" > "$dir/scaled.out" 2>&1 &
    local gw=$!
    PIDS+=("$gw")
    # All online: every scale's last status is online.
    local online=0
    for _ in $(seq 1 1200); do
        online=$(awk '{last[$1]=$2} END {n=0; for (t in last) if (last[t]=="online") n++; print n}' "$dir/status.log")
        [ "$online" -ge "$total" ] && break
        sleep 0.1
    done
    if [ "$online" -lt "$total" ]; then
        echo "only $online of $total scales came online" >&2
    fi
    local mark; mark=$(wc -l < "$dir/status.log")
    local stateMark; stateMark=$(wc -l < "$dir/state.log")
    sleep "$SECONDS_WATCH"
    local flaps; flaps=$(tail -n +"$((mark + 1))" "$dir/status.log" | awk '$2 != "online"' | wc -l)
    # What the scales that left online said (the reason codes of their state).
    local reasons; reasons=$(tail -n +"$((stateMark + 1))" "$dir/state.log" | grep -v '"status":"online"' |
        sed -n 's/.*"code":"\([^"]*\)".*/\1/p' | sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')
    local start; start=$(now_ms)
    kill -TERM "$gw"
    while kill -0 "$gw" 2>/dev/null; do
        sleep 0.01
        [ $(( $(now_ms) - start )) -gt 120000 ] && break
    done
    local stop=$(( $(now_ms) - start ))
    wait "$gw" 2>/dev/null
    local rc=$?
    local offline; offline=$(awk '{last[$1]=$2} END {n=0; for (t in last) if (last[t]=="offline") n++; print n}' "$dir/status.log")
    kill "$sub" "$stateSub" "$broker" "${sims[@]}" 2>/dev/null
    ROWS+=("| $total scales on $lines line(s): status messages other than online in ${SECONDS_WATCH} s${reasons:+ ($reasons)} | $flaps | 0 | |")
    ROWS+=("| $total scales on $lines line(s): SIGTERM to the end (exit $rc, $offline offline) | $(awk -v s="$stop" 'BEGIN{printf "%.2f s", s/1000}') | 5 s | $(awk -v s="$stop" 'BEGIN{printf "%.0f%%", s/50}') |")
}

for lines in $LINES_LIST; do run_case "$lines" "$PER_LINE"; done
echo
echo "| figure | measured | ceiling | ratio |"
echo "|---|---|---|---|"
for r in "${ROWS[@]}"; do echo "$r"; done
