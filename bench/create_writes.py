#!/usr/bin/env python3
"""What each create path and recording makes the persistent store write, as the disk counts it.

    create_writes.py build STORE --braids N CORVANE
    create_writes.py measure CORVANE [--prefill N | --store STORE] [--dir DIR] [--label L] [--json OUT]
    create_writes.py tag-rows CORVANE [--store STORE | --dir DIR] [--counts 16,32,...] [--repeat R]

`build` makes a store of N braids whose index keys are at their limits (a
512-byte content hash, a 512-byte agent and three 1 KiB tags spread over
the tag index each, by REST creates over 8 connections) with the given
corvane executable, and leaves its file at STORE.

`measure` starts the given corvane executable at a 64 MiB budget, every
listener on 127.0.0.1 with a port of the system's choosing, over a fresh
store in DIR (by default here), first filled with --prefill braids as
`build` makes them through the same server (so the system's cache holds
the file as that server's writes left it), or over a copy of STORE (synced
and dropped from the system's cache first). Then it sends each shape of
shapes() one request at a time, in order, on that store: one request of
each create path and recording, at the longest texts they accept, and a
few they refuse. For each it reports the request's size, the braids it
stored (the store's count before and after), and what the server wrote
meanwhile: write_bytes of /proc/PID/io (the bytes of the file's cached
pages it dirtied: what reaches the disk) and wchar (the bytes it handed to
write calls), against the README's bound, 16 × the request + 1 MiB for
each braid stored + 64 KiB for each tag of those braids. After each
request it reads every braid the request should have stored back over
JSON-RPC and checks its content hash, agent and tags. write_bytes is 0 on
some filesystems (tmpfs among them): the script checks that it is counted
where the store goes.

`tag-rows` measures creates of n tags (16, 32, 48, 64, 65 and 20,000 by
default) spread over the tag index, short (24 bytes) and of 1 KiB, with a
71- and a 512-byte content hash, on a fresh store in DIR or on a copy of
STORE, against the same bound; accepted ones are read back, refused ones
must store nothing.
"""

import argparse
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from recording_writes import io_of

MIB = 1 << 20
KIB = 1 << 10
IDENTIFIER_MAX = 512
TAG_MAX = 1024
# The README's bound: 16 × the request, 1 MiB for each braid stored and 64 KiB for each tag of
# the braids it stores.
WRITE_MULTIPLE = 16
PER_BRAID = MIB
PER_TAG = 64 * KIB


def stated_bound(request, braids, tags):
    return WRITE_MULTIPLE * request + PER_BRAID * braids + PER_TAG * tags


def write_bytes_counted(directory):
    """Whether the kernel counts write_bytes for a file written in `directory`."""
    before = io_of(os.getpid())["write_bytes"]
    fd, path = tempfile.mkstemp(dir=directory)
    try:
        os.pwrite(fd, b"x" * 65536, 0)
        os.fsync(fd)
    finally:
        os.close(fd)
        os.unlink(path)
    return io_of(os.getpid())["write_bytes"] > before


def text_of(prefix, i, length):
    head = f"{prefix}{i:08d}-"
    return head + "x" * (length - len(head))


