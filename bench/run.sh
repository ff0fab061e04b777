#!/usr/bin/env bash
# Builds the benchmarks (preset "default", build/) and runs every one of them in turn.
#   bench/run.sh            full runs: the figures of docs/performance.md (several minutes)
#   bench/run.sh --quick    a few seconds each, only to see that every benchmark works; the
#                           figures of a quick run say nothing about the goals
# Extra arguments after the mode go to every benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi

cmake --preset default >/dev/null
# Every program target named bench_* that this tree defines (a benchmark whose pieces are not
# built yet defines no target).
targets=$(cmake --build --preset default --target help | sed -n 's/^\(bench_[A-Za-z0-9_]*\):.*/\1/p' | sort -u)
if [ -z "$targets" ]; then
  echo "bench/run.sh: no benchmark targets" >&2
  exit 1
fi
# shellcheck disable=SC2086
cmake --build --preset default --target $targets

status=0
for t in $targets; do
  echo
  echo "== $t =="
  args=("$@")
  if [ "$t" = bench_codec ]; then
    [ $quick = 1 ] && args+=(--benchmark_min_time=0.01)
  elif [ $quick = 1 ]; then
    args+=(--quick)
  fi
  # A benchmark stops by itself; the limit only keeps a broken one from holding CI.
  limit=3600
  [ $quick = 1 ] && limit=300
  if ! timeout --kill-after=10 "$limit" "build/bin/$t" "${args[@]}"; then
    echo "bench/run.sh: $t failed" >&2
    status=1
  fi
done
exit $status
