#!/usr/bin/env python3
"""Time from a dev server's listen() to its route answering through the proxy.

Starts the application (build/bin/kestrav) with a throw-away HOME, then runs
`kestrav-cli web <dev server>` N times without --port, so every route comes
from port detection. The dev server records CLOCK_MONOTONIC right after
listen(); the driver asks the proxy for web.localhost every millisecond and
records when the answer first comes from the dev server. Run inside a private
network namespace (run.sh does this) so the fixed ports 4761 and 8080 are ours.
"""
import os, signal, socket, statistics, subprocess, sys, tempfile, time

BIN = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
RUNS = int(os.environ.get("RUNS", "20"))
PORT = 8765

DEV_SERVER = r"""
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
open(sys.argv[2], "w").write(str(time.monotonic_ns()))
while True:
    c, _ = s.accept()
    c.recv(65536)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\ndev")
    c.close()
"""


def wait_port(port, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.01)
    sys.exit(f"port {port} did not open")


def proxy_answers():
    try:
        c = socket.create_connection(("127.0.0.1", 8080), timeout=1)
        c.sendall(b"GET / HTTP/1.1\r\nHost: web.localhost\r\n\r\n")
        data = b""
        while True:
            d = c.recv(4096)
            if not d:
                break
            data += d
        c.close()
        return data.startswith(b"HTTP/1.1 200") and data.endswith(b"dev")
    except OSError:
        return False


def main():
    home = tempfile.mkdtemp(prefix="kestrav-bench-")
    env = dict(os.environ, HOME=home)
    app = subprocess.Popen([os.path.join(BIN, "kestrav")], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(4761)
        wait_port(8080)
        script = os.path.join(home, "dev_server.py")
        open(script, "w").write(DEV_SERVER)
        stamp = os.path.join(home, "listened")
        samples = []
        for _ in range(RUNS):
            if os.path.exists(stamp):
                os.unlink(stamp)
            cli = subprocess.Popen([os.path.join(BIN, "kestrav-cli"), "web", sys.executable,
                                    script, str(PORT), stamp], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 20
            while not proxy_answers():
                if time.monotonic() > deadline:
                    sys.exit("route never answered")
                time.sleep(0.001)
            answered = time.monotonic_ns()
            listened = int(open(stamp).read())
            samples.append((answered - listened) / 1e6)
            cli.send_signal(signal.SIGINT)
            cli.wait(timeout=20)
        print(f"listen() -> route answering through the proxy, {RUNS} runs: "
              f"median {statistics.median(samples):.0f} ms, "
              f"min {min(samples):.0f} ms, max {max(samples):.0f} ms")
        print("samples (ms, sorted):", " ".join(f"{x:.0f}" for x in sorted(samples)))
    finally:
        app.send_signal(signal.SIGTERM)
        app.wait(timeout=10)


if __name__ == "__main__":
    main()
