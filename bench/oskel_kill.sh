#!/usr/bin/env bash
# Kills a process that commits numbered records 1,000 times (or $1 times) at
# random moments and checks after each kill that every commit it reported is
# in the file and nothing half-written is. Runs the kill test of the engine's
# test program; the build directory is $BUILD_DIR (default build/release).
#
#   bench/oskel_kill.sh [cycles] [seed]
set -euo pipefail

cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/release}
cycles=${1:-1000}
seed=${2:-$(date +%s)}

if [[ ! -x $build/tests/oskel/oskel-tests || ! -x $build/tests/oskel/oskel_kill_child ]]; then
  cmake --build "$build" --target oskel-tests oskel_kill_child
fi

echo "oskel_kill: $cycles kills, seed $seed"
OSKEL_KILL_CYCLES=$cycles OSKEL_KILL_SEED=$seed \
  "$build/tests/oskel/oskel-tests" --gtest_filter='KillTest.*' --gtest_brief=1
