#!/usr/bin/env python3
"""A stand-in remote shell that plays an inetd-style launcher: it starts the
daemon with the connection on a socket as its standard input and output,
and relays its own standard input and output to that socket:

    inetd_shell.py DAEMON-WORDS HOST PROGRAM --server --daemon .

DAEMON-WORDS are the daemon's extra options, separated by spaces; the
program is started as PROGRAM --daemon DAEMON-WORDS, without --server, as
a launcher would."""
import os
import select
import socket
import subprocess
import sys


def main():
    words, _host, program = sys.argv[1], sys.argv[2], sys.argv[3]
    ours, theirs = socket.socketpair()
    child = subprocess.Popen([program, "--daemon"] + words.split(),
                             stdin=theirs, stdout=theirs)
    theirs.close()
    # The client may have made its end of our standard input and output
    # non-blocking (the same open file): write whole, blocking.
    os.set_blocking(0, True)
    os.set_blocking(1, True)
    ins = [0, ours.fileno()]
    while ins:
        ready, _, _ = select.select(ins, [], [], 60)
        if not ready:
            break
        for fd in ready:
            if fd == 0:
                data = os.read(0, 65536)
                if data:
                    ours.sendall(data)
                else:
                    ours.shutdown(socket.SHUT_WR)
                    ins.remove(0)
            else:
                try:
                    data = ours.recv(65536)
                except ConnectionResetError:
                    data = b""
                if not data:
                    ins.remove(fd)
                    if 0 in ins:
                        ins.remove(0)
                view = memoryview(data)
                while view:
                    view = view[os.write(1, view):]
    ours.close()
    # A daemon killed by a signal ends us as it would end a shell.
    code = child.wait(timeout=60)
    sys.exit(128 - code if code < 0 else code)


if __name__ == "__main__":
    main()
