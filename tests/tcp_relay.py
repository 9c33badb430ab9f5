#!/usr/bin/env python3
"""A connect program for DULVO_CONNECT_PROG: connects to HOST PORT and
relays its standard input and output to that connection.

    tcp_relay.py HOST PORT [RECORD [WORD...]]

With RECORD, the host and the further words are written to that file, one
per line, before connecting (so a test can see what the shell passed)."""
import socket
import sys

from stdio_relay import relay_stdio


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    if len(sys.argv) > 3:
        with open(sys.argv[3], "w") as f:
            f.write("\n".join([host] + sys.argv[4:]) + "\n")
    conn = socket.create_connection((host, port), timeout=30)
    conn.settimeout(None)
    relay_stdio(conn)


if __name__ == "__main__":
    main()
