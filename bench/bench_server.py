"""A corvane server for the bench scripts, and one newline TCP exchange with it.

start() runs the given corvane executable with every listener on 127.0.0.1
at a port of the system's choosing and the given storage arguments, and
answers the process with the port of its newline-delimited JSON-RPC
listener once the server logs it; stop() ends it with SIGINT.
"""

import re
import signal
import socket
import subprocess
import sys
import threading


def start(corvane, storage_args, env=None):
    server = subprocess.Popen(
        [corvane, "server", "--http-address", "127.0.0.1:0", "--rpc-address", "127.0.0.1:0", "--port", "0",
         *storage_args],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    port = []
    ready = threading.Event()

    def read_log():
        for line in server.stdout:
            m = re.search(r"JSON-RPC 2.0 TCP \(newline-delimited\) listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                port.append(int(m.group(1)))
                ready.set()

    threading.Thread(target=read_log, daemon=True).start()
    if not ready.wait(30):
        server.kill()
        sys.exit("the server did not start")
    return server, port[0]


def exchange(port, line):
    """Sends one request line and answers the whole answer line."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(line)
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            answer += chunk
    return answer


def stop(server):
    server.send_signal(signal.SIGINT)
    server.wait(60)
