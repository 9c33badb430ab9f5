#!/usr/bin/env python3
"""A relay that misbehaves like a bad link, for the fault suite:

    fault_relay.py [--rate BYTES] [--stop DIR:AFTER:SECS] rsh HOST CMD...
    fault_relay.py [--rate BYTES] [--stop DIR:AFTER:SECS] [--sockbuf BYTES]
                   tcp PORT TARGET

"rsh" runs CMD as a remote shell would and relays its standard input and
output; "tcp" listens on 127.0.0.1:PORT for one connection and relays it to
127.0.0.1:TARGET.  DIR is "up" (towards the server), "down" (from the
server) or "both".  --stop stops relaying DIR for SECS seconds once AFTER
bytes have passed (both ways together); --rate limits each direction to
about BYTES a second (in slices of a tenth of a second, so the link never
goes quiet).  --sockbuf bounds the send and receive buffers of both of
the relay's sockets, so that a stopped direction soon stops the writer
behind it rather than taking in megabytes.  In "tcp" form the relay prints
"listening" once it listens.
Every wait is bounded: the relay gives up after 120 s without traffic."""
import os
import select
import socket
import subprocess
import sys
import time

IDLE_LIMIT = 120


class Link:
    def __init__(self, rate, stop):
        self.rate = rate
        self.stop = stop          # (dirs, after, secs) or None
        self.stopped_until = {}   # direction -> monotonic end of stop
        self.total = 0

    def blocked(self, direction):
        return time.monotonic() < self.stopped_until.get(direction, 0)

    def passed(self, direction, n):
        self.total += n
        if self.stop and self.total >= self.stop[1]:
            dirs, _, secs = self.stop
            for d in dirs:
                self.stopped_until[d] = time.monotonic() + secs
            self.stop = None

    def chunk(self):
        return max(1, self.rate // 10) if self.rate else 65536


def write_all(fd, data, rate):
    """Writes data to fd, in rate-limited slices when a rate is set."""
    step = max(1, rate // 10) if rate else len(data)
    for i in range(0, len(data), step):
        view = memoryview(data)[i:i + step]
        while view:
            view = view[os.write(fd, view):]
        if rate:
            time.sleep(0.1)


def pump(link, ends):
    """ends maps a direction to (read fd, write fd, close the write side);
    relays until the server's side ("down") has ended, as a remote shell
    ends with its command, or the link has been idle too long.  A
    direction whose read ends or whose write fails is closed."""
    open_dirs = dict(ends)
    last = time.monotonic()
    while "down" in open_dirs:
        ready_dirs = [d for d in open_dirs if not link.blocked(d)]
        fds = {open_dirs[d][0]: d for d in ready_dirs}
        ready, _, _ = select.select(list(fds), [], [], 0.1)
        if ready:
            last = time.monotonic()
        elif time.monotonic() - last > IDLE_LIMIT:
            return
        for fd in ready:
            d = fds[fd]
            try:
                data = os.read(fd, link.chunk())
            except OSError:
                data = b""
            wfd, close_w = open_dirs[d][1], open_dirs[d][2]
            if not data:
                close_w()
                del open_dirs[d]
                continue
            try:
                write_all(wfd, data, link.rate)
            except OSError:
                close_w()
                del open_dirs[d]
                continue
            link.passed(d, len(data))


def run_rsh(link, command):
    os.set_blocking(0, True)
    os.set_blocking(1, True)
    child = subprocess.Popen(command, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, bufsize=0)
    up_w, down_r = child.stdin.fileno(), child.stdout.fileno()

    def close_up():
        try:
            child.stdin.close()
        except OSError:
            pass
    pump(link, {"up": (0, up_w, close_up),
                "down": (down_r, 1, lambda: None)})
    return child.wait()


def bound_buffers(s, size):
    """Sets small buffers before the connection exists, where they also
    bound the window that TCP offers the peer (an accepted socket takes
    them from its listener)."""
    if size:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, size)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)


def run_tcp(link, port, target, sockbuf):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as ls:
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        bound_buffers(ls, sockbuf)
        ls.bind(("127.0.0.1", port))
        ls.listen(1)
        print("listening", flush=True)
        ls.settimeout(IDLE_LIMIT)
        near, _ = ls.accept()
    far = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    bound_buffers(far, sockbuf)
    far.settimeout(IDLE_LIMIT)
    far.connect(("127.0.0.1", target))
    far.settimeout(None)

    def shut(s):
        def f():
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        return f
    pump(link, {"up": (near.fileno(), far.fileno(), shut(far)),
                "down": (far.fileno(), near.fileno(), shut(near))})
    near.close()
    far.close()
    return 0


def main(argv):
    rate, stop, sockbuf = 0, None, 0
    while argv and argv[0].startswith("--"):
        opt, val = argv[0], argv[1]
        argv = argv[2:]
        if opt == "--rate":
            rate = int(val)
        elif opt == "--sockbuf":
            sockbuf = int(val)
        elif opt == "--stop":
            d, after, secs = val.split(":")
            dirs = ["up", "down"] if d == "both" else [d]
            stop = (dirs, int(after), float(secs))
    link = Link(rate, stop)
    if argv[0] == "rsh":
        return run_rsh(link, argv[2:])
    return run_tcp(link, int(argv[1]), int(argv[2]), sockbuf)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
