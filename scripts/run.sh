#!/usr/bin/env bash
# Sets up the machine, builds the service and starts it in the foreground.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build/release -DCMAKE_CXX_COMPILER=g++
exec build/release/src/corvane-service/corvane "$@"
