#!/usr/bin/env python3
"""A stand-in remote shell that reaches a daemon listening on a loopback
TCP port: it connects to 127.0.0.1:PORT and relays its standard input and
output to the connection, ignoring the command it is given:

    tcp_shell.py PORT HOST PROGRAM --server --daemon ."""
import socket
import sys

from inetd_shell import relay


def main():
    sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])),
                                    timeout=30)
    sock.settimeout(None)
    relay(sock)


if __name__ == "__main__":
    main()