class Server:
    """The server, its log lines in `lines` as it writes them; `budget_mb` None leaves its default budget."""

    def __init__(self, corvane, path, budget_mb=64):
        env = dict(os.environ)
        if budget_mb is not None:
            env["CORVANE_MEMORY_BUDGET_MB"] = str(budget_mb)
        self.proc = subprocess.Popen(
            [corvane, "server", "--http-address", "127.0.0.1:0", "--rpc-address", "127.0.0.1:0", "--port", "0",
             "--storage", "oskel", "--storage-path", path],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.ports = {}
        self.lines = []
        ready = threading.Event()
        patterns = {
            "tcp": r"JSON-RPC 2.0 TCP \(newline-delimited\) listening on 127\.0\.0\.1:(\d+)",
            "http": r"REST \+ JSON-RPC 2.0 listening on http://127\.0\.0\.1:(\d+)",
            "rpc": r"Corvane rpc server listening on 127\.0\.0\.1:(\d+)",
        }

        def read_log():
            for line in self.proc.stdout:
                self.lines.append(line)
                for name, pattern in patterns.items():
                    m = re.search(pattern, line)
                    if m:
                        self.ports[name] = int(m.group(1))
                if len(self.ports) == len(patterns):
                    ready.set()

        threading.Thread(target=read_log, daemon=True).start()
        if not ready.wait(60):
            self.proc.kill()
            sys.exit(f"the server did not start (ports seen: {self.ports})")
        self.tcp = self.typed = None

    def connect(self):
        """Opens one connection to each listener (idle ones are closed after a while: open them just
        before use)."""
        self.tcp = socket.create_connection(("127.0.0.1", self.ports["tcp"]))
        self.tcp_buffer = b""
        self.typed = socket.create_connection(("127.0.0.1", self.ports["rpc"]))

    def stop(self):
        for c in (self.tcp, self.typed):
            if c is not None:
                c.close()
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(60)

    def io(self):
        return io_of(self.proc.pid)

    # Newline-delimited JSON-RPC: one line, one answer.
    def jsonrpc_line(self, line):
        self.tcp.sendall(line)
        while b"\n" not in self.tcp_buffer:
            chunk = self.tcp.recv(1 << 16)
            if not chunk:
                raise RuntimeError("the JSON-RPC connection closed")
            self.tcp_buffer += chunk
        answer, self.tcp_buffer = self.tcp_buffer.split(b"\n", 1)
        return json.loads(answer)

    def call(self, method, params):
        return self.jsonrpc_line(json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1}).encode()
                                 + b"\n")

    def post(self, path, body):
        # A connection of its own: an idle one is closed by the server meanwhile.
        rest = http.client.HTTPConnection("127.0.0.1", self.ports["http"], timeout=120)
        try:
            rest.request("POST", "/api/v1" + path, body=body, headers={"Content-Type": "application/json"})
            reply = rest.getresponse()
            return reply.status, reply.read()
        finally:
            rest.close()

    # The typed RPC: a 4-byte big-endian length, then the compact envelope.
    def typed_call(self, payload):
        self.typed.sendall(struct.pack(">I", len(payload)) + payload)
        head = b""
        while len(head) < 4:
            head += self.typed.recv(4 - len(head))
        (n,) = struct.unpack(">I", head)
        body = b""
        while len(body) < n:
            body += self.typed.recv(n - len(body))
        return body


def varint(v):
    if v <= 250:
        return bytes([v])
    if v <= 0xFFFF:
        return b"\xfb" + struct.pack("<H", v)
    if v <= 0xFFFFFFFF:
        return b"\xfc" + struct.pack("<I", v)
    return b"\xfd" + struct.pack("<Q", v)


def ctext(s):
    b = s.encode()
    return varint(len(b)) + b


def typed_create_frame(request_id, data_hash, tags):
    """A ClientMessage holding a CreateBraid of `data_hash` with metadata carrying only `tags`."""
    metadata = (b"\x00" + b"\x00" + varint(len(tags)) + b"".join(ctext(t) for t in tags) + varint(0) + b"\x00"
                + b"\x00")
    create = (ctext(data_hash) + ctext("text/plain") + varint(1) + ctext("did:key:typed") + b"\x00" + varint(0)
              + b"\x01" + metadata)
    context = varint(60) + varint(0) + bytes(16) + varint(1) + varint(0)
    return varint(0) + context + varint(request_id) + varint(0) + create


# ---- the shapes ---------------------------------------------------------------------------------------------

def create_params(data_hash, tags, size=1):
    params = {"data_hash": data_hash, "mime_type": "text/plain", "size": size}
    if tags is not None:
        params["tags"] = tags
    return params


def expect(data_hash, tags=(), agent=None):
    return {"hash": data_hash, "tags": list(tags), "agent": agent}


