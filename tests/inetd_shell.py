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


def write_all(fd, data):
    """Writes all of data to fd, waiting while it is full (the program at
    its other end may have made it non-blocking)."""
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            select.select([], [fd], [], 60)


def relay(ours):
    """Copies standard input to the socket ours and the socket to standard
    output until the socket ends (or stays silent for a minute)."""
    ins = [0, ours.fileno()]
    while ins:
        ready, _, _ = select.select(ins, [], [], 60)
        if not ready:
            break
        for fd in ready:
            if fd == 0:
                try:
                    data = os.read(0, 65536)
                except BlockingIOError:
                    continue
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
                if data:
                    write_all(1, data)
                else:
                    ins.remove(fd)
                    if 0 in ins:
                        ins.remove(0)
    ours.close()


def main():
    words, _host, program = sys.argv[1], sys.argv[2], sys.argv[3]
    ours, theirs = socket.socketpair()
    child = subprocess.Popen([program, "--daemon"] + words.split(),
                             stdin=theirs, stdout=theirs)
    theirs.close()
    relay(ours)
    sys.exit(child.wait(timeout=60))


if __name__ == "__main__":
    main()
