#!/usr/bin/env python3
"""Hostile clients for the proxy benchmarks.
  heads_client.py big PORT HOST COUNT CONCURRENCY HEAD_BYTES
      COUNT requests whose heads are HEAD_BYTES long, CONCURRENCY at a time;
      prints how many got a 200.
  heads_client.py trickle PORT COUNT SECONDS
      COUNT connections that send one byte of a head every second for
      SECONDS, then close; prints how many were held open."""
import asyncio
import socket
import sys
import threading


def big(port, host, count, concurrency, size):
    head = (f"GET /small.html HTTP/1.1\r\nHost: {host}\r\nX-Pad: ".encode() +
            b"x" * max(0, size - 64) + b"\r\n\r\n")
    ok = [0]
    left = [count]
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            try:
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(head)
                data = b""
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    data += b
                s.close()
                if data.startswith(b"HTTP/1.1 200") or data.startswith(b"HTTP/1.0 200"):
                    with lock:
                        ok[0] += 1
            except OSError:
                pass

    threads = [threading.Thread(target=worker) for _ in range(concurrency)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"{ok[0]} of {count} answered 200")


async def trickle(port, count, seconds):
    held = []
    for _ in range(count):
        try:
            _, w = await asyncio.open_connection("127.0.0.1", port)
            w.write(b"GET / HTTP/1.1\r\nX-Slow: ")
            held.append(w)
        except OSError:
            break
    print(f"{len(held)} trickling connections open", flush=True)
    for _ in range(seconds):
        await asyncio.sleep(1)
        for w in held:
            try:
                w.write(b"x")
            except Exception:  # noqa: BLE001 - a connection the proxy ended
                pass
    for w in held:
        w.close()


if sys.argv[1] == "big":
    big(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
else:
    asyncio.run(trickle(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