def shapes(seq):
    """(name, kind, payload, braids it should store) for each request, `seq` making its hashes new."""
    h = lambda what, length=IDENTIFIER_MAX: text_of(f"sha256:{what}{seq}-", 0, length)
    agent = text_of(f"did:key:agent{seq}-", 0, IDENTIFIER_MAX)
    out = []
    small = f"sha256:{hashlib.sha256(f'small{seq}'.encode()).hexdigest()}"
    out.append(("braid.create, untagged, 71-byte hash", "jsonrpc", ("braid.create", create_params(small, None)),
                [expect(small)]))
    spread = lambda n, length: [text_of(f"tag{s * 1000003 // n:08d}-{seq}-", 0, length) for s in range(n)]
    out.append(("braid.create, 16 short tags spread over the tag index, 512-byte hash", "jsonrpc",
                ("braid.create", create_params(h("s16"), spread(16, 24))), [expect(h("s16"), spread(16, 24))]))
    out.append(("braid.create, 16 tags of 1 KiB spread over the tag index, 512-byte hash", "jsonrpc",
                ("braid.create", create_params(h("l16"), spread(16, TAG_MAX))),
                [expect(h("l16"), spread(16, TAG_MAX))]))
    at_limit = [text_of(f"tag{seq}-{i}-", 0, TAG_MAX) for i in range(3)]
    out.append(("braid.create, three 1 KiB tags, 512-byte hash", "jsonrpc",
                ("braid.create", create_params(h("t3"), at_limit)), [expect(h("t3"), at_limit)]))
    out.append(("braid.create, 30 short tags spread over the tag index, 512-byte hash", "jsonrpc",
                ("braid.create", create_params(h("s30"), spread(30, 24))), [expect(h("s30"), spread(30, 24))]))
    out.append(("braid.create, 64 short tags spread over the tag index, 512-byte hash", "jsonrpc",
                ("braid.create", create_params(h("s64"), spread(64, 24))), [expect(h("s64"), spread(64, 24))]))
    out.append(("braid.create, 64 tags of 1 KiB spread over the tag index, 512-byte hash", "jsonrpc",
                ("braid.create", create_params(h("l64"), spread(64, TAG_MAX))),
                [expect(h("l64"), spread(64, TAG_MAX))]))
    out.append(("braid.create, 65 short tags spread over the tag index, 512-byte hash", "jsonrpc",
                ("braid.create", create_params(h("s65"), spread(65, 24))), [expect(h("s65"), spread(65, 24))]))
    many = [f"t{i}" for i in range(20000)]
    out.append(("braid.create, 20,000 short tags, 512-byte hash", "jsonrpc",
                ("braid.create", create_params(h("t20k"), many)), [expect(h("t20k"), many)]))
    many_short_hash = f"sha256:{hashlib.sha256(f'many{seq}'.encode()).hexdigest()}"
    out.append(("braid.create, 20,000 short tags, 71-byte hash", "jsonrpc",
                ("braid.create", create_params(many_short_hash, many)), [expect(many_short_hash, many)]))
    rest_tags = [text_of(f"rest{seq}-{i}-", 0, 700) for i in range(3)]
    out.append(("POST /braids, 512-byte hash and agent, three 700-byte tags", "rest",
                ("/braids", json.dumps({"data_hash": h("rest"), "mime_type": "text/plain", "size": 1,
                                        "was_attributed_to": agent, "tags": rest_tags})),
                [expect(h("rest"), rest_tags, agent)]))
    out.append(("typed CreateBraid, three 1 KiB tags, 512-byte hash", "typed", (h("typed"), at_limit),
                [expect(h("typed"), at_limit)]))
    out.append(("contribution.record, 512-byte hash and agent", "jsonrpc",
                ("contribution.record", {"agent": agent, "role": "Creator", "content_hash": h("rec")}),
                [expect(h("rec"), agent=agent)]))
    out.append(("trust.event, a 512-byte content hash of its gates and agent", "jsonrpc",
                ("trust.event", {"cross_gate": {"origin_gate": text_of(f"gate{seq}-", 0, 289), "target_gate": "g2",
                                                "trust_event": "key_exchange",
                                                "origin_agent": text_of(f"did:key:trust{seq}-", 0, 200)}}), None))
    out.append(("attribution.witness, 512-byte agent", "jsonrpc",
                ("attribution.witness", {"hash": small, "witness_agent": agent}), None))
    n = 100
    session = {"session_id": "s" * 1024, "source_ambrel": "v" * 1024, "niche": "n" * 1024,
               "ledger_entry": "c" * (1024 - 11) + "|sha256:e|7",
               "contributions": [{"agent": text_of(f"did:key:c{seq}-", i, IDENTIFIER_MAX), "role": "Creator",
                                  "content_hash": text_of(f"sess{seq}-", i, IDENTIFIER_MAX)} for i in range(n)]}
    out.append((f"contribution.record_session, {n} contributions, texts at their limits", "jsonrpc",
                ("contribution.record_session", session),
                [expect(c["content_hash"], agent=c["agent"]) for c in session["contributions"]]))
    operations = [{"op_type": "w", "content_hash": text_of(f"op{seq}-", i, IDENTIFIER_MAX),
                   "agent": text_of(f"did:key:o{seq}-", i, IDENTIFIER_MAX)} for i in range(n)]
    witnesses = [{"agent": "did:key:w", "evidence": "e" * 1000} for _ in range(13)]
    out.append((f"contribution.record_dehydration, {n} operations, 13 KB of witnesses", "jsonrpc",
                ("contribution.record_dehydration",
                 {"source_ambrel": "m" * 1024, "session_id": "s" * 1024, "merkle_root": f"sha256:root{seq}",
                  "vertex_count": n, "agents": ["did:key:a"], "niche": "n" * 1024, "witnesses": witnesses,
                  "operations": operations}),
                [expect(o["content_hash"], agent=o["agent"]) for o in operations]))
    source = "p" * 200
    vertices = [{"session_id": f"run{seq}-{i:06d}", "vertex_id": "v" * (IDENTIFIER_MAX - 11 - len(source) - 15),
                 "event_type": "e" * 200, "agent": text_of(f"did:key:v{seq}-", i, IDENTIFIER_MAX)} for i in range(n)]
    out.append((f"contribution.record_provenance, {n} vertices", "jsonrpc",
                ("contribution.record_provenance", {"source_ambrel": source, "vertices": vertices}), None))
    summaries = [{"agent_did": text_of(f"did:key:p{seq}-", i, IDENTIFIER_MAX - 10 - 200),
                  "description": "d" * 200} for i in range(n)]
    out.append((f"pipeline.attribute, {n} agents", "jsonrpc",
                ("pipeline.attribute", {"session_id": f"{seq}-" + "s" * 190, "agent_did": "g" * 1024,
                                        "niche": "n" * 1024, "agent_summaries": summaries}), None))
    vertices = [{"id": f"v{i}", "data_hash": text_of(f"cmp{seq}-", i, IDENTIFIER_MAX), "mime_type": "text/plain",
                 "size": 1, "parents": [] if i == 0 else [f"v{i - 1}"],
                 "agent": text_of(f"did:key:m{seq}-", i, IDENTIFIER_MAX), "activity_type": None, "committed": True}
                for i in range(n)]
    out.append((f"POST /compress, {n} vertices", "rest",
                ("/compress", json.dumps({"session_id": f"cmp{seq}", "vertices": vertices, "outcome": "committed"})),
                None))
    return out


