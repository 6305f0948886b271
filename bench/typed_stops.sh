#!/usr/bin/env bash
# typed_stops.sh TESTS CORVANE OUT [ROUNDS]
#
# Stops the executable CORVANE ROUNDS times (10 by default) under each load
# of the stop table (typed RPC clients looping probes, probes and creates,
# sending 8 MiB frames that wait for the budget, or holding half a frame;
# the in-memory and the persistent store), one SIGINT each, by running the
# table of the service tests (TESTS: the corvane-service-tests program)
# against it. Writes every stop's exit code and time to OUT/stops.txt and a
# summary by load to OUT/summary.md: stops, how many ended with exit 0,
# the exit codes seen otherwise, the slowest and the median time.
set -uo pipefail
if [[ $# -lt 3 ]]; then
  echo "usage: $0 TESTS CORVANE OUT [ROUNDS]" >&2
  exit 2
fi
tests=$1
corvane=$2
out=$3
rounds=${4:-10}
mkdir -p "$out"
CORVANE_TEST_BINARY=$corvane CORVANE_STOP_ROUNDS=$rounds "$tests" --gtest_filter='*StopUnderTypedLoad.*' \
  >"$out/run.txt" 2>&1
grep '^stop: ' "$out/run.txt" | sed 's/^stop: //' >"$out/stops.txt"
python3 - "$out/stops.txt" "$corvane" "$rounds" >"$out/summary.md" <<'PY'
import re, statistics, sys, collections, os, time
stops, corvane, rounds = sys.argv[1], sys.argv[2], sys.argv[3]
by_load = collections.defaultdict(list)
for line in open(stops):
    m = re.match(r"(\S+) \d+ exit (.+) in (\d+) ms", line)
    if m:
        by_load[m[1]].append((m[2], int(m[3])))
built = time.strftime("%Y-%m-%d %H:%M", time.localtime(os.stat(corvane).st_mtime))
print(f"<!-- {corvane} (built {built}), {rounds} stops a load, load average {open('/proc/loadavg').read().split()[0]} -->")
print()
print("| load | stops | exit 0 | other exits | slowest ms | median ms |")
print("|---|--:|--:|---|--:|--:|")
for load, runs in sorted(by_load.items()):
    codes = collections.Counter(code for code, _ in runs if code != "0")
    other = ", ".join(f"{code} × {n}" for code, n in sorted(codes.items())) or "-"
    times = [ms for _, ms in runs]
    ok = sum(code == "0" for code, _ in runs)
    print(f"| {load} | {len(runs)} | {ok} | {other} | {max(times)} | {int(statistics.median(times))} |")
PY
cat "$out/summary.md"
