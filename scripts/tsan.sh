#!/usr/bin/env bash
# Builds the engine, store, integration and service tests under
# ThreadSanitizer in a tree of their own (build/tsan: clang 16,
# -fsanitize=thread, without the address sanitizer or the fuzzer's
# instrumentation) and runs them. Exits non-zero when a build fails, a test
# fails, or ThreadSanitizer reports anything.
#
# Slow (the service tests run several server threads each): run it by hand
# after changing code that runs on more than one thread.
#
# Usage: scripts/tsan.sh [jobs] [gtest filter]
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$(pwd)"
export CCACHE_NOHASHDIR=1
jobs=${1:-3}
filter=${2:-*}
build=build/tsan
programs=(oskel-tests corvane-store-tests corvane-store-oskel-tests corvane-integration-tests corvane-service-tests)

# ThreadSanitizer does not model a lone acquire fence, which is how Asio's
# reference counts (executors held by several threads, for one) pair their
# release with the deleting thread: every such object freed on another
# thread than its last user would be reported. Without std::atomic Asio
# counts with acquire-release operations, which it understands.
tsan_flags="-fsanitize=thread -DBOOST_ASIO_DISABLE_STD_ATOMIC"
config=(-G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCORVANE_WERROR=ON -DCORVANE_SANITIZE=OFF -DCORVANE_FUZZ=OFF
        -DCORVANE_BENCH=OFF -DCORVANE_PCH=ON -DCORVANE_UNITY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -fno-omit-frame-pointer"
        "-DCMAKE_CXX_FLAGS=$tsan_flags" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread)
if command -v ld.lld >/dev/null; then
  config[-1]="-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -fuse-ld=lld"
fi
cmake -S . -B "$build" "${config[@]}" >/dev/null
# The service tests start the service's executable, which is built with them.
cmake --build "$build" -j"$jobs" --target "${programs[@]}" corvane

# Every report goes to a log of its own; the run fails when any is written,
# whether or not the test that caused it passed.
reports="$build/reports"
rm -rf "$reports"
mkdir -p "$reports"
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
export TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 history_size=4 log_path=$PWD/$reports/tsan${symbolizer:+ external_symbolizer_path=$symbolizer}"
status=0
for program in "${programs[@]}"; do
  echo "== $program"
  if ! "$build/tests/${program%-tests}/$program" --gtest_filter="$filter" --gtest_brief=1 \
      >"$build/$program.log" 2>&1; then
    echo "$program: tests failed (see $build/$program.log)" >&2
    status=1
  fi
  tail -n 3 "$build/$program.log"
done

shopt -s nullglob
logs=("$reports"/tsan.*)
if [ ${#logs[@]} -gt 0 ]; then
  echo "ThreadSanitizer reported in ${#logs[@]} process(es):" >&2
  grep -h "^WARNING: ThreadSanitizer\|^ERROR: ThreadSanitizer\|^SUMMARY: ThreadSanitizer" "${logs[@]}" \
    | sort | uniq -c | sort -rn >&2
  echo "full reports: $reports/" >&2
  status=1
fi
exit "$status"
