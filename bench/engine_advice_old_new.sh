#!/usr/bin/env bash
# engine_advice_old_new.sh OUT_DIR OLD_CORVANE NEW_CORVANE [ROUNDS=3]
#
# One alternating series of two corvane executables on the persistent store:
# what the engine's advice to the kernel costs in reads, in the open after a
# crash and in the disk writes of each request. Each round runs every part
# for one executable, then for the other (the old one first in odd rounds).
#
# For each store size (SIZES, braid counts; default 5000,20000,25000,80000:
# 51, 202, 404 and 807 MB) a store made once in STORE_DIR by FILL (the new
# tree's bench/engine_advice_fill, which lists the braids' identifiers beside
# it) is copied there, synced and dropped from the system's cache (that
# file's pages only). Then, at the default budget, GETS (20000) braid.get of
# random identifiers over newline JSON-RPC make a pass, braid.query (which
# reads every record) a full scan:
#   cold start      the first start on it, and a full scan from a cold
#                   cache; a stop (SIGINT);
#   cold gets       the file dropped from the cache again; a start and a pass
#                   from a cold cache; a stop; then a start, a full scan (not
#                   timed) and a stop, so that the cache holds what both read;
#   warm restart    a start, the system's cache kept as the last server left
#                   it; the first and the second pass of the same gets, then a
#                   full scan; one create and kill -9;
#   crash open      a start with the cache as kill -9 left it: the open
#                   repairs, walking the whole file; a create, kill -9, the
#                   file synced and dropped from the cache, and
#   cold crash open a start that repairs from the disk.
# A start is timed from the store's "Opening oskel database" log line to its
# "oskel backend initialized" line (the open), and to the newline JSON-RPC
# listener (the whole start); each pass by the client's clock, with the
# server's read_bytes of /proc/PID/io (what came from the disk).
# Then bench/create_writes.py measure for each executable, against the
# README's bound: on a fresh store, on one it first fills with PREFILL (5500)
# braids of keys at their limits, and on a copy (out of the system's cache)
# of the store of COPIED (20000) braids, whose pages lie in key order, so
# that reads which read ahead bring in blocks of many pages.
# PARTS (stores,writes) names the parts to run.
#
# The servers and the client run on CPUS (default 6,7) via taskset. Output:
# OUT_DIR/runs.jsonl (one line per figure), OUT_DIR/create_writes/ (the
# script's JSON), OUT_DIR/summary.md (medians and new/old ratios).
set -uo pipefail
if [[ $# -lt 3 ]]; then
  echo "usage: $0 OUT_DIR OLD_CORVANE NEW_CORVANE [ROUNDS]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
out=$1
old=$(realpath "$2")
new=$(realpath "$3")
rounds=${4:-3}
fill=${FILL:-$here/../build/release/bench/engine_advice_fill}
store_dir=${STORE_DIR:-$PWD/engine-advice-stores}
mkdir -p "$out" "$store_dir"
[[ -x $fill ]] || { echo "$fill is not built (the bench target engine_advice_fill)" >&2; exit 2; }
exec taskset -c "${CPUS:-6,7}" python3 - "$out" "$old" "$new" "$rounds" "$fill" "$store_dir" "$here" \
  "${SIZES:-5000,20000,25000,80000}" "${GETS:-20000}" "${PREFILL:-5500}" "${COPIED:-20000}" \
  "${PARTS:-stores,writes}" <<'PY'
import hashlib, json, os, random, re, shutil, statistics, subprocess, sys, time
from datetime import datetime

out, old, new, rounds, fill, store_dir, here, sizes, gets, prefill, copied, parts = sys.argv[1:]
rounds, gets, prefill, copied = int(rounds), int(gets), int(prefill), int(copied)
sizes = [int(s) for s in sizes.split(",")]
binaries = {"old": old, "new": new}
for k in [k for k in os.environ if k.startswith("CORVANE_")]:
    del os.environ[k]
sys.path.insert(0, here)
import create_writes  # noqa: E402 - beside this script
runs = open(os.path.join(out, "runs.jsonl"), "a")


def note(**row):
    row["at"] = time.strftime("%T")
    row["load"] = open("/proc/loadavg").read().split()[0]
    print(json.dumps(row), file=runs, flush=True)
    print(json.dumps(row), flush=True)


def dropped(path):
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)


def store_of(braids):
    path = os.path.join(store_dir, f"advice-{braids}.oskel")
    if not os.path.exists(path):
        subprocess.run([fill, path + ".tmp", str(braids)], check=True)
        os.rename(path + ".tmp.ids", path + ".ids")
        os.rename(path + ".tmp", path)
    return path


def ids_of(braids):
    with open(store_of(braids) + ".ids") as f:
        return f.read().split()


def stamp(line):
    m = re.match(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z", line)
    return datetime.fromisoformat(m.group(1)).timestamp() if m else None


class Server(create_writes.Server):
    """A server at the default budget, with how long its start and its store's open took, and one newline
    JSON-RPC connection."""

    def __init__(self, corvane, path):
        started = time.monotonic()
        super().__init__(corvane, path, budget_mb=None)
        self.ready_after = time.monotonic() - started
        opening = [stamp(l) for l in self.lines if "Opening oskel database" in l]
        opened = [stamp(l) for l in self.lines if "oskel backend initialized" in l]
        self.open_seconds = opened[0] - opening[0]
        self.connect()

    def result(self, method, params):
        answer = self.call(method, params)
        if "error" in answer:
            raise RuntimeError(f"{method}: {answer['error']}")
        return answer["result"]

    def timed(self, work):
        before = self.io()
        start = time.monotonic()
        work()
        seconds = time.monotonic() - start
        return seconds, self.io()["read_bytes"] - before["read_bytes"]

    def kill(self):
        for c in (self.tcp, self.typed):
            c.close()
        self.proc.kill()
        self.proc.wait(120)


def get_pass(server, ids):
    def work():
        for braid in ids:
            if server.result("braid.get", {"id": braid}) is None:
                raise RuntimeError(f"braid {braid} not found")
    return server.timed(work)


def scan(server, braids):
    def work():
        total = server.result("braid.query", {"filter": {"limit": 1}})["total_count"]
        if total < braids:
            raise RuntimeError(f"scan counted {total} of {braids}")
    return server.timed(work)


def create(server, tag):
    server.result("braid.create", {"data_hash": "sha256:" + hashlib.sha256(tag.encode()).hexdigest(),
                                 "mime_type": "text/plain", "size": 1})


def stores(side, corvane, rnd):
    for braids in sizes:
        base = store_of(braids)
        work = os.path.join(store_dir, "work.oskel")
        shutil.copyfile(base, work)
        dropped(work)
        size = os.path.getsize(work)
        keys = random.Random(rnd * 1000 + braids).choices(ids_of(braids), k=gets)
        common = dict(round=rnd, side=side, braids=braids, mb=round(size / 1e6))
        s = Server(corvane, work)
        note(case="cold start", seconds=s.open_seconds, start=s.ready_after, **common)
        t, r = scan(s, braids)
        note(case="full scan, cold cache", seconds=t, read_bytes=r, **common)
        s.stop()
        dropped(work)
        s = Server(corvane, work)
        t, r = get_pass(s, keys)
        note(case="gets, cold cache", seconds=t, read_bytes=r, **common)
        s.stop()
        # The system's cache now holds what the gets read; a scan adds the
        # rest of the records.
        s = Server(corvane, work)
        scan(s, braids)
        s.stop()
        s = Server(corvane, work)
        note(case="warm restart", seconds=s.open_seconds, start=s.ready_after, **common)
        t, r = get_pass(s, keys)
        note(case="gets after a restart, first pass", seconds=t, read_bytes=r, **common)
        t, r = get_pass(s, keys)
        note(case="gets after a restart, second pass", seconds=t, read_bytes=r, **common)
        t, r = scan(s, braids)
        note(case="full scan after a restart", seconds=t, read_bytes=r, **common)
        create(s, f"advice-crash-{rnd}-{side}-{braids}-1")
        s.kill()
        s = Server(corvane, work)
        note(case="open after kill -9", seconds=s.open_seconds, start=s.ready_after, read_bytes=s.io()["read_bytes"],
             **common)
        create(s, f"advice-crash-{rnd}-{side}-{braids}-2")
        s.kill()
        dropped(work)
        s = Server(corvane, work)
        note(case="open after kill -9, cold cache", seconds=s.open_seconds, start=s.ready_after,
             read_bytes=s.io()["read_bytes"], **common)
        s.stop()
        os.unlink(work)


def writes(side, corvane, rnd):
    directory = os.path.join(out, "create_writes")
    os.makedirs(directory, exist_ok=True)
    modes = (("fresh", []), ("filled", ["--prefill", str(prefill)]),
             (f"copy of the {copied:,}-braid store", ["--store", store_of(copied)]))
    for what, extra in modes:
        label = f"round{rnd}-{side}-{what.split()[0]}"
        result = os.path.join(directory, label + ".json")
        subprocess.run([sys.executable, os.path.join(here, "create_writes.py"), "measure", corvane, "--dir", store_dir,
                        "--label", label, "--json", result, "--seq", f"r{rnd}", *extra],
                       check=True, stdout=open(os.path.join(directory, label + ".txt"), "w"), stderr=subprocess.STDOUT)
        rows = json.load(open(result))["rows"]
        note(case=f"create_writes {what}: most write_bytes / bound", round=rnd, side=side,
             ratio=max(r["ratio"] for r in rows), write_bytes=sum(r["write_bytes"] for r in rows),
             over=[r["shape"] for r in rows if r["ratio"] > 1])


for rnd in range(1, rounds + 1):
    order = ["old", "new"] if rnd % 2 == 1 else ["new", "old"]
    for side in order:
        if "stores" in parts:
            stores(side, binaries[side], rnd)
        if "writes" in parts:
            writes(side, binaries[side], rnd)
runs.close()

rows = [json.loads(l) for l in open(os.path.join(out, "runs.jsonl"))]
cases = []
for r in rows:
    key = (r["case"], r.get("braids"))
    if key not in cases:
        cases.append(key)
with open(os.path.join(out, "summary.md"), "w") as summary:
    print(f"old: {old}  \nnew: {new}  \n{rounds} rounds, alternating (old first in odd rounds); "
          f"medians over the rounds, and the median and range of each round's new / old.\n", file=summary)
    print("| case | store | old | new | new / old (median) | range | old read MB | new read MB |", file=summary)
    print("|---|---|--:|--:|--:|---|--:|--:|", file=summary)
    for case, braids in cases:
        sel = [r for r in rows if r["case"] == case and r.get("braids") == braids]
        field = "ratio" if "ratio" in sel[0] else "seconds"
        by = {side: {r["round"]: r for r in sel if r["side"] == side} for side in ("old", "new")}
        both = sorted(set(by["old"]) & set(by["new"]))
        if not both:
            continue
        o = statistics.median(by["old"][k][field] for k in both)
        n = statistics.median(by["new"][k][field] for k in both)
        ratios = [by["new"][k][field] / by["old"][k][field] for k in both if by["old"][k][field] > 0]
        mb = lambda side: (f"{statistics.median(by[side][k].get('read_bytes', 0) for k in both) / 1e6:.1f}"
                           if "read_bytes" in sel[0] else "")
        store = f"{braids:,} braids, {sel[0]['mb']} MB" if braids else "-"
        unit = "" if field == "ratio" else " s"
        ratio = f"{statistics.median(ratios):.2f}" if ratios else "-"
        span = f"{min(ratios):.2f}–{max(ratios):.2f}" if ratios else "-"
        print(f"| {case} | {store} | {o:.3f}{unit} | {n:.3f}{unit} | {ratio} | {span} | {mb('old')} | {mb('new')} |",
              file=summary)
print(open(os.path.join(out, "summary.md")).read())
PY
