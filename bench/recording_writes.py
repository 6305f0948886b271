#!/usr/bin/env python3
"""What one recording makes the persistent store write.

    recording_writes.py CORVANE [--contributions N] [--ledger-bytes B] [--budget-mb M] [--repeat R]

Starts the given corvane executable over a fresh persistent store (in a
temporary directory removed afterwards) at a memory budget of M MiB (64),
every listener on 127.0.0.1 with a port of the system's choosing, and sends
one newline TCP "contribution.record_session" of N (300) contributions whose
session carries a ledger entry of B bytes (1 MiB; 0: none), the request of
memory_budget_bench's ledger-session shape. It reports the request's size,
what it was answered and how long that took, and what the server wrote
meanwhile: the bytes it handed to write calls (wchar of /proc/PID/io), the
bytes it sent to the storage layer (write_bytes) and the file's growth.
"""

import argparse
import hashlib
import os
import tempfile
import time

import bench_server


def io_of(pid):
    out = {}
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            key, value = line.split(":")
            out[key.strip()] = int(value)
    return out


def ledger_entry_of(size):
    rest = "|sha256:" + hashlib.sha256(b"memory-budget-bench-ledger").hexdigest() + "|7"
    return "c" * max(1, size - len(rest)) + rest


def record_session_line(session, count, ledger):
    head = '{"jsonrpc":"2.0","method":"contribution.record_session","params":{"session_id":"bench-%d","source_ambrel":"bench",' % session
    if ledger is not None:
        head += '"ledger_entry":"%s",' % ledger
    items = ",".join('{"agent":"did:key:bench","role":"Creator","content_hash":"sha256:s%dc%d"}' % (session, i)
                     for i in range(count))
    return head + '"contributions":[' + items + ']},"id":1}\n'


def main():
    p = argparse.ArgumentParser()
    p.add_argument("corvane")
    p.add_argument("--contributions", type=int, default=300)
    p.add_argument("--ledger-bytes", type=int, default=1 << 20)
    p.add_argument("--budget-mb", type=int, default=64)
    p.add_argument("--repeat", type=int, default=1)
    a = p.parse_args()

    with tempfile.TemporaryDirectory(prefix="corvane-writes-") as tmp:
        path = os.path.join(tmp, "braids.oskel")
        env = dict(os.environ, CORVANE_MEMORY_BUDGET_MB=str(a.budget_mb))
        server, port = bench_server.start(a.corvane, ["--storage", "oskel", "--storage-path", path], env)
        try:
            for session in range(a.repeat):
                ledger = ledger_entry_of(a.ledger_bytes) if a.ledger_bytes > 0 else None
                line = record_session_line(session, a.contributions, ledger).encode()
                size_before = os.path.getsize(path)
                before = io_of(server.pid)
                start = time.monotonic()
                answer = bench_server.exchange(port, line)
                seconds = time.monotonic() - start
                after = io_of(server.pid)
                print(f"request: {len(line)} bytes, {a.contributions} contributions, ledger entry "
                      f"{a.ledger_bytes} bytes, budget {a.budget_mb} MiB")
                print(f"answer after {seconds:.2f} s: {answer[:240].decode(errors='replace').strip()}")
                print(f"written: {after['wchar'] - before['wchar']} bytes to write calls (wchar), "
                      f"{after['write_bytes'] - before['write_bytes']} bytes to storage (write_bytes); "
                      f"file grew {os.path.getsize(path) - size_before} bytes")
        finally:
            bench_server.stop(server)


if __name__ == "__main__":
    main()