def stored_count(server):
    return server.call("braid.query", {"filter": {"limit": 1}})["result"]["total_count"]


def refusal_of(answer, kind):
    if kind == "rest":
        return f"{answer[0]} {answer[1][:200].decode(errors='replace')}"
    if kind == "typed":
        return repr(answer[:200])
    return json.dumps(answer.get("error", answer))[:200]


def tags_stored(expected):
    return sum(len(e["tags"]) for e in expected or [])


def check_stored(server, expected):
    """The braids `expected` names, read back: (how many read back as sent, first mismatch)."""
    good = 0
    for e in expected:
        answer = server.call("braid.get_by_hash", {"hash": e["hash"]})
        braid = answer.get("result")
        if not braid:
            return good, f"{e['hash'][:40]}…: not stored ({str(answer)[:160]})"
        tags = braid.get("metadata", {}).get("tags", [])
        if tags != e["tags"]:
            return good, f"{e['hash'][:40]}…: {len(tags)} tags read back, {len(e['tags'])} sent"
        if e["agent"] is not None and braid.get("was_attributed_to") != e["agent"]:
            return good, f"{e['hash'][:40]}…: another agent read back"
        good += 1
    return good, None


def counted_base(args):
    """The directory the store is made in: the given store's, or --dir; one where write_bytes is counted."""
    base = os.path.dirname(os.path.abspath(args.store)) if args.store else args.dir
    if not write_bytes_counted(base):
        sys.exit(f"write_bytes is not counted for files in {base}; choose a directory on a disk filesystem")
    return base


def store_in(tmp, args):
    """The store's path in `tmp`: a copy of the given store, durable and out of the page cache, so that
    the server reads it from the disk as after a restart; or a path where a fresh store is made."""
    path = os.path.join(tmp, "braids.oskel")
    if args.store:
        shutil.copyfile(args.store, path)
        fd = os.open(path, os.O_RDONLY)
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
    return path


