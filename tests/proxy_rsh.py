#!/usr/bin/env python3
"""A stand-in remote shell that runs the server command on this machine
and relays its standard input and output, acting once on the way:

    proxy_rsh.py ACTION HOST COMMAND...

ACTION "modify:N:FILE:OFFSET" overwrites 64 bytes of FILE at OFFSET as soon
as N bytes have come from the server, before they are passed on;
"unlink:N:FILE" removes FILE at that point instead; "grow-on-success:FILE"
appends a byte to FILE when the server's first success report (a framed
message, protocol 30 and later) comes by; "stall:N:SECS" stops relaying in
both directions for SECS seconds once N bytes have come from the server,
and at the end closes its output a moment before it exits, as a remote
shell winding up its connection does."""
import os
import select
import subprocess
import sys
import time


def main():
    action, _host, *command = sys.argv[1:]
    # The client may hand over a non-blocking output; a relay that writes
    # more than a socket buffer at once needs it blocking.
    os.set_blocking(1, True)
    child = subprocess.Popen(command, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, bufsize=0)
    kind, _, rest = action.partition(":")
    trigger = None
    if kind == "modify":
        n, path, offset = rest.split(":")
        trigger = (int(n), path, int(offset))
    elif kind == "unlink":
        n, path = rest.split(":")
        trigger = (int(n), path, None)
    on_success = rest if kind == "grow-on-success" else None
    stall = None
    if kind == "stall":
        n, secs = rest.split(":")
        stall = (int(n), float(secs))
    # The server's stream: 9 bytes of set-up (version, flags, seed), then
    # frames of a 4-byte header and their payload.
    raw_left, frame_buf, frame_left = 9, b"", 0

    from_server = 0
    ins = {0: child.stdin, child.stdout.fileno(): None}
    while ins:
        ready, _, _ = select.select(list(ins), [], [], 30)
        if not ready:
            break
        for fd in ready:
            data = os.read(fd, 65536)
            if fd == 0:
                try:
                    if data:
                        child.stdin.write(data)
                        continue
                    child.stdin.close()
                except BrokenPipeError:
                    pass  # the server is gone: drop its input
                del ins[0]
                continue
            if not data:
                # The server is done: like a remote shell, end with it.
                ins = {}
                break
            from_server += len(data)
            if on_success:
                pos = 0
                while pos < len(data) and on_success:
                    if raw_left:
                        step = min(raw_left, len(data) - pos)
                        raw_left -= step
                    elif frame_left:
                        step = min(frame_left, len(data) - pos)
                        frame_left -= step
                    else:
                        step = min(4 - len(frame_buf), len(data) - pos)
                        frame_buf += data[pos:pos + step]
                        if len(frame_buf) == 4:
                            hdr = int.from_bytes(frame_buf, "little")
                            frame_buf, frame_left = b"", hdr & 0xFFFFFF
                            if (hdr >> 24) - 7 == 100:
                                with open(on_success, "ab") as f:
                                    f.write(b"+")
                                on_success = None
                    pos += step
            if stall and from_server >= stall[0]:
                time.sleep(stall[1])
                stall = None
            if trigger and from_server >= trigger[0] and trigger[2] is None:
                os.unlink(trigger[1])
                trigger = None
            if trigger and from_server >= trigger[0]:
                with open(trigger[1], "r+b") as f:
                    f.seek(trigger[2])
                    old = f.read(64)
                    f.seek(trigger[2])
                    f.write(bytes(b ^ 0x5A for b in old))
                trigger = None
            os.write(1, data)
    status = child.wait()
    if kind == "stall":
        os.close(1)
        time.sleep(0.2)
    sys.exit(status)


if __name__ == "__main__":
    main()
