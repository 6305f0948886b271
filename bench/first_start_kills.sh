#!/usr/bin/env bash
# first_start_kills.sh OUT_DIR CORVANE...
#
# First starts of each CORVANE executable on a fresh data directory, stopped
# 0, 1, ..., MAX_MS (default 60) milliseconds after the start, by SIGKILL and
# by SIGTERM; each followed by a start on the same path, as
# `scripts/run.sh` does it (`--storage oskel --storage-path
# DIR/data/corvane.oskel`). A start counts as opened when it reports its
# HTTP listener and answers GET /health with 200; it is then stopped with
# SIGTERM. For each delay and signal the executables take turns, so a
# machine whose load drifts weighs on all alike.
#
# ORIGIN=file counts the delays from the moment the first file appears in
# the data directory (made beforehand, mode 0700, and watched with inotify)
# instead of from the start: on a loaded machine a start takes longer to
# reach its data file than the delays of the table, and the stops then all
# fall before it.
#
# Writes every pair's outcome to OUT_DIR/kills.txt ("<binary> <signal>
# <delay ms> <first start's exit> opened|refused: <last line of the second
# start's error output>") and a table by executable and signal to
# OUT_DIR/summary.md. The processes run on CPUS (default 0,1) via taskset.
set -uo pipefail
if [[ $# -lt 2 ]]; then
  echo "usage: $0 OUT_DIR CORVANE..." >&2
  exit 2
fi
out=$1
shift
mkdir -p "$out"
exec taskset -c "${CPUS:-0,1}" python3 - "$out" "${MAX_MS:-60}" "${ORIGIN:-exec}" "$@" <<'PY'
import ctypes, os, re, select, shutil, signal, subprocess, sys, tempfile, time, urllib.request

out, max_ms, origin, binaries = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
libc = ctypes.CDLL(None, use_errno=True)
env = {k: v for k, v in os.environ.items()
       if not k.startswith(("CORVANE_", "STORAGE_", "AMBREL_", "RPC_", "REST_", "DISCOVERY_"))}
env["ORBISK_SOCKET_DIR"] = "/nonexistent-corvane-bench"

def args(binary, path):
    return [binary, "server", "--storage", "oskel", "--storage-path", path,
            "--http-address", "127.0.0.1:0", "--no-rpc", "--port", "127.0.0.1:0"]

def second_start(binary, path):
    """Starts `binary` on `path`: ("opened", "") or ("refused", why)."""
    p = subprocess.Popen(args(binary, path), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    seen = b""
    port = None
    deadline = time.time() + 30
    while port is None and time.time() < deadline:
        ready, _, _ = select.select([p.stdout], [], [], 0.5)
        if ready:
            chunk = os.read(p.stdout.fileno(), 65536)
            if not chunk:
                break
            seen += chunk
            m = re.search(rb"REST \+ JSON-RPC 2\.0 listening on http://[^\s]*:(\d+)", seen)
            if m:
                port = int(m.group(1))
        elif p.poll() is not None:
            break
    if port is None:
        if p.poll() is None:
            p.kill()
        rest, err = p.communicate()
        text = (err or b"").decode(errors="replace").strip().splitlines() + \
               (seen + (rest or b"")).decode(errors="replace").strip().splitlines()
        return "refused", (text[-1] if text else f"exit {p.returncode}")
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=10) as r:
            ok = r.status == 200
    except Exception as e:  # noqa: BLE001 - any failure to answer counts
        ok, why = False, str(e)
    p.send_signal(signal.SIGTERM)
    try:
        p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
    return ("opened", "") if ok else ("refused", "no /health: " + why)

results = []
with open(os.path.join(out, "kills.txt"), "w") as log:
    for delay in range(max_ms + 1):
        for sig in (signal.SIGKILL, signal.SIGTERM):
            order = binaries if (delay + (sig == signal.SIGTERM)) % 2 == 0 else binaries[::-1]
            for binary in order:
                root = tempfile.mkdtemp(prefix="corvane-first-start-")
                path = os.path.join(root, "data", "corvane.oskel")
                watch = None
                if origin == "file":
                    os.mkdir(os.path.dirname(path), 0o700)
                    watch = libc.inotify_init1(os.O_CLOEXEC)
                    libc.inotify_add_watch(watch, os.path.dirname(path).encode(), 0x100)  # IN_CREATE
                first = subprocess.Popen(args(binary, path), stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, env=env)
                if watch is not None:
                    select.select([watch], [], [], 60)
                    os.close(watch)
                time.sleep(delay / 1000)
                first.send_signal(sig)
                code = first.wait()
                outcome, why = second_start(binary, path)
                shutil.rmtree(root, ignore_errors=True)
                results.append((binary, sig.name, delay, code, outcome))
                print(f"{binary} {sig.name} {delay} {code} {outcome}{': ' + why if why else ''}", file=log, flush=True)

with open(os.path.join(out, "summary.md"), "w") as summary:
    print(f"<!-- {max_ms + 1} delays (0..{max_ms} ms from the {'first file' if origin == 'file' else 'start'}) "
          f"per signal, load average "
          f"{open('/proc/loadavg').read().split()[0]} at the end -->\n", file=summary)
    print("| executable | signal | second starts | opened | refused | delays refused (ms) |", file=summary)
    print("|---|---|--:|--:|--:|---|", file=summary)
    for binary in binaries:
        for sig in ("SIGKILL", "SIGTERM"):
            rows = [r for r in results if r[0] == binary and r[1] == sig]
            refused = [str(r[2]) for r in rows if r[4] != "opened"]
            print(f"| {binary} | {sig} | {len(rows)} | {len(rows) - len(refused)} | {len(refused)} | "
                  f"{', '.join(refused) or '-'} |", file=summary)
print(open(os.path.join(out, "summary.md")).read())
PY
