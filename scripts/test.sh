#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: bounded fuzz runs, the
# g++ build's tests and the same tests under the address and undefined-behaviour
# sanitizers. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

bash scripts/build.sh build/release -DCMAKE_CXX_COMPILER=g++ -DCORVANE_WERROR=ON
bash scripts/build.sh build/asan -DCMAKE_CXX_COMPILER=g++ -DCORVANE_WERROR=ON \
  -DCORVANE_SANITIZE=ON -DCORVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
bash scripts/build.sh build/fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DCORVANE_WERROR=ON \
  -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF

# Each fuzz target runs in parallel for a bounded time from its seed corpus;
# any crash, leak or sanitizer report fails the run.
pids=()
for target in build/fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  cp fuzz/corpus/"${name#fuzz_}"/* "$corpus"/ 2>/dev/null || true
  "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" \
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

echo "== tests (g++, release)"
ctest --test-dir build/release -j"$jobs" --output-on-failure
echo "== tests (g++, address and undefined-behaviour sanitizers)"
ctest --test-dir build/asan -j"$jobs" --output-on-failure
