#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: the include layering
# check, bounded fuzz runs, and the tests under the address and
# undefined-behaviour sanitizers. Exits non-zero on the first failure.
#
# One build, sized to fit a small machine with a cold cache: build/ci is
# clang 16 with warnings as errors and both sanitizers, with line tables
# only. The libraries the tests spend their time in (the engine, core,
# stores, query, factory and compression) and the query, factory and
# compression tests are compiled at -O1; the service and integration
# libraries, the other test programs, the fuzz targets and the benchmarks at
# -O0, which compiles them in half the time or less (all of it at -O1 took
# twice as long to build on two cores, while the tests' time is mostly in
# the libraries kept at -O1). It holds the
# tests, the benchmarks (compiled as a check, never run here, so left
# uninstrumented) and the fuzz targets, so every library is compiled once;
# the libraries and fuzz targets carry libFuzzer's coverage instrumentation.
# Each library and test program precompiles its common headers, most
# libraries and test programs compile their sources in batches, and lld
# links when present, at a fixed address so each test process starts fast.
set -euo pipefail
cd "$(dirname "$0")/.."
# The run chooses the executable the process tests start: the sanitized one
# first, the optimised one after. One named by the caller's environment
# would silently replace the sanitized one.
unset CORVANE_TEST_BINARY
# Work left in the background (the optimised build, the fuzz runs) ends with
# the run, however it ends. The optimised build runs as a process group of its
# own, so its compiler processes end with it.
background=()
end_background() {
  for pid in "${background[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
}
trap end_background EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# Each phase's start and the time since the run began, for the run's log.
phase() { echo "== $* (at $(date +%T), ${SECONDS}s into the run)"; }
phase "setup"
bash scripts/setup.sh
# Paths under the checkout are hashed relative to it, and debug line tables
# would otherwise put the checkout's folder into every cache key: a fresh
# clone on the same machine reuses the compile cache.
export CCACHE_BASEDIR="$(pwd)"
export CCACHE_NOHASHDIR=1
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
build=build/ci

if [ -f scripts/check_layers.sh ]; then
  bash scripts/check_layers.sh
fi
python3 scripts/check_coroutines.py
# This script's own clean-up and choice of binary, in a scratch copy.
if [ -f scripts/check_test_script.sh ]; then
  bash scripts/check_test_script.sh
fi

# The optimised build users run (scripts/run.sh's) is made meanwhile, at a
# lower priority: the sanitized build's waits for its precompiled headers
# and links, the fuzzing and the tests, many of them waiting on sockets,
# leave the cores idle much of the time.
# Job control gives it a process group of its own (in this session, so its
# lower priority holds against the rest of the run).
mkdir -p build
set -m
nice -n 10 bash scripts/build_release.sh >build/release.log 2>&1 &
release_build=$!
set +m
background+=("$release_build")

phase "sanitized build (the optimised build in the background)"
config=(-DCMAKE_CXX_COMPILER=clang++-16 -DCORVANE_WERROR=ON -DCORVANE_FUZZ=ON -DCORVANE_PCH=ON
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1)
if command -v ld.lld >/dev/null; then
  config+=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
fi
# A source added since whose file-local helpers clash with a batch
# neighbour's stops the batched build: then every source is compiled on its
# own (and the clash should be listed in that CMakeLists.txt's UNITY_SKIP).
if ! bash scripts/build.sh "$build" "${config[@]}" -DCORVANE_UNITY=ON; then
  echo "build: the batched sources failed; building every source on its own" >&2
  bash scripts/build.sh "$build" "${config[@]}" -DCORVANE_UNITY=OFF
fi

phase "fuzzing"
# Each fuzz target runs in parallel for a bounded time from its seed corpus
# (and its dictionary, fuzz/<name without fuzz_>.dict, when there is one);
# any crash, leak or sanitizer report fails the run.
pids=()
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  cp fuzz/corpus/"${name#fuzz_}"/* "$corpus"/ 2>/dev/null || true
  dict=()
  [ -f "fuzz/${name#fuzz_}.dict" ] && dict=("-dict=fuzz/${name#fuzz_}.dict")
  "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 "${dict[@]}" "$corpus" \
    >"$build/$name.log" 2>&1 &
  pids+=("$!:$name")
  background+=("$!")
done
for entry in "${pids[@]}"; do
  pid=${entry%%:*}; name=${entry#*:}
  if wait "$pid"; then
    echo "fuzz: $name ran ${fuzz_seconds}s without findings"
  else
    tail -n 60 "$build/$name.log"
    echo "fuzz: $name found a failure"; exit 1
  fi
done

phase "tests (address and undefined-behaviour sanitizers)"
# Twice as many tests as cores: many wait on sockets and fdatasync. A test
# that hangs fails after ten minutes instead of holding the run.
# A fresh build tree has no record of how long each test takes, and ctest
# then starts them in the order they are declared, so a long test declared
# late holds a run on few cores at its end. Until the tree has times of its
# own, it starts from the times of an earlier run (scripts/ctest_costs.txt,
# longest first; a test missing there starts after the listed ones).
costs="$build/Testing/Temporary/CTestCostData.txt"
if [ ! -f "$costs" ] && [ -f scripts/ctest_costs.txt ]; then
  mkdir -p "$(dirname "$costs")"
  cp scripts/ctest_costs.txt "$costs"
fi
ctest --test-dir "$build" -j"$((jobs * 2))" --timeout 600 --output-on-failure | tee "$build/ctest.log"

# The tests that start the process, against the optimised build users run:
# the same tests again, each starting build/release's executable (built as
# scripts/run.sh builds it) instead of the sanitized one: a fault that only
# the optimised build shows fails the run. The stops under load first, on
# their own; then the others, in parallel as in the sanitized run.
phase "waiting for the optimised build"
if ! wait "$release_build"; then
  tail -n 60 build/release.log
  echo "build: the optimised build failed"; exit 1
fi
phase "the tests that start the process, against the optimised build users run"
export CORVANE_TEST_BINARY="$PWD/build/release/src/corvane-service/corvane"
# The suites of the test sources that start the executable, as a regular
# expression over the test names (Suite.Case, Instance/Suite.Case/Param).
suites_starting_it() {
  grep -l 'child_process.hpp' "$@" | xargs grep -hoE '^TEST(_F|_P)?\(\w+' | sed -E 's/.*\(//' | sort -u |
    paste -sd'|' - | sed -E 's/.*/(^|\/)(&)\\./'
}
# A selection that matches no test fails the run (a suite renamed or moved
# would otherwise leave the optimised build untested without a word).
stops='(^|/)(StopUnderTypedLoad|ShutdownUnderLoad)\.'
ctest --test-dir "$build" -R "$stops" --no-tests=error --timeout 600 --output-on-failure | tee "$build/release-tests.log"
ctest --test-dir "$build" -R "$(suites_starting_it tests/corvane-service/process/*_test.cpp tests/corvane-store-oskel/*_test.cpp)" \
  -E "$stops" --no-tests=error -j"$((jobs * 2))" --timeout 600 --output-on-failure | tee -a "$build/release-tests.log"

# Every test of the run, the process tests counted again for their second run.
passed() { sed -nE 's/.*tests passed, 0 tests failed out of ([0-9]+).*/\1/p' "$1" | awk '{ s += $1 } END { print s + 0 }'; }
echo "tests: $(( $(passed "$build/ctest.log") + $(passed "$build/release-tests.log") )) passed, 0 failed"
phase "done"
