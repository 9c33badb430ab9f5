"""Attributes end to end: -a between two real trees leaves them equal as
find sees them (owners, groups, modes, times, devices, FIFOs, sockets),
locally and over real ssh, and a second run has nothing to do; owners
and groups map by name between two user databases over ssh, or keep
their numbers, or follow --usermap/--groupmap/--chown rules; a user who
may not set what the list asks for gets the errors and exit code 23 while
the other files still arrive."""
import os
import pathlib
import re
import shlex
import shutil
import socket
import stat
import subprocess
import tempfile

import pytest

from conftest import DULVO, run

IS_ROOT = os.geteuid() == 0
needs_root = pytest.mark.skipif(not IS_ROOT,
                                reason="owners, groups and devices need root")

# Times are whole seconds in the past: the file list carries seconds only.
T0 = 1_500_000_000
FIND_FMT = "%M %u %g %s %T@ %p %l\n"


def find_listing(root):
    """find's view of a tree; symlink times are left out, since the
    times of links are never set on the receiving side."""
    out = subprocess.run(["find", ".", "-printf", FIND_FMT], cwd=root,
                         capture_output=True, text=True, check=True).stdout
    lines = []
    for line in out.splitlines():
        if line.startswith("l"):
            f = line.split(" ")
            f[4] = "-"
            line = " ".join(f)
        lines.append(line)
    return sorted(lines)


def make_real_tree(src):
    """Every kind of item with a spread of owners, groups and modes."""
    src.mkdir()
    items = []

    def add(p, uid=0, gid=0, mode=None):
        items.append((p, uid, gid, mode))

    (src / "plain").write_bytes(os.urandom(100_000))
    add(src / "plain", 1234, 4321, 0o640)
    (src / "empty").write_bytes(b"")
    add(src / "empty", 65534, 65534, 0o600)
    (src / "setuid").write_text("#!/bin/sh\n")
    add(src / "setuid", 0, 0, 0o4755)
    (src / "a" / "b").mkdir(parents=True)
    add(src / "a", 1000, 1000, 0o2775)
    (src / "a" / "b" / "deep").write_text("deep")
    add(src / "a" / "b" / "deep", 4000, 4001, 0o444)
    add(src / "a" / "b", 0, 4001, 0o710)
    (src / "sticky").mkdir()
    add(src / "sticky", 0, 0, 0o1777)
    os.symlink("../plain", src / "a" / "link")
    os.lchown(src / "a" / "link", 777, 888)
    os.symlink("/nowhere/at/all", src / "dangling")
    os.mknod(src / "cdev", 0o620 | stat.S_IFCHR, os.makedev(1, 7))
    add(src / "cdev", 0, 5, None)
    os.mknod(src / "a" / "bdev", 0o660 | stat.S_IFBLK, os.makedev(7, 200))
    add(src / "a" / "bdev", 0, 6, None)
    os.mkfifo(src / "a" / "fifo", 0o644)
    add(src / "a" / "fifo", 55, 66, 0o604)
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(src / "sock"))
    add(src / "sock", 3000, 3000, 0o755)
    for p, uid, gid, mode in items:
        os.chown(p, uid, gid)
        if mode is not None:
            os.chmod(p, mode)
    for i, p in enumerate(sorted(src.rglob("*"), reverse=True)):
        if not p.is_symlink():
            os.utime(p, (T0 + i, T0 + i))
    os.utime(src, (T0 - 7, T0 - 7))


def stat_value(out, label):
    m = re.search(rf"^{label}: ([\d,]+)", out, re.M)
    assert m, out
    return int(m.group(1).replace(",", ""))


@needs_root
@pytest.mark.parametrize("how", ["local", "ssh-push", "ssh-pull"])
def test_archive_mode_makes_trees_equal(tmp_path, how, request):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_real_tree(src)
    if how == "local":
        args = ["-a", f"{src}/", f"{dst}/"]
    else:
        rsh = request.getfixturevalue("sshd").rsh
        pre = ["-a", "-e", rsh, f"--dulvo-path={DULVO}"]
        args = pre + ([f"{src}/", f"127.0.0.1:{dst}/"] if how == "ssh-push"
                      else [f"127.0.0.1:{src}/", f"{dst}/"])
    r = run(args[:1] + ["-i"] + args[1:])
    assert r.returncode == 0, r.stderr
    # One line per item, the root included, each of them new.
    lines = r.stdout.splitlines()
    assert len(lines) == len(list(src.rglob("*"))) + 1, r.stdout
    assert all(ln[2:11] == "+" * 9 for ln in lines), r.stdout
    assert find_listing(dst) == find_listing(src)

    again = run(args[:1] + ["-i", "--stats"] + args[1:])
    assert again.returncode == 0, again.stderr
    assert not [ln for ln in again.stdout.splitlines()
                if re.match(r"[<>ch.*][fdLDS]", ln)], again.stdout
    assert stat_value(again.stdout, "Number of regular files transferred") \
        == 0
    assert stat_value(again.stdout, "Literal data") == 0
    assert stat_value(again.stdout, "Matched data") == 0
    assert find_listing(dst) == find_listing(src)


