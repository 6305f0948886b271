#!/usr/bin/env bash
# Builds the optimised service users run, build/release/src/corvane-service/corvane:
# Debian's default compiler (g++), a Release build without the tests and
# benchmarks. scripts/run.sh starts it; scripts/test.sh runs the tests that
# start the process against it too.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build/release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
  -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF "$@"
