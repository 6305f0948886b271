#!/usr/bin/env python3
"""What one dehydration makes the in-memory store keep resident.

    dehydration_resident.py NAME=CORVANE [NAME=CORVANE ...] [--operations N] [--witnesses W] [--runs R]

For each run and each given executable in turn (alternating, so that the
machine's noise falls on all alike), starts it with the in-memory store,
every listener on 127.0.0.1 with a port of the system's choosing, and sends
one newline TCP "contribution.record_dehydration" of N (5,000) operations
carrying W (90) witnesses, each a few bytes of evidence, so that W = 90 is
about as many as the 16 KiB witness limit takes. It reports the request's
size, the answer, and the server's resident memory (VmRSS of
/proc/PID/status) just before the call and two seconds after its answer
(the server gives freed memory back half a second after its budget is
last empty), and its peak (VmHWM).
"""

import argparse
import hashlib
import time

import bench_server


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def dehydration_line(operations, witnesses):
    listed = ",".join('{"agent":"did:key:w%d","evidence":"%08x"}' % (i, i) for i in range(witnesses))
    ops = ",".join('{"op_type":"write","content_hash":"sha256:%s","agent":"did:key:bench-agent","timestamp":%d}'
                   % (hashlib.sha256(b"op %d" % i).hexdigest(), 1700000000 + i) for i in range(operations))
    params = ('{"source_ambrel":"morvish","session_id":"bench-dehydration","merkle_root":"sha256:%s",'
              '"vertex_count":%d,"branch_count":3,"agents":["did:key:bench-agent"],"niche":"bench",'
              '"witnesses":[%s],"operations":[%s]}' % (hashlib.sha256(b"root").hexdigest(), operations, listed, ops))
    return ('{"jsonrpc":"2.0","method":"contribution.record_dehydration","params":%s,"id":1}\n' % params).encode()


def one_run(corvane, line):
    server, port = bench_server.start(corvane, ["--storage", "memory"])
    try:
        time.sleep(1.0)
        before = status_kib(server.pid, "VmRSS")
        start = time.monotonic()
        answer = bench_server.exchange(port, line)
        seconds = time.monotonic() - start
        time.sleep(2.0)
        after = status_kib(server.pid, "VmRSS")
        peak = status_kib(server.pid, "VmHWM")
        stored = b'"braids_created"' in answer and b'"error"' not in answer
        return before, after, peak, seconds, stored, answer[:160].decode(errors="replace").strip()
    finally:
        bench_server.stop(server)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("builds", nargs="+", help="NAME=PATH of a corvane executable")
    p.add_argument("--operations", type=int, default=5000)
    p.add_argument("--witnesses", type=int, default=90)
    p.add_argument("--runs", type=int, default=3)
    a = p.parse_args()
    builds = [b.split("=", 1) for b in a.builds]
    line = dehydration_line(a.operations, a.witnesses)
    print(f"request: {len(line)} bytes, {a.operations} operations, {a.witnesses} witnesses")
    print("| build | run | RSS before | RSS after | growth | VmHWM | time | stored |")
    print("|-------|-----|------------|-----------|--------|-------|------|--------|")
    for run in range(a.runs):
        for name, corvane in builds:
            before, after, peak, seconds, stored, answer = one_run(corvane, line)
            print(f"| {name} | {run + 1} | {before / 1024:.1f} MiB | {after / 1024:.1f} MiB | "
                  f"{(after - before) / 1024:.1f} MiB | {peak / 1024:.1f} MiB | {seconds:.2f} s | "
                  f"{'yes' if stored else answer} |", flush=True)


if __name__ == "__main__":
    main()
