#!/usr/bin/env bash
# Builds (when needed) and runs every fuzz target for SECONDS each, starting from its seed corpus.
#
#   fuzz/run.sh SECONDS
#
# A target is a file fuzz/<group>/fuzz_<name>.cpp that builds the executable fuzz_<name>; its
# seeds are in fuzz/<group>/corpus/. Inputs are at most 255 bytes (a telegram's content) unless
# fuzz/<group>/max_len holds another limit. The seeds are copied to fuzz/corpus-work/<name>/ first, so
# the run never changes the repository's corpus; a finding is written there as well.
# The build directory is build-fuzz (the `fuzz` preset's) unless XBPI_FUZZ_BUILD names another.
# Exits non-zero when a target reports a finding or does not build.
set -euo pipefail

if [[ $# -ne 1 || ! $1 =~ ^[0-9]+$ ]]; then
    echo "usage: $0 SECONDS" >&2
    exit 2
fi
seconds=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${XBPI_FUZZ_BUILD:-$root/build-fuzz}
[[ $build = /* ]] || build=$root/$build
work=$root/fuzz/corpus-work

# clang and libFuzzer are only needed here, not for the quick start.
"$root/scripts/install-deps.sh" fuzz

sources=()
while IFS= read -r -d '' f; do sources+=("$f"); done \
    < <(find "$root/fuzz" -mindepth 2 -maxdepth 2 -name 'fuzz_*.cpp' -print0 | sort -z)
if [[ ${#sources[@]} -eq 0 ]]; then
    echo "no fuzz targets found" >&2
    exit 1
fi
if [[ ! -f $build/build.ninja ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++ -DXBPI_BUILD_FUZZ=ON -DXBPI_BUILD_TESTS=OFF \
        -DXBPI_BUILD_BENCH=OFF
fi

# A group may define no target yet (its CMakeLists waits for the code it fuzzes).
defined=$(ninja -C "$build" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
runnable=()
targets=()
for f in "${sources[@]}"; do
    target=$(basename "$f" .cpp)
    if grep -qx "$target" <<<"$defined"; then
        runnable+=("$f")
        targets+=("$target")
    else
        echo "== $target: not defined by the build, skipped"
    fi
done
[[ ${#targets[@]} -gt 0 ]] && cmake --build "$build" --target "${targets[@]}"

status=0
for f in "${runnable[@]}"; do
    target=$(basename "$f" .cpp)
    corpus=$(dirname "$f")/corpus
    scratch=$work/${target#fuzz_}
    rm -rf "$scratch"
    mkdir -p "$scratch"
    [[ -d $corpus ]] && cp -R "$corpus/." "$scratch/"
    echo "== $target: ${seconds}s from $(find "$scratch" -type f | wc -l) seeds"
    # -max_len: a telegram's content is at most 255 bytes; longer inputs only repeat themselves.
    max_len=255
    [[ -f $(dirname "$f")/max_len ]] && max_len=$(<"$(dirname "$f")/max_len")
    if ! "$build/bin/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$scratch-" "$scratch"; then
        echo "== $target: FINDING (artifacts: $scratch-*)" >&2
        status=1
    fi
done
exit $status
