"""Relays this process's standard input and output to a socket, for the
stand-in launchers and connect programs of the tests."""
import os
import select
import socket


def relay_stdio(sock, idle=60):
    """Copies standard input to sock and sock to standard output until
    the socket closes (or idle seconds pass without data); the end of
    standard input is passed on as a half-close."""
    # The client may have made its end of our standard input and output
    # non-blocking (the same open file): write whole, blocking.
    os.set_blocking(0, True)
    os.set_blocking(1, True)
    ins = [0, sock.fileno()]
    while ins:
        ready, _, _ = select.select(ins, [], [], idle)
        if not ready:
            return
        for fd in ready:
            if fd == 0:
                data = os.read(0, 65536)
                if data:
                    sock.sendall(data)
                else:
                    sock.shutdown(socket.SHUT_WR)
                    ins.remove(0)
                continue
            try:
                data = sock.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                return
            view = memoryview(data)
            while view:
                view = view[os.write(1, view):]
