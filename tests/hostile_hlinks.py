#!/usr/bin/env python3
"""A scripted sender with hostile hard-link data, run as the remote shell
of a pull with --hard-links:

    dulvo -aH -e "hostile_hlinks.py SCENARIO" host:x dst/

It speaks protocol 31 and sends one file list (two with incremental
recursion) whose hard-link references are wrong in the way SCENARIO
names, then answers requests with file data until the run ends."""
import struct
import sys

from hostile_sender import (DIR, FILE, LINK, finish, handshake,
                            serve_requests, varlong)

EXT, HLINKED, FIRST = 0x0004, 0x0200, 0x1000


def name(n):
    b = n.encode()
    return bytes([len(b)]) + b


def fields(mode, size=5, target=None):
    out = varlong(size, 3) + varlong(1_600_000_000, 4) + \
        struct.pack("<i", mode)
    if target is not None:
        out += varlong(len(target), 1, 4) + target.encode()
    return out


def plain(n, mode, target=None):
    flags = bytes([1]) if n == "." else struct.pack("<H", EXT)
    return flags + name(n) + fields(mode, 4096 if mode == DIR else 5,
                                    target)


def first(n, mode=FILE, target=None):
    return struct.pack("<H", EXT | HLINKED | FIRST) + name(n) + \
        fields(mode, target=target)


def member(n, ref, mode=None):
    """A member naming ref as its group's first; with mode its own fields
    follow (a first member in an earlier list)."""
    out = struct.pack("<H", EXT | HLINKED) + name(n) + varlong(ref, 1, 4)
    return out + (fields(mode) if mode is not None else b"")


# Without incremental recursion "." is index 0 and the rest follow.
ONE_LIST = {
    "beyond": [first("a"), member("b", 9)],
    "self": [first("a"), member("b", 2)],
    "later": [member("b", 2), first("a")],
    "dir": [plain("d", DIR), member("b", 1)],
    "hlinked-dir": [struct.pack("<H", EXT | HLINKED | FIRST) + name("d")
                    + fields(DIR)],
    "negative": [first("a"), member("b", -5)],
    # not hostile: the leader (1) is not sent, its waiting members lead
    "leader-not-sent": [first("a"), member("b", 1), member("c", 1)],
}

# With it "." is index 1 and the top entry 2; the list of "." starts at
# 4 (3 stands for the directory itself): x (4) and y (5).
TWO_LISTS = {
    # a member naming a plain file of an earlier list as its group
    "earlier-plain": ([plain("p", FILE)], [member("x", 2, FILE)]),
    # a regular file joining a symlink's group
    "mixed-type": ([first("s", LINK, "elsewhere")],
                   [member("x", 2, FILE)]),
    # a group's first in the gap before the list (its directory's index)
    "gap": ([first("p")], [member("x", 2, FILE), member("y", 3, FILE)]),
}


def main():
    scenario = sys.argv[1]
    inc = scenario in TWO_LISTS
    p = handshake(inc)
    if not inc:
        p.put(plain(".", DIR) + b"".join(ONE_LIST[scenario]) + b"\0")
        p.flush()
    else:
        top, sub = TWO_LISTS[scenario]
        p.put(plain(".", DIR) + b"".join(top) + b"\0")
        p.put_ndx(-101)
        p.put(b"".join(sub) + b"\0")
        p.put_ndx(-2)
        p.flush()
    if scenario == "leader-not-sent":
        serve_requests(p, {2: b"new data\n"}, not_sent=(1,))
    else:
        serve_requests(p, {}, lists=1 if inc else 0)
    finish(p)


if __name__ == "__main__":
    main()
