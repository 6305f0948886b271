#!/usr/bin/env bash
# build.sh <dir> [cmake options...]: configures and builds one build tree with all cores.
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths under the checkout are hashed relative to it, so another clone on the
# same machine reuses the compile cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
dir=$1; shift
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
