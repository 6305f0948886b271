#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: the include layering
# check, bounded fuzz runs, and the g++ build's tests under the address and
# undefined-behaviour sanitizers. Exits non-zero on the first failure.
#
# Two builds, sized to fit a small machine:
#   build/test  g++, warnings as errors, both sanitizers, line tables only;
#               the tests and the benchmarks (compiled, never run here).
#   build/fuzz  clang 16 with libFuzzer: only the fuzz targets and the
#               libraries they link.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
# Debug line tables would otherwise put the checkout's folder into every
# cache key, so another clone could never reuse an object.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

if [ -f scripts/check_layers.sh ]; then
  bash scripts/check_layers.sh
fi

bash scripts/build.sh build/test -DCMAKE_CXX_COMPILER=g++ -DCORVANE_WERROR=ON \
  -DCORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1
bash scripts/build.sh build/fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DCORVANE_WERROR=ON \
  -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1"

# Each fuzz target runs in parallel for a bounded time from its seed corpus
# (and its dictionary, fuzz/<name without fuzz_>.dict, when there is one);
# any crash, leak or sanitizer report fails the run.
pids=()
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  cp fuzz/corpus/"${name#fuzz_}"/* "$corpus"/ 2>/dev/null || true
  dict=()
  [ -f "fuzz/${name#fuzz_}.dict" ] && dict=("-dict=fuzz/${name#fuzz_}.dict")
  "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 "${dict[@]}" "$corpus" \
    >"build/fuzz/$name.log" 2>&1 &
  pids+=("$!:$name")
done
for entry in "${pids[@]}"; do
  pid=${entry%%:*}; name=${entry#*:}
  if wait "$pid"; then
    echo "fuzz: $name ran ${fuzz_seconds}s without findings"
  else
    tail -n 60 "build/fuzz/$name.log"
    echo "fuzz: $name found a failure"; exit 1
  fi
done

echo "== tests (g++, address and undefined-behaviour sanitizers)"
ctest --test-dir build/test -j"$jobs" --output-on-failure
