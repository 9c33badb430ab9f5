#!/usr/bin/env python3
"""A small HTTP CONNECT proxy for the tests, on a loopback port:

    http_proxy.py PORT-FILE [--auth USER:PASS] [--deny] [--log FILE]

It writes the port it listens on to PORT-FILE, then serves until it is
killed.  Each request's first line is appended to the log.  With --auth a
request without those Basic credentials gets 407; with --deny every
request gets 403.  Only loopback targets are relayed.  The 200 reply
carries a header line, as real proxies send."""
import base64
import os
import select
import socket
import sys
import threading


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 65536:
        chunk = conn.recv(1)
        if not chunk:
            return None
        data += chunk
    return data.decode("latin-1").split("\r\n")


def relay(a, b):
    socks = [a, b]
    while True:
        ready, _, _ = select.select(socks, [], [], 120)
        if not ready:
            return
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def serve(conn, opts):
    with conn:
        lines = read_head(conn)
        if not lines:
            return
        if opts["log"]:
            with open(opts["log"], "a") as f:
                f.write(lines[0] + "\n")
        if opts["deny"]:
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\n\r\n")
            return
        if opts["auth"]:
            want = "Proxy-Authorization: Basic " + base64.b64encode(
                opts["auth"].encode()).decode()
            if want not in lines:
                conn.sendall(b"HTTP/1.0 407 Proxy Authentication "
                             b"Required\r\n\r\n")
                return
        words = lines[0].split()
        if len(words) != 3 or words[0] != "CONNECT":
            conn.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\n")
            return
        host, _, port = words[1].rpartition(":")
        if host not in ("127.0.0.1", "::1", "localhost"):
            conn.sendall(b"HTTP/1.0 403 Not Loopback\r\n\r\n")
            return
        try:
            target = socket.create_connection((host, int(port)), timeout=30)
        except OSError:
            conn.sendall(b"HTTP/1.0 502 Bad Gateway\r\n\r\n")
            return
        with target:
            target.settimeout(None)
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n"
                         b"Proxy-Agent: test-proxy\r\n\r\n")
            relay(conn, target)


def main():
    opts = {"auth": None, "deny": False, "log": None}
    args = sys.argv[2:]
    while args:
        a = args.pop(0)
        if a == "--auth":
            opts["auth"] = args.pop(0)
        elif a == "--deny":
            opts["deny"] = True
        elif a == "--log":
            opts["log"] = args.pop(0)
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(lsock.getsockname()[1]))
    os.rename(tmp, sys.argv[1])
    while True:
        conn, _ = lsock.accept()
        threading.Thread(target=serve, args=(conn, opts), daemon=True).start()


if __name__ == "__main__":
    main()
