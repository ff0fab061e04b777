#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when some are missing.
# Run as root (CI, containers); as another user it only says what is missing.
set -euo pipefail

packages=(build-essential cmake ninja-build g++ clang libclang-rt-dev gettext-base libc-bin
          libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}"