def measure(args):
    base = counted_base(args)
    rows = []
    with tempfile.TemporaryDirectory(prefix="corvane-create-writes-", dir=base) as tmp:
        path = store_in(tmp, args)
        server = Server(args.corvane, path)
        try:
            if args.prefill:
                started = time.monotonic()
                sent, written, wchar = fill(server, args.prefill)
                print(f"{args.label}: filled with {args.prefill} braids of keys at their limits, {sent:,} B sent, "
                      f"write_bytes {written:,} ({written / sent:.0f} × sent), wchar {wchar:,}, "
                      f"{time.monotonic() - started:.0f} s", flush=True)
            server.connect()
            count = stored_count(server)
            for repeat in range(args.repeat):
                for name, kind, payload, expected in shapes(f"{repeat}{args.seq}"):
                    if kind == "jsonrpc":
                        method, params = payload
                        text = (json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1},
                                           separators=(",", ":")) + "\n").encode()
                    elif kind == "rest":
                        text = payload[1].encode()
                    else:
                        text = typed_create_frame(1, *payload)
                    size_before = os.path.getsize(path)
                    count_before = stored_count(server)
                    before = server.io()
                    start = time.monotonic()
                    if kind == "jsonrpc":
                        answer = server.jsonrpc_line(text)
                    elif kind == "rest":
                        answer = server.post(payload[0], text)
                    else:
                        answer = server.typed_call(text)
                    seconds = time.monotonic() - start
                    after = server.io()
                    stored = stored_count(server) - count_before
                    outcome = "stored" if stored else "refused: " + refusal_of(answer, kind)
                    checked = ""
                    if expected is not None and stored:
                        ok, mismatch = check_stored(server, expected)
                        checked = f"{ok}/{len(expected)} read back as sent" + (f" ({mismatch})" if mismatch else "")
                    written = after["write_bytes"] - before["write_bytes"]
                    bound = stated_bound(len(text), stored or 0, tags_stored(expected) if stored else 0)
                    row = {"shape": name, "request": len(text), "braids": stored, "outcome": outcome,
                           "write_bytes": written, "wchar": after["wchar"] - before["wchar"],
                           "file_growth": os.path.getsize(path) - size_before, "bound": bound,
                           "ratio": written / bound, "seconds": round(seconds, 3), "checked": checked}
                    rows.append(row)
                    print(f"{args.label}: {name}: {len(text)} B sent, {stored} braids, {outcome[:80]}; "
                          f"write_bytes {written:,} (bound {bound:,}, {written / bound:.2f}), wchar {row['wchar']:,}, "
                          f"{seconds:.2f} s; {checked}", flush=True)
        finally:
            server.stop()
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"label": args.label, "corvane": args.corvane, "store": args.store, "braids_before": count,
                       "rows": rows}, f, indent=1)


