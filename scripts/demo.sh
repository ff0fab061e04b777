#!/usr/bin/env bash
# Builds the project and runs `scalectl demo` on the built-in simulated scale.
# Further arguments go to scalectl instead, e.g. scripts/demo.sh --device /dev/ttyUSB0 weigh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
if [ $# -eq 0 ]; then set -- demo; fi
exec build/bin/scalectl "$@"
