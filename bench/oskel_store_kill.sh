#!/usr/bin/env bash
# Starts `corvane server -s oskel`, creates braids over JSON-RPC against it,
# kills it with SIGKILL at a random moment, starts it again on the same file
# and checks that every braid whose creation was answered is there: 1,000
# times (or $1 times). The build directory is $BUILD_DIR (default
# build/release).
#
#   bench/oskel_store_kill.sh [cycles] [seed]
set -euo pipefail

cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/release}
cycles=${1:-1000}
seed=${2:-$(date +%s)}

cmake --build "$build" --target corvane-store-oskel-tests corvane

echo "oskel_store_kill: $cycles kills, seed $seed"
OSKEL_STORE_KILL_CYCLES=$cycles OSKEL_STORE_KILL_SEED=$seed \
  "$build/tests/corvane-store-oskel/corvane-store-oskel-tests" \
  --gtest_filter='OskelServer.NoAnsweredCreateIsLostWhenTheServerIsKilled' --gtest_brief=1
