#!/usr/bin/env bash
# Sets up the machine, builds the service and starts `corvane server` in the
# foreground: HTTP (REST + JSON-RPC) on 127.0.0.1:8080, the typed RPC
# listener on 127.0.0.1:8091 and the newline-delimited JSON-RPC listener on
# 127.0.0.1:9850, braids kept durably in the embedded database file
# `data/corvane.oskel` (nothing to install; `CORVANE_DATA_DIR` names another
# directory). Ctrl-C stops it. Extra arguments go to `corvane server` (for
# example `--log-level debug`); `CORVANE_HTTP_ADDRESS`, `CORVANE_RPC_ADDRESS`
# and `CORVANE_PORT` override the addresses.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build_release.sh
data_dir=${CORVANE_DATA_DIR:-data}
exec build/release/src/corvane-service/corvane server \
  --storage oskel --storage-path "$data_dir/corvane.oskel" \
  --http-address "${CORVANE_HTTP_ADDRESS:-127.0.0.1:8080}" \
  --rpc-address "${CORVANE_RPC_ADDRESS:-127.0.0.1:8091}" \
  --port "${CORVANE_PORT:-127.0.0.1:9850}" \
  "$@"