def fill(server, braids, connections=8):
    """Stores `braids` braids of index keys at their limits through `server`: REST creates over
    `connections` connections. Answers the bytes sent and what the server wrote meanwhile."""
    total = {"n": 0}
    lock = threading.Lock()
    failed = []
    io_before = server.io()

    def worker(first, step):
        conn = http.client.HTTPConnection("127.0.0.1", server.ports["http"], timeout=120)
        for i in range(first, braids, step):
            body = json.dumps({"data_hash": text_of("sha256:fill-", i, IDENTIFIER_MAX), "mime_type": "text/plain",
                               "size": 1, "was_attributed_to": text_of("did:key:fill-", i, IDENTIFIER_MAX),
                               "tags": [text_of(f"tag{(i * 7919 + k * 104729) % 1000003:08d}-", i, TAG_MAX)
                                        for k in range(3)]})
            conn.request("POST", "/api/v1/braids", body=body, headers={"Content-Type": "application/json"})
            reply = conn.getresponse()
            reply.read()
            if reply.status != 201:
                failed.append(f"create {i}: {reply.status}")
                break
            with lock:
                total["n"] += len(body)
        conn.close()

    threads = [threading.Thread(target=worker, args=(k, connections)) for k in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failed:
        sys.exit(failed[0])
    io_after = server.io()
    return total["n"], io_after["write_bytes"] - io_before["write_bytes"], io_after["wchar"] - io_before["wchar"]


def build(args):
    if os.path.exists(args.store):
        sys.exit(f"{args.store} exists")
    server = Server(args.corvane, args.store)
    started = time.monotonic()
    sent, written, wchar = fill(server, args.braids)
    server.stop()
    print(f"built {args.store}: {args.braids} braids, {sent:,} B of requests, write_bytes {written:,}, "
          f"wchar {wchar:,}, {time.monotonic() - started:.0f} s, file {os.path.getsize(args.store):,} B")


def tag_rows(args):
    """What creates of n tags spread over the tag index write (n from 16 to the limit and past it),
    with short and 1 KiB tags and 71- and 512-byte hashes, on a fresh store or on a copy of a store
    of `build`; accepted creates read back as sent, refused ones write nothing and store nothing."""
    base = counted_base(args)
    rows = []
    with tempfile.TemporaryDirectory(prefix="corvane-tag-rows-", dir=base) as tmp:
        path = store_in(tmp, args)
        server = Server(args.corvane, path)
        server.connect()
        try:
            for rep in range(args.repeat):
                for hash_bytes in (71, 512):
                    for n in args.counts:
                        for tag_bytes in (24, TAG_MAX):
                            if n > 1000 and tag_bytes == TAG_MAX:
                                continue
                            h = text_of(f"sha256:r{rep}{args.seq}-{hash_bytes}-{n}-{tag_bytes}-", 0, hash_bytes)
                            tags = [text_of(f"tag{s * 1000003 // n + rep * 7:08d}-{args.seq}-", 0, tag_bytes)
                                    for s in range(n)]
                            line = (json.dumps({"jsonrpc": "2.0", "method": "braid.create", "id": 1,
                                                "params": create_params(h, tags)}) + "\n").encode()
                            count_before = stored_count(server)
                            before = server.io()
                            answer = server.jsonrpc_line(line)
                            after = server.io()
                            written = after["write_bytes"] - before["write_bytes"]
                            stored = stored_count(server) - count_before
                            bound = stated_bound(len(line), stored, n if stored else 0)
                            if stored:
                                ok, mismatch = check_stored(server, [expect(h, tags)])
                                outcome = "stored, " + ("read back as sent" if ok else mismatch)
                            else:
                                outcome = "refused: " + refusal_of(answer, "jsonrpc")[:120]
                            row = {"run": rep, "hash": hash_bytes, "tags": n, "tag_bytes": tag_bytes,
                                   "request": len(line), "braids": stored, "outcome": outcome,
                                   "write_bytes": written, "wchar": after["wchar"] - before["wchar"],
                                   "bound": bound, "ratio": written / bound}
                            rows.append(row)
                            print(f"{args.label}: run {rep} hash {hash_bytes} tags {n} x {tag_bytes} B: "
                                  f"request {len(line):,} B, {outcome}; write_bytes {written:,}, "
                                  f"bound {bound:,}, {written / bound:.2f}", flush=True)
        finally:
            server.stop()
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"label": args.label, "corvane": args.corvane, "store": args.store, "rows": rows}, f, indent=1)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="what", required=True)
    b = sub.add_parser("build")
    b.add_argument("store")
    b.add_argument("--braids", type=int, default=5500)
    b.add_argument("corvane")
    m = sub.add_parser("measure")
    m.add_argument("corvane")
    m.add_argument("--store", help="a store file to copy and measure on (default: a fresh store)")
    m.add_argument("--prefill", type=int, default=0,
                   help="first store this many braids of keys at their limits through the same server")
    m.add_argument("--dir", default=os.getcwd(), help="where the fresh store goes (default: here)")
    m.add_argument("--label", default="")
    m.add_argument("--json")
    m.add_argument("--repeat", type=int, default=1)
    m.add_argument("--seq", default="")
    t = sub.add_parser("tag-rows")
    t.add_argument("corvane")
    t.add_argument("--store", help="a store file to copy and measure on (default: a fresh store)")
    t.add_argument("--dir", default=os.getcwd(), help="where the fresh store goes (default: here)")
    t.add_argument("--counts", type=lambda v: [int(x) for x in v.split(",")], default=[16, 32, 48, 64, 65, 20000])
    t.add_argument("--label", default="")
    t.add_argument("--json")
    t.add_argument("--repeat", type=int, default=3)
    t.add_argument("--seq", default="")
    a = p.parse_args()
    {"build": build, "measure": measure, "tag-rows": tag_rows}[a.what](a)


if __name__ == "__main__":
    main()
