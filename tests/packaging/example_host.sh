#!/bin/bash
# example_host.sh BUILD_DIR PREFIX [CXX_FLAGS]: installs the build into a fresh PREFIX, builds the
# host guide's example host from the installed copy against the installed package alone, and runs
# it against the installed simulator on a pseudo-terminal: a weight, a tare, the serial number.
set -u
build=$1 prefix=$2 flags=${3:-}
work=$prefix-work
sim_pid=""
cleanup() {
    [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$prefix" "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}

rm -rf "$prefix" "$work"
cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
examples=$(find "$prefix/share/doc" -type d -path '*/examples/host' | head -n 1)
[[ -f $examples/weigh_host.cpp && -f $examples/CMakeLists.txt ]] || fail "the example host is not installed"
guide=$(dirname "$(dirname "$examples")")/host-guide.md
[[ -f $guide ]] || fail "the host guide is not installed beside it"
# The guide shows the example as it is.
diff <(awk '/^```cpp$/{on=1; next} /^```$/{on=0} on' "$guide") "$examples/weigh_host.cpp" >/dev/null ||
    fail "the program in host-guide.md is not examples/host/weigh_host.cpp"
diff <(awk '/^```cmake$/{on=1; next} /^```$/{on=0} on' "$guide") "$examples/CMakeLists.txt" >/dev/null ||
    fail "the CMakeLists.txt in host-guide.md is not the example's"

# Only the installed tree: the package, its headers, its library and its module.
cp -r "$examples" "$work"
cmake -S "$work" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
# The module the example loads by default is the installed one, named by the package.
grep -q "$prefix/lib/xbpi/libxbpi.so" "$work/build/build.ninja" || fail "the example does not take the installed module"

# The simulated scale, its standard input held open by this script: its first line names the pty.
coproc SIM { exec "$prefix/bin/xbpisim" --no-pace --load 1.25 --serial 4711 2>/dev/null; }
sim_pid=$SIM_PID
read -r -t 10 first <&"${SIM[0]}" || fail "no line from xbpisim"
device=${first#device: }
[[ $device == /dev/* ]] || fail "xbpisim said '$first'"

out=$(ASAN_OPTIONS=detect_leaks=0 timeout 60 "$work/build/weigh_host" "$device" 2>&1)
rc=$?
[[ $rc == 0 ]] || fail "weigh_host ended with $rc: $out"
expected=$'weight 1.250 kg stable\ntare 1.250 kg (tare)\nserial 4711'
[[ $out == "$expected" ]] || fail "weigh_host printed:
$out
instead of:
$expected"

# A device that is not there: one line that says so, exit 1, and the module closed after the driver.
out=$(ASAN_OPTIONS=detect_leaks=0 timeout 60 "$work/build/weigh_host" /nonexistent/ttyUSB9 2>&1)
rc=$?
[[ $rc == 1 && $out == "weigh_host: "*"/nonexistent/ttyUSB9"* ]] || fail "on a missing device: $rc $out"
echo "the example host builds against the installed package and weighs"