# ---- owners and groups between two user databases ---------------------------

# One name, a different id on each side; ids chosen far from real ones.
NAMES = {"client": (47001, 47101), "server": (48001, 48101)}
NONAME = (47002, 47102)  # known on neither side: travels as a number


def user_views(base):
    """A passwd and group file for each side: the system's own plus one
    user "dvmapuser" and one group "dvmapgrp" with that side's ids."""
    views = {}
    passwd = pathlib.Path("/etc/passwd").read_text()
    group = pathlib.Path("/etc/group").read_text()
    for side, (uid, gid) in NAMES.items():
        d = base / side
        d.mkdir()
        (d / "passwd").write_text(
            passwd + f"dvmapuser:x:{uid}:{gid}::/nonexistent:/bin/false\n")
        (d / "group").write_text(group + f"dvmapgrp:x:{gid}:\n")
        views[side] = d
    return views


def in_view(view, argv):
    """argv run in a mount namespace of its own that sees view's user
    database."""
    script = (f"mount --bind {view}/passwd /etc/passwd && "
              f"mount --bind {view}/group /etc/group && exec \"$@\"")
    return ["unshare", "-m", "sh", "-c", script, "sh"] + argv


@pytest.fixture
def two_databases(tmp_path):
    if not IS_ROOT:
        pytest.skip("a mount namespace per side needs root")
    views = user_views(tmp_path)
    probe = subprocess.run(in_view(views["server"],
                                   ["getent", "passwd", "dvmapuser"]),
                           capture_output=True, text=True)
    if probe.returncode != 0 or f":{NAMES['server'][0]}:" not in probe.stdout:
        pytest.skip(f"cannot give a process its own user database: "
                    f"{probe.stderr.strip()}")
    wrapper = tmp_path / "dulvo-in-server-view"
    wrapper.write_text("#!/bin/sh\nexec " + shlex.join(
        in_view(views["server"], [DULVO])) + " \"$@\"\n")
    wrapper.chmod(0o755)
    return views, wrapper


def ids_of(root):
    return {p.name: (p.lstat().st_uid, p.lstat().st_gid)
            for p in pathlib.Path(root).iterdir()}


