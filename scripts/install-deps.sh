#!/usr/bin/env bash
# Installs the Debian packages a build mode needs, when some are missing.
#
#   scripts/install-deps.sh [MODE...]
#
# The default mode (the build, the plain and sanitizer test suites, the benchmarks, the man pages)
# is always included; further modes add their own packages, e.g. `scripts/install-deps.sh fuzz`.
# Run as root (CI, containers); as another user it only says what is missing.
#
# A mode is one list below, named packages_<mode>; adding a mode is adding a list.
set -euo pipefail

# Compiler and build tools, gencat (libc-dev-bin) for the message catalogs, libudev for
# `scalectl ports`, the libraries the tools, tests and benchmarks use, and
# ser2net, the device server the network line tests and benchmark start on loopback.
packages_default=(build-essential cmake ninja-build g++ pkg-config libc-dev-bin
                  libudev-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
                  nlohmann-json3-dev ser2net
                  # the gateway (scaled): its MQTT and HTTP libraries and libsystemd (sd_notify),
                  # and the broker, browser, certificate tool and Prometheus (with promtool) its
                  # tests and demo run
                  libmosquitto-dev libcpp-httplib-dev libsystemd-dev mosquitto mosquitto-clients chromium
                  openssl prometheus
                  # the records store (SQLite, libcrypto's SHA-256 and Ed25519), and the tools its
                  # tests and an auditor check a store with
                  libsqlite3-dev libssl-dev sqlite3 python3
                  # the Python bridge that bench_gateway measures the gateway against
                  python3-serial python3-paho-mqtt)
# libFuzzer comes with clang's runtime libraries.
packages_fuzz=(clang libclang-rt-dev)
# The Windows cross build and its tests: mingw-w64 with its posix thread model (std::thread),
# GoogleTest's sources to build for Windows, wine to run the tests (about 770 MB without the
# recommended packages, which this mode leaves out).
packages_windows=(g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix googletest wine wine64)

modes=(default "$@")
packages=()
install_options=()
for mode in "${modes[@]}"; do
  [ "$mode" = windows ] && install_options=(--no-install-recommends)
  list="packages_${mode//[^A-Za-z0-9_]/_}[@]"
  if ! declare -p "packages_${mode//[^A-Za-z0-9_]/_}" >/dev/null 2>&1; then
    known=$(compgen -v packages_ | sed 's/^packages_//' | tr '\n' ' ')
    echo "install-deps.sh: unknown mode '$mode' (modes: ${known% })" >&2
    exit 2
  fi
  packages+=("${!list}")
done

# scaled-opcua runs on Node (18 or 20) with npm; Debian's only where the machine has no node. Its
# node modules come from its lockfile at build time (tools/scaled-opcua/install-modules.sh).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install -y ${install_options[*]} ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Other installs may hold the package lock for a while (a shared machine, a CI image warming up).
apt=(apt-get -o DPkg::Lock::Timeout=600)
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq "${install_options[@]}" "${missing[@]}"
