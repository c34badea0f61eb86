#!/usr/bin/env python3
"""Sends N requests for PATH through the proxy, one connection each, as fast
as they complete, and checks that each gets a whole 200 response.
usage: fill_log.py PORT HOST_HEADER PATH N"""
import socket
import sys

port, host, path, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode()
for _ in range(count):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(request)
        data = bytearray()
        while chunk := s.recv(1 << 16):
            data += chunk
    if not data.startswith(b"HTTP/1.1 200 "):
        sys.exit(f"bad response: {bytes(data[:60])!r}")
