"""Relays this process's standard input and output to a socket, for the
stand-in launchers and connect programs of the tests."""
import os
import select
import socket


def write_all(fd, data, idle=60):
    """Writes all of data to fd, waiting while it is full: the program at
    the other end of standard output may have made it non-blocking."""
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            select.select([], [fd], [], idle)


def relay_stdio(sock, idle=60):
    """Copies standard input to sock and sock to standard output until
    the socket closes (or idle seconds pass without data); the end of
    standard input is passed on as a half-close."""
    ins = [0, sock.fileno()]
    while ins:
        ready, _, _ = select.select(ins, [], [], idle)
        if not ready:
            return
        for fd in ready:
            if fd == 0:
                try:
                    data = os.read(0, 65536)
                except BlockingIOError:
                    continue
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
            write_all(1, data, idle)
