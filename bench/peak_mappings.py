#!/usr/bin/env python3
"""peak_mappings.py NAME OUT [--wait S]

Where a process's peak memory lives. Waits (up to --wait seconds, 60 by
default) for a process started as `NAME server ...` (NAME: a part of its
executable's path), reads its /proc/PID/smaps every 20 ms until it ends,
and writes to OUT the sample with the highest resident total, summed by
kind of mapping:

  main heap         the allocator's heap grown by brk
  thread heaps      the allocator's other heaps (mappings that start on a
                    64 MiB boundary, where the C library places them)
  mapped alone      other private anonymous mappings: blocks the allocator
                    mapped on their own, and thread stacks
  files             the executable, its libraries and mapped files

followed by each anonymous mapping resident for 1 MiB or more (the kernel
joins adjacent mappings of the same kind into one, so four 8 MiB blocks
mapped side by side show as one of 32 MiB).

Run it beside memory_budget_bench, e.g.
  python3 bench/peak_mappings.py corvane OUT.txt &
  taskset -c 0,1 memory_budget_bench CORVANE --shape mixed --budget-mb 64
"""
import os
import re
import sys
import time

HEAP_ALIGN = 64 * 1024 * 1024
HEAD = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ (\d+)\s*(.*)$")


def find(name):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            argv = open(f"/proc/{entry}/cmdline", "rb").read().split(b"\0")
        except OSError:
            continue
        if len(argv) > 1 and name.encode() in argv[0] and argv[1] == b"server":
            return int(entry)
    return None


def mappings(pid):
    out = []
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = HEAD.match(line)
            if head:
                out.append({"start": int(head[1], 16), "end": int(head[2], 16), "perm": head[3],
                            "path": head[5], "rss": 0})
            elif line.startswith("Rss:"):
                out[-1]["rss"] = int(line.split()[1])
    return out


def kind(m):
    if m["path"] == "[heap]":
        return "main heap"
    if m["path"].startswith("/"):
        return "files"
    if m["path"]:
        return m["path"]
    if m["perm"].startswith("---"):
        return "reserved (no access)"
    if m["start"] % HEAP_ALIGN == 0:
        return "thread heaps"
    return "mapped alone"


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    name, out = sys.argv[1], sys.argv[2]
    wait = float(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--wait" else 60.0
    deadline = time.monotonic() + wait
    pid = find(name)
    while pid is None and time.monotonic() < deadline:
        time.sleep(0.01)
        pid = find(name)
    if pid is None:
        sys.exit(f"no process '{name} server' within {wait} s")
    best = None
    while True:
        try:
            sample = mappings(pid)
        except (OSError, IndexError):
            break  # the process has ended
        total = sum(m["rss"] for m in sample)
        if best is None or total > best[0]:
            best = (total, sample)
        time.sleep(0.02)
    if best is None:
        sys.exit("the process ended before a sample")
    total, sample = best
    kinds = {}
    for m in sample:
        k = kinds.setdefault(kind(m), [0, 0])
        k[0] += m["rss"]
        k[1] += 1
    with open(out, "w") as f:
        f.write(f"highest resident total sampled: {total / 1024:.1f} MiB (pid {pid})\n")
        for k, (rss, n) in sorted(kinds.items(), key=lambda item: -item[1][0]):
            if rss:
                f.write(f"  {k:24s} {rss / 1024:7.1f} MiB in {n} mappings\n")
        f.write("anonymous mappings resident for 1 MiB or more:\n")
        for m in sample:
            if m["rss"] >= 1024 and not m["path"].startswith("/"):
                f.write(f"  {m['start']:x} {(m['end'] - m['start']) / 2**20:7.2f} MiB mapped, "
                        f"{m['rss'] / 1024:6.1f} resident  {kind(m)}\n")


if __name__ == "__main__":
    main()