@pytest.mark.parametrize("opts, expect", [
    # By name: the server's ids of the same names.
    ([], {"byname": NAMES["server"], "noname": NONAME, "root": (0, 0)}),
    # The names in the id lists after the file list instead of inline.
    (["--no-inc-recursive"],
     {"byname": NAMES["server"], "noname": NONAME, "root": (0, 0)}),
    (["--numeric-ids"],
     {"byname": NAMES["client"], "noname": NONAME, "root": (0, 0)}),
    # The first matching rule wins; a range maps every id inside it.
    (["--usermap=dvmap*:nobody,47002:3", "--groupmap=47100-47199:nogroup"],
     {"byname": (65534, 65534), "noname": (3, 65534), "root": (0, 0)}),
    # Everyone, root included.
    (["--chown=nobody:4242"],
     {"byname": (65534, 4242), "noname": (65534, 4242),
      "root": (65534, 4242)}),
], ids=["by-name", "id-lists", "numeric-ids", "map-rules", "chown"])
def test_owners_map_by_name_over_ssh(tmp_path, sshd, two_databases, opts,
                                     expect):
    views, wrapper = two_databases
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    for name, ids in (("byname", NAMES["client"]), ("noname", NONAME),
                      ("root", (0, 0))):
        (src / name).write_text(name)
        os.chown(src / name, *ids)
    argv = [DULVO, "-a", "-e", sshd.rsh, f"--dulvo-path={wrapper}"] + opts \
        + [f"{src}/", f"127.0.0.1:{dst}/"]
    r = subprocess.run(in_view(views["client"], argv), capture_output=True,
                       text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    assert ids_of(dst) == expect

    if not opts:
        # And back: the server's names map to the client's ids again.
        back = tmp_path / "back"
        argv = [DULVO, "-a", "-e", sshd.rsh, f"--dulvo-path={wrapper}",
                f"127.0.0.1:{dst}/", f"{back}/"]
        r = subprocess.run(in_view(views["client"], argv),
                           capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stderr
        assert ids_of(back) == ids_of(src)


# ---- what a user may not do ------------------------------------------------

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


@pytest.fixture
def open_tmp():
    """A directory other users may enter (pytest's own is private)."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="dulvo-nobody-"))
    base.chmod(0o755)
    yield base
    shutil.rmtree(base)


@needs_root
def test_errors_of_a_plain_user_end_in_code_23(open_tmp):
    src, dst = open_tmp / "src", open_tmp / "dst"
    src.mkdir()
    dst.mkdir()
    for name, data in (("rootfile", "same"), ("new", "new data")):
        (src / name).write_text(data)
    (src / "rootdir").mkdir()
    os.chmod(src / "rootfile", 0o604)
    (dst / "rootfile").write_text("same")
    os.chmod(dst / "rootfile", 0o644)
    (dst / "rootdir").mkdir()
    for p in (src / "rootfile", dst / "rootfile", src / "rootdir"):
        os.utime(p, (T0, T0))
    os.utime(dst / "rootdir", (T0 - 50, T0 - 50))
    os.utime(src, (T0, T0))
    os.chown(dst, 65534, 65534)
    os.utime(dst, (T0, T0))

    def as_nobody(*opts):
        return subprocess.run(
            NOBODY + [DULVO, "-a"] + list(opts) + [f"{src}/", f"{dst}/"],
            capture_output=True, text=True, timeout=60,
            stdin=subprocess.DEVNULL)

    # The root-owned items keep what they have; the new file arrives.
    r = as_nobody()
    assert r.returncode == 23, r.stderr
    errors = sorted(ln for ln in r.stderr.splitlines()
                    if ln.startswith("dulvo: "))
    assert errors == [
        f'dulvo: failed to set permissions on "{dst}/rootfile": '
        "Operation not permitted (1)",
        f'dulvo: failed to set times on "{dst}/rootdir": '
        "Operation not permitted (1)"], r.stderr
    assert "some files/attrs were not transferred" in r.stderr
    assert (dst / "new").read_text() == "new data"
    assert (dst / "new").stat().st_uid == 65534

    # As a pretended root the owners are tried too, and refused.
    os.utime(dst / "new", (T0 - 50, T0 - 50))
    r = as_nobody("--super", "-i")
    assert r.returncode == 23, r.stderr
    assert f'dulvo: chown "{dst}/." failed: Operation not permitted (1)' \
        in r.stderr
    assert re.search(rf'dulvo: chown "{dst}/\.new\.\w+" failed', r.stderr), \
        r.stderr
    assert r.stdout.splitlines() == [
        ".d....og... ./", ">f..t.og... new", ".f...p..... rootfile",
        ".d..t...... rootdir/"]
    assert (dst / "new").read_text() == "new data"


@pytest.mark.parametrize("opts, mode", [
    ("-rtK", 0o755),   # times alone: the mode stays
    ("-rtpK", 0o750),  # and the permissions
])
def test_keep_dirlinks_sets_the_directory_not_the_link(tmp_path, opts,
                                                       mode):
    # The destination holds a link where the source has a directory; -K
    # treats the link as that directory, so the directory gets the
    # attributes, at the end of the run too, and the link keeps its own.
    src, dst = tmp_path / "src", tmp_path / "dst"
    (src / "d").mkdir(parents=True)
    (src / "d" / "f").write_text("data")
    os.chmod(src / "d", 0o750)
    os.utime(src / "d" / "f", (T0, T0))
    os.utime(src / "d", (T0, T0))
    (dst / "real").mkdir(parents=True)
    os.chmod(dst / "real", 0o755)
    os.utime(dst / "real", (T0 - 100, T0 - 100))
    os.symlink("real", dst / "d")
    link_before = os.lstat(dst / "d").st_mtime
    r = run([opts, f"{src}/", f"{dst}/"])
    assert r.returncode == 0, r.stderr
    assert os.path.islink(dst / "d")
    assert (dst / "real" / "f").read_text() == "data"
    real = os.stat(dst / "real")
    assert (real.st_mtime, stat.S_IMODE(real.st_mode)) == (T0, mode)
    assert os.lstat(dst / "d").st_mtime == link_before
