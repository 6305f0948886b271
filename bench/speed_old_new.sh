#!/usr/bin/env bash
# speed_old_new.sh OLD_BUILD NEW_BUILD OUT_DIR [ROUNDS=8]
#
# One alternating series of two builds of the tree (release build
# directories, each with bench/http_bench_server, bench/oskel_store_bench and
# the corvane executable that oskel_store_bench starts): bench/http_bench.sh
# then bench/oskel_store_bench for one build, then the same for the other;
# the old build first in odd rounds and the new one first in even rounds, so
# that a machine whose load drifts weighs on both alike.
#
# Each program's output goes to OUT_DIR/roundK-old.txt and roundK-new.txt,
# headed by the time and the load average; OUT_DIR/series.log says when each
# part started. OUT_DIR/summary.md gives, per case, the median of the
# rounds' new / old ratios, the ratio of the medians, the rounds' range and
# in how many rounds the new build did better.
#
# HTTP_DURATION (default 10s) is wrk's time per case; BRAIDS (200000) and
# PHASE_SECONDS (5) are oskel_store_bench's braids and seconds per phase;
# STORE_DIR (the system's temporary directory) is where it writes its files:
# give one on a real disk, a tmpfs makes fdatasync free. The HTTP bench needs
# wrk and nginx (Debian: wrk, nginx-light).
set -uo pipefail

if [[ $# -lt 3 ]]; then
  echo "usage: $0 OLD_BUILD NEW_BUILD OUT_DIR [ROUNDS]" >&2
  exit 2
fi
old=$(realpath "$1")
new=$(realpath "$2")
out=$3
rounds=${4:-8}
here=$(cd "$(dirname "$0")" && pwd)
duration=${HTTP_DURATION:-10s}
braids=${BRAIDS:-200000}
phase_seconds=${PHASE_SECONDS:-5}
store_dir=${STORE_DIR:-${TMPDIR:-/tmp}}
mkdir -p "$out"
for build in "$old" "$new"; do
  for program in bench/http_bench_server bench/oskel_store_bench; do
    [[ -x $build/$program ]] || { echo "$build/$program is not built" >&2; exit 2; }
  done
done

log="$out/series.log"
stamp() { echo "$(date +%T) load $(cut -d' ' -f1-3 /proc/loadavg)"; }
{
  echo "# old: $old"
  echo "# new: $new"
  echo "# rounds: $rounds; wrk $duration per case; oskel_store_bench $braids braids, $phase_seconds s per phase, in $store_dir"
} >"$log"

# side NAME BUILD ROUND
side() {
  local name=$1 build=$2 round=$3
  local file="$out/round$round-$name.txt"
  echo "round $round $name start $(stamp)" >>"$log"
  {
    echo "## round $round $name: $(stamp)"
    echo "# http_bench.sh $(stamp)"
    # wrk or nginx can fail to start on a busy machine: one more try.
    bash "$here/http_bench.sh" "$build" "$duration" 2>&1 ||
      { echo "# http_bench.sh failed; again $(stamp)"; bash "$here/http_bench.sh" "$build" "$duration" 2>&1; }
    echo "# oskel_store_bench $(stamp)"
    "$build/bench/oskel_store_bench" "$braids" "$phase_seconds" "$store_dir" 2>&1
    echo "# end $(stamp)"
  } >"$file"
}

for ((round = 1; round <= rounds; round++)); do
  if ((round % 2 == 1)); then
    side old "$old" "$round"
    side new "$new" "$round"
  else
    side new "$new" "$round"
    side old "$old" "$round"
  fi
done
echo "done $(stamp)" >>"$log"

python3 - "$out" "$rounds" >"$out/summary.md" <<'PY'
import re, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])

# (case, better is "higher" or "lower", pattern whose first group is the figure)
cases = [
    ("HTTP nginx_static req/s", "higher", r"^nginx_static\s+([\d.]+) req/s"),
    ("HTTP jsonrpc_braid_get req/s", "higher", r"^jsonrpc_braid_get\s+([\d.]+) req/s"),
    ("HTTP rest_get_braid req/s", "higher", r"^rest_get_braid\s+([\d.]+) req/s"),
    ("HTTP jsonrpc_braid_create req/s", "higher", r"^jsonrpc_braid_create\s+([\d.]+) req/s"),
    ("HTTP jsonrpc_attribution_chain_100 req/s", "higher", r"^jsonrpc_attribution_chain_100\s+([\d.]+) req/s"),
    ("HTTP jsonrpc_export_graph_provo_1k req/s", "higher", r"^jsonrpc_export_graph_provo_1k\s+([\d.]+) req/s"),
    ("raw 4 KiB pwrite+fdatasync /s (the disk)", "higher", r"^raw 4 KiB pwrite\+fdatasync:\s+([\d.]+) /s"),
    ("braid.create, 1 client, persistent store /s", "higher", r"^braid\.create, 1 client:\s+([\d.]+) /s"),
    ("braid.create, 32 clients, persistent store /s", "higher", r"^braid\.create, 32 clients:\s+([\d.]+) /s"),
    ("braid.create, 32 clients, memory store /s", "higher", r"^braid\.create, 32 clients:.*memory store: ([\d.]+) /s"),
    ("rows made for the bulk load, s", "lower", r"rows made in ([\d.]+) s"),
    ("bulk load, s", "lower", r"^bulk load of \d+ braids:\s+([\d.]+) s"),
    ("get on the store itself, persistent store /s", "higher", r"^get on the store itself.*oskel ([\d.]+) /s"),
    ("get on the store itself, memory store /s", "higher", r"^get on the store itself.*memory ([\d.]+) /s"),
    ("memory store filled over JSON-RPC, s", "lower", r"^memory store filled over JSON-RPC in ([\d.]+) s"),
    ("braid.get over HTTP, persistent store /s", "higher", r"^braid\.get over HTTP.*oskel ([\d.]+) /s"),
    ("braid.get over HTTP, memory store /s", "higher", r"^braid\.get over HTTP.*memory ([\d.]+) /s"),
]

def figures(path):
    found = {}
    try:
        text = open(path).read()
    except OSError:
        return found
    for name, _, pattern in cases:
        m = re.search(pattern, text, re.M)
        if m:
            found[name] = float(m.group(1))
    return found

runs = {side: [figures(f"{out}/round{r}-{side}.txt") for r in range(1, rounds + 1)] for side in ("old", "new")}
print("new / old per case over %d rounds, old and new alternating (old first in odd rounds)." % rounds)
print()
print("| case | median of the rounds' new / old | new / old of the medians | rounds' range | rounds in which new did better | better is |")
print("|---|--:|--:|---|--:|---|")
for name, better, _ in cases:
    pairs = [(o[name], n[name]) for o, n in zip(runs["old"], runs["new"]) if name in o and name in n and o[name] > 0]
    if not pairs:
        print(f"| {name} | — | — | — | no figures | {better} |")
        continue
    ratios = [n / o for o, n in pairs]
    wins = sum(1 for o, n in pairs if (n > o if better == "higher" else n < o))
    of_medians = statistics.median(n for _, n in pairs) / statistics.median(o for o, _ in pairs)
    print(f"| {name} | {statistics.median(ratios):.2f} | {of_medians:.2f} | {min(ratios):.2f}–{max(ratios):.2f} "
          f"| {wins} of {len(pairs)} | {better} |")
PY
cat "$out/summary.md"
