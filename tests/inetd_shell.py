#!/usr/bin/env python3
"""A stand-in remote shell that plays an inetd-style launcher: it starts the
daemon with the connection on a socket as its standard input and output,
and relays its own standard input and output to that socket:

    inetd_shell.py DAEMON-WORDS HOST PROGRAM --server --daemon .

DAEMON-WORDS are the daemon's extra options, separated by spaces; the
program is started as PROGRAM --daemon DAEMON-WORDS, without --server, as
a launcher would."""
import socket
import subprocess
import sys

from stdio_relay import relay_stdio


def main():
    words, _host, program = sys.argv[1], sys.argv[2], sys.argv[3]
    ours, theirs = socket.socketpair()
    child = subprocess.Popen([program, "--daemon"] + words.split(),
                             stdin=theirs, stdout=theirs)
    theirs.close()
    relay_stdio(ours)
    ours.close()
    # A daemon killed by a signal ends us as it would end a shell.
    code = child.wait(timeout=60)
    sys.exit(128 - code if code < 0 else code)


if __name__ == "__main__":
    main()
