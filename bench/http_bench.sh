#!/usr/bin/env bash
# HTTP road benchmark: the service (4 threads, in-memory store of 100,000
# braids) against nginx serving the same braid.get answer as a static file,
# measured in one run with the same wrk settings (4 threads, 64 keep-alive
# connections) and the same worker count.
#
#   bench/http_bench.sh [build-dir] [duration]
#
# Needs wrk and nginx (Debian: wrk, nginx-light); both are benchmark-only.
set -euo pipefail

BUILD=${1:-build/release}
DURATION=${2:-10s}
SERVER=$BUILD/bench/http_bench_server
WORK=$(mktemp -d)
trap 'kill ${SERVER_PID:-} ${NGINX_PID:-} 2>/dev/null || true; rm -rf "$WORK"' EXIT

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

# The service. Its stdin stays open on a fifo until the script ends.
mkfifo "$WORK/in"
"$SERVER" 100000 4 "$WORK/braid.json" <"$WORK/in" >"$WORK/server.out" &
SERVER_PID=$!
exec 3>"$WORK/in"
for _ in $(seq 600); do [[ -s "$WORK/server.out" ]] && break; sleep 0.1; done
read -r PORT BRAID_ID CHAIN_HASH GRAPH_HASH <"$WORK/server.out"

# nginx with 4 workers serving the same body.
mkdir -p "$WORK/www" "$WORK/nginx"
cp "$WORK/braid.json" "$WORK/www/braid.json"
NGINX_PORT=$((PORT + 1))
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 100000000;
  client_body_temp_path $WORK/nginx;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
  }
}
CONF
"$NGINX" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
NGINX_PID=$!
sleep 0.5

cat >"$WORK/get.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"jsonrpc":"2.0","method":"braid.get","params":{"id":"$BRAID_ID"},"id":1}'
LUA
cat >"$WORK/chain.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"jsonrpc":"2.0","method":"attribution.chain","params":{"hash":"$CHAIN_HASH","config":{"max_depth":100,"decay_factor":1}},"id":1}'
LUA
cat >"$WORK/graph.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"jsonrpc":"2.0","method":"provenance.export_graph_provo","params":{"entity":{"data_hash":"$GRAPH_HASH"},"depth":10},"id":1}'
LUA
cat >"$WORK/create.lua" <<'LUA'
local counter = 0
local thread_id = 0
local threads = {}
function setup(thread)
  thread:set("tid", #threads)
  table.insert(threads, thread)
end
function request()
  counter = counter + 1
  local body = string.format(
    '{"jsonrpc":"2.0","method":"braid.create","params":{"data_hash":"sha256:bench-%d-%d","mime_type":"text/plain","size":%d},"id":1}',
    tid, counter, counter)
  return wrk.format("POST", "/jsonrpc", {["Content-Type"] = "application/json"}, body)
end
LUA

run() {  # name, url, [script]
  local name=$1 url=$2 script=${3:-}
  local out
  if [[ -n "$script" ]]; then
    out=$(wrk -t4 -c64 -d"$DURATION" --latency -s "$script" "$url")
  else
    out=$(wrk -t4 -c64 -d"$DURATION" --latency "$url")
  fi
  local rps p50 p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-32s %12s req/s   p50 %-10s p99 %s\n' "$name" "$rps" "$p50" "$p99"
  echo "$rps" >"$WORK/$name.rps"
}

echo "wrk -t4 -c64 -d$DURATION; service and nginx with 4 threads/workers"
run nginx_static "http://127.0.0.1:$NGINX_PORT/braid.json"
run jsonrpc_braid_get "http://127.0.0.1:$PORT/jsonrpc" "$WORK/get.lua"
run rest_get_braid "http://127.0.0.1:$PORT/api/v1/braids/$BRAID_ID"
run jsonrpc_braid_create "http://127.0.0.1:$PORT/jsonrpc" "$WORK/create.lua"
# Engine work per request: the attribution chain of a 100-deep derivation
# chain, and the PROV-O export of a 1,000-node derivation graph.
run jsonrpc_attribution_chain_100 "http://127.0.0.1:$PORT/jsonrpc" "$WORK/chain.lua"
run jsonrpc_export_graph_provo_1k "http://127.0.0.1:$PORT/jsonrpc" "$WORK/graph.lua"
awk -v a="$(cat "$WORK/jsonrpc_braid_get.rps")" -v b="$(cat "$WORK/nginx_static.rps")" \
  'BEGIN { printf "braid.get / nginx static: %.2fx\n", a / b }'
