#!/usr/bin/env python3
"""Opens N connections to the proxy at once, each sending one request, and
checks that every one gets a whole 200 response. Prints a summary and exits
non-zero on any failure.
usage: load_client.py PORT HOST_HEADER PATH EXPECTED_BODY_BYTES [N]"""
import asyncio
import sys
import time

port, host, path, body_len = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
count = int(sys.argv[5]) if len(sys.argv) > 5 else 1000


async def one(i, opened):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        opened.append(i)
        writer.write(f"GET {path} HTTP/1.1\r\nHost: {host}\r\n"
                     "Connection: keep-alive\r\n\r\n".encode())
        await writer.drain()
        data = await asyncio.wait_for(reader.read(-1), timeout=60)
        writer.close()
        head, _, body = data.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 200 ") or len(body) != body_len:
            return f"bad response: {head[:60]!r}, {len(body)} body bytes"
        return None
    except Exception as e:  # noqa: BLE001 - every failure is reported
        return f"{type(e).__name__}: {e}"


async def main():
    opened = []
    start = time.monotonic()
    results = await asyncio.gather(*(one(i, opened) for i in range(count)))
    failures = [r for r in results if r]
    print(f"{count} connections, {count - len(failures)} ok, {len(failures)} failed, "
          f"{time.monotonic() - start:.2f}s")
    for f in sorted(set(failures))[:5]:
        print("  failure:", f)
    return 1 if failures else 0


sys.exit(asyncio.run(main()))
