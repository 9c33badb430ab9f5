"""The daemon under load on a loopback TCP port: many clients at once
against a module's connection limit, and many big transfers at once.

Each test runs against the daemon's own listener (`dulvo --daemon
--no-detach --port=P`, as dulvod.service starts it) and against
systemd-socket-activate running one `dulvo --daemon` per connection with the
connection on its standard input (as dulvod.socket does); clients connect
with dulvo://127.0.0.1:P/.  Every process a server starts carries a tag in
its environment, so that a test can see that none is left behind.

DULVO_LOAD_MB sets the size of the tree of the concurrent transfers (100 MB
by default; the tree and its 20 copies are removed when they pass)."""
import fcntl
import filecmp
import os
import pathlib
import random
import shutil
import signal
import subprocess
import time
import uuid

import pytest

from conftest import DULVO
from test_daemon_tcp import Listener, accepts, client_env, free_port, wait_for

SOCKET_ACTIVATE = shutil.which("systemd-socket-activate")
REFUSED = "@ERROR: max connections (20) reached -- try again later"
RERR_STARTCLIENT = 5
TAG = "DULVO_LOAD_TAG"


class Launcher(Listener):
    """The daemon started per connection by systemd-socket-activate, which
    listens on 127.0.0.1:port; the rest as for the listener."""

    def start(self, *extra, host="127.0.0.1"):
        # It passes its children only the variables it is told.
        keep = [f"-E{v}={os.environ[v]}" for v in
                (TAG, "ASAN_OPTIONS", "UBSAN_OPTIONS") if v in os.environ]
        self.port = free_port(host)
        # It reports every connection on its standard error: into a file,
        # as a pipe nobody reads would fill and stop it.
        err = self.base / "launcher.err"
        with open(err, "w") as f:
            self.proc = subprocess.Popen(
                [SOCKET_ACTIVATE, f"-l{host}:{self.port}", "-a", "--inetd",
                 *keep, *self.argv(*extra)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=f)
        self.proc.stderr = open(err)  # what wait_accepting shows on failure
        self.pid = self.proc.pid
        self.wait_accepting()
        return self


@pytest.fixture(params=["listener", "socket"])
def server(request, tmp_path, monkeypatch):
    """Configures and starts a server of each kind; stops it afterwards
    and checks that it exited."""
    if request.param == "socket" and not SOCKET_ACTIVATE:
        pytest.skip("systemd-socket-activate is not installed")
    srv = (Listener if request.param == "listener" else Launcher)(tmp_path)
    srv.tag = f"{TAG}={uuid.uuid4().hex}"

    def start(conf):
        srv.configure(conf)
        with monkeypatch.context() as m:
            m.setenv(TAG, srv.tag.split("=", 1)[1])
            srv.start()
        return srv
    yield start
    if srv.proc and srv.proc.poll() is None:
        srv.proc.send_signal(signal.SIGTERM)
        try:
            srv.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            srv.cleanup()
            pytest.fail("the server did not exit on SIGTERM")
        assert not accepts("127.0.0.1", srv.port)


def leftovers(srv):
    """Processes the server started that still exist: those carrying its
    tag, and its unreaped children."""
    left = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == srv.pid:
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                tagged = srv.tag.encode() in f.read().split(b"\0")
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        if tagged or ppid == srv.pid:
            left.append(int(entry))
    return left


def make_tree(root: pathlib.Path, size, seed=1):
    """About size bytes of random data: a few big files, some medium ones
    and many small ones in nested directories, an empty file."""
    rng = random.Random(seed)
    root.mkdir(parents=True)
    (root / "empty").write_bytes(b"")
    plan = [(4, size * 2 // 5 // 4), (40, size * 2 // 5 // 40),
            (max(1, size // 5 // 8192), 8192)]
    n = 0
    for count, each in plan:
        for _ in range(count):
            d = root / f"d{n % 7}" / f"e{n % 3}"
            d.mkdir(parents=True, exist_ok=True)
            (d / f"f{n}").write_bytes(rng.randbytes(each - rng.randrange(
                min(each, 100))))
            n += 1


def same_trees(a: pathlib.Path, b: pathlib.Path):
    """Names, kinds and every byte of two trees; returns the differences."""
    diffs = []
    names_a = sorted(str(p.relative_to(a)) for p in a.rglob("*"))
    names_b = sorted(str(p.relative_to(b)) for p in b.rglob("*"))
    if names_a != names_b:
        return [f"names differ: {set(names_a) ^ set(names_b)}"]
    for rel in names_a:
        pa, pb = a / rel, b / rel
        if pa.is_dir() != pb.is_dir():
            diffs.append(f"{rel}: kind")
        elif pa.is_file() and not filecmp.cmp(pa, pb, shallow=False):
            diffs.append(f"{rel}: contents")
    return diffs


def slots_free(lock_file, count):
    """Whether this process can lock every connection slot."""
    fd = os.open(lock_file, os.O_RDWR)
    try:
        for i in range(count):
            try:
                fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 4, 4 * i)
            except OSError:
                return False
        return True
    finally:
        os.close(fd)


def overlaps(lines):
    """The most sessions that were inside the pre-transfer command at
    once, from its "PID TIME start|end" lines."""
    events = sorted((float(t), 1 if what == "start" else -1)
                    for _pid, t, what in (ln.split() for ln in lines))
    most = now = 0
    for _t, step in events:
        now += step
        most = max(most, now)
    return most


def run_all(argvs, seconds):
    """Starts every command at once and waits (bounded) for all; returns
    (returncode, stderr) of each, or fails naming the first that hung."""
    procs = [subprocess.Popen(a, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True,
                              stdin=subprocess.DEVNULL, env=client_env())
             for a in argvs]
    deadline = time.monotonic() + seconds
    results = []
    try:
        for i, p in enumerate(procs):
            try:
                _out, err = p.communicate(
                    timeout=max(1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pytest.fail(f"client {i} hung: {a_str(argvs[i])}")
            results.append((p.returncode, err))
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    return results


def a_str(argv):
    return " ".join(str(a) for a in argv)


def test_hundred_clients_against_a_limit_of_twenty(server, tmp_path):
    src = tmp_path / "mod"
    make_tree(src, 1 << 20)
    lock = tmp_path / "lock"
    sessions = tmp_path / "sessions"
    # Each admitted session holds its slot for two seconds at least, so
    # that the clients started at once overlap.
    pre = tmp_path / "pre-xfer"
    pre.write_text("#!/bin/sh\n"
                   f"echo \"$DULVO_PID $(date +%s.%N) start\" >> {sessions}\n"
                   "sleep 2\n"
                   f"echo \"$DULVO_PID $(date +%s.%N) end\" >> {sessions}\n")
    pre.chmod(0o755)
    srv = server(f"uid = 0\ngid = 0\nuse chroot = no\n[mod]\npath = {src}\n"
                 f"max connections = 20\nlock file = {lock}\n"
                 f"pre-xfer exec = {pre}\n")

    results = run_all([[DULVO, "-r", srv.url("mod/"), f"{tmp_path}/out{i}/"]
                       for i in range(100)], 300)
    done = refused = 0
    for i, (code, err) in enumerate(results):
        if code == 0:
            assert not same_trees(src, tmp_path / f"out{i}"), i
            done += 1
        else:
            assert code == RERR_STARTCLIENT, err
            assert REFUSED in err, err
            assert not (tmp_path / f"out{i}").exists()
            refused += 1
    assert done >= 20 and refused >= 1, (done, refused)
    assert overlaps(sessions.read_text().splitlines()) <= 20
    assert "max connections (20) reached" in srv.log_text()

    wait_for(lambda: not leftovers(srv), "the sessions to end", tries=300,
             pause=0.1)
    assert slots_free(lock, 20)
    r = srv.client(["-r", srv.url("mod/"), f"{tmp_path}/next/"])
    assert r.returncode == 0, r.stderr
    assert not same_trees(src, tmp_path / "next")


def test_twenty_big_transfers_at_once(server, tmp_path):
    size = int(os.environ.get("DULVO_LOAD_MB", "100")) << 20
    mod = tmp_path / "mod"
    data = mod / "data"
    make_tree(data, size)
    (mod / "in").mkdir()
    srv = server(f"uid = 0\ngid = 0\nuse chroot = no\n[mod]\npath = {mod}\n"
                 "read only = no\n")
    # Ten pulls (the daemon sends) and ten pushes (it receives) at once.
    argvs, dests = [], []
    for i in range(20):
        if i % 2:
            argvs.append([DULVO, "-a", srv.url("mod/data/"),
                          f"{tmp_path}/out{i}/"])
            dests.append(tmp_path / f"out{i}")
        else:
            argvs.append([DULVO, "-a", f"{data}/", srv.url(f"mod/in/{i}/")])
            dests.append(mod / "in" / str(i))
    for (code, err), dest in zip(run_all(argvs, 900), dests):
        assert code == 0, (dest, err)
    for dest in dests:
        assert not same_trees(data, dest), dest
        shutil.rmtree(dest)
    wait_for(lambda: not leftovers(srv), "the sessions to end", tries=300,
             pause=0.1)
    shutil.rmtree(data)
