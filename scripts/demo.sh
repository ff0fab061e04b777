#!/usr/bin/env bash
# Builds the project and runs `scalectl demo` on the built-in simulated scale.
# Further arguments go to scalectl instead, e.g. scripts/demo.sh --device /dev/ttyUSB0 weigh
#
#   scripts/demo.sh gateway    a local broker, two simulated scales, the gateway (scaled) and,
#                              where node is installed, its OPC UA server (scaled-opcua):
#                              prints the page's address, the OPC UA endpoint and a few messages
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
if [ $# -eq 0 ]; then set -- demo; fi
if [ "$1" != gateway ]; then exec build/bin/scalectl "$@"; fi

# A loopback port nobody answers on.
free_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
  echo "demo: no free port found" >&2
  exit 1
}
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "demo: nothing listens on port $1" >&2
  exit 1
}

dir=$(mktemp -d /tmp/scaled-demo-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

mqtt=$(free_port)
http=$(free_port)
opcua=$(free_port)
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root"  # as root, mosquitto would drop to a user that cannot read $dir
cat > "$dir/mosquitto.conf" <<CONF
$user_line
listener $mqtt 127.0.0.1
allow_anonymous true
persistence false
set_tcp_nodelay true
CONF
mosquitto -c "$dir/mosquitto.conf" > "$dir/mosquitto.log" 2>&1 & pids+=($!)
wait_port "$mqtt"

build/bin/xbpisim --link "$dir/scale1" --load 1.250 --stay < /dev/null > "$dir/scale1.log" 2>&1 & pids+=($!)
build/bin/xbpisim --link "$dir/scale2" --load 0.480 --noise 0.002 --unit kg --stay < /dev/null > "$dir/scale2.log" 2>&1 & pids+=($!)
for s in scale1 scale2; do
  for _ in $(seq 200); do [ -e "$dir/$s" ] && break; sleep 0.05; done
done

cat > "$dir/scaled.ini" <<CONF
[GATEWAY/MQTT]
url = mqtt://127.0.0.1:$mqtt
id = demo
prefix = scales
[GATEWAY/HTTP]
listen = 127.0.0.1:$http
[GATEWAY/OPCUA]
listen = 127.0.0.1:$opcua
manufacturer = Demo Weighing
[SCALE/filler1]
device = $dir/scale1
max = 30 kg
interval = 0.001
[SCALE/filler2]
device = $dir/scale2
CONF
build/bin/scaled --config "$dir/scaled.ini" --log "$dir/scaled.log" & pids+=($!)
wait_port "$http"
if [ -x build/bin/scaled-opcua ]; then
  build/bin/scaled-opcua --config "$dir/scaled.ini" --log "$dir/scaled-opcua.log" > "$dir/scaled-opcua.out" 2>&1 & pids+=($!)
  wait_port "$opcua"
fi

echo "The gateway runs with two simulated scales (filler1, filler2)."
echo "  page:    http://127.0.0.1:$http/"
echo "  API:     curl http://127.0.0.1:$http/api/scales"
echo "  MQTT:    mosquitto_sub -p $mqtt -t 'scales/demo/#' -v"
echo "  tare:    mosquitto_pub -p $mqtt -t scales/demo/filler1/cmd -m '{\"op\":\"tare\",\"id\":1}'"
if [ -x build/bin/scaled-opcua ]; then
  echo "  OPC UA:  opc.tcp://127.0.0.1:$opcua (policy None, anonymous; the scales under Objects/DeviceSet, docs/opcua.md)"
else
  echo "  OPC UA:  not started (scaled-opcua needs node and npm: scripts/install-deps.sh)"
fi
echo
echo "A few messages (states are retained, weights come as they change):"
mosquitto_sub -p "$mqtt" -t 'scales/demo/#' -v -C 8 -W 10 || true
echo
echo "A tare of filler1 and its reply:"
mosquitto_sub -p "$mqtt" -t scales/demo/filler1/reply -v -C 1 -W 20 & sub=$!
sleep 0.3
mosquitto_pub -p "$mqtt" -t scales/demo/filler1/cmd -m '{"op":"tare","id":"demo-1"}'
wait "$sub" || true

if [ -t 0 ]; then
  echo
  echo "Open http://127.0.0.1:$http/ in a browser; press Enter (or Ctrl-C) to stop."
  read -r _ || true
fi
