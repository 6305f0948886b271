#!/usr/bin/env bash
# Builds the optimised service users run, build/release/src/corvane-service/corvane:
# Debian's default compiler (g++), a Release build without the tests and
# benchmarks. As in the test build, each library precompiles its common
# headers and most compile their sources in batches. scripts/run.sh starts
# it; scripts/test.sh runs the tests that start the process against it too.
set -euo pipefail
cd "$(dirname "$0")/.."
# Batches of 16: g++ at -O3 then builds it in about a tenth less time than
# with the test build's batches of 8 (fewer copies of the same templates).
config=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF
        -DCORVANE_PCH=ON -DCORVANE_UNITY_BATCH=16 "$@")
# A source added since whose file-local helpers clash with a batch
# neighbour's stops the batched build: then every source is compiled on its
# own (and the clash should be listed in that CMakeLists.txt's UNITY_SKIP).
if ! bash scripts/build.sh build/release "${config[@]}" -DCORVANE_UNITY=ON; then
  echo "build: the batched sources failed; building every source on its own" >&2
  bash scripts/build.sh build/release "${config[@]}" -DCORVANE_UNITY=OFF
fi
