"""The daemon under load, on a loopback TCP port: many clients at once
against a module's connection limit, and many big transfers at once.

Each test runs against the daemon's own listener (`dulvo --daemon
--no-detach --port=P`, as dulvod.service starts it) and against
systemd-socket-activate running one `dulvo --daemon` per connection with the
connection on its standard input (as dulvod.socket does).  Every process
the server starts carries a tag in its environment, so that a test can see
that none is left behind.

DULVO_LOAD_MB sets the size of the tree of the concurrent transfers (10 MB
by default, the CI size; the full run uses 100)."""
import fcntl
import filecmp
import os
import pathlib
import random
import shutil
import signal
import socket
import subprocess
import sys
import time
import uuid

import pytest

from conftest import DULVO, ROOT
from sshd_fixture import free_port

TCP_SHELL = ROOT / "tests" / "tcp_shell.py"
SOCKET_ACTIVATE = shutil.which("systemd-socket-activate")
REFUSED = "@ERROR: max connections (20) reached -- try again later"
RERR_STARTCLIENT = 5


class Server:
    """One daemon server on 127.0.0.1:port with the configuration text."""

    def __init__(self, base: pathlib.Path, kind: str, conf: str):
        self.base = base
        self.kind = kind
        self.conf = base / "dulvod.conf"
        self.conf.write_text(conf)
        self.log = base / "dulvod.log"
        self.tag = f"DULVO_LOAD_TAG={uuid.uuid4().hex}"
        self.proc = None
        self.port = None

    def start(self):
        if self.kind == "socket" and not SOCKET_ACTIVATE:
            pytest.skip("systemd-socket-activate is not installed")
        # Another test may take the free port first: try a few.
        for _ in range(5):
            self.port = free_port()
            if self._start_on_port():
                return
        raise RuntimeError("the daemon did not start listening")

    def _start_on_port(self):
        daemon = [DULVO, "--daemon", f"--config={self.conf}",
                  f"--log-file={self.log}"]
        env = dict(os.environ)
        if self.kind == "listener":
            argv = daemon + ["--no-detach", f"--port={self.port}",
                             "--address=127.0.0.1"]
            env[self.tag.split("=")[0]] = self.tag.split("=")[1]
        else:
            # The launcher passes its children only the variables it is
            # told.
            pass_on = [self.tag] + [f"{v}={os.environ[v]}" for v in
                                    ("ASAN_OPTIONS", "UBSAN_OPTIONS")
                                    if v in os.environ]
            argv = [SOCKET_ACTIVATE, "-l", f"127.0.0.1:{self.port}", "-a",
                    "--inetd"] + [f"-E{e}" for e in pass_on] + daemon
        self.proc = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(self.base / "server.err", "w"), env=env)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port),
                                              0.2):
                    return True
            except OSError:
                time.sleep(0.05)
        self.stop()
        return False

    def stop(self):
        """Ends the server by its pid; true when it exited by itself."""
        if self.proc is None or self.proc.poll() is not None:
            return True
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
            return True
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return False

    def client_argv(self, args):
        """host::module arguments reach this server (a leading "::")."""
        pre = ["-e", f"{sys.executable} {TCP_SHELL} {self.port}",
               f"--dulvo-path={DULVO}"]
        return [DULVO] + pre + ["127.0.0.1" + a if a.startswith("::") else a
                                for a in args]

    def client(self, args, timeout=300):
        return subprocess.run(self.client_argv(args), capture_output=True,
                              text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL, env=client_env())

    def leftovers(self):
        """Processes the server started that still exist: those carrying
        its tag, and its unreaped children."""
        left = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == self.proc.pid:
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    tagged = self.tag.encode() in f.read().split(b"\0")
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            if tagged or ppid == self.proc.pid:
                left.append(int(entry))
        return left


def client_env():
    env = dict(os.environ)
    for var in ("DULVO_RSH", "DULVO_PASSWORD", "DULVO_PROTECT_ARGS"):
        env.pop(var, None)
    return env


# XXX: the listener is not built yet: `dulvo --daemon --no-detach` without a
# connection on standard input refuses to run.
@pytest.fixture(params=[
    pytest.param("listener", marks=pytest.mark.xfail(
        strict=True, raises=RuntimeError,
        reason="the daemon's listener is not built yet")),
    "socket"])
def server(request, tmp_path):
    started = []

    def start(conf):
        s = Server(tmp_path, request.param, conf)
        started.append(s)
        s.start()
        return s
    yield start
    for s in started:
        assert s.stop(), "the server did not exit on SIGTERM"


def wait_until(check, seconds, what):
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            pytest.fail(what)
        time.sleep(0.1)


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

    clients = []
    for i in range(100):
        argv = srv.client_argv(["-r", "::mod/", f"{tmp_path}/out{i}/"])
        clients.append(subprocess.Popen(
            argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            stdin=subprocess.DEVNULL, env=client_env()))
    done, refused = 0, 0
    deadline = time.monotonic() + 300
    for i, c in enumerate(clients):
        try:
            _out, err = c.communicate(
                timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            for k in clients:
                k.kill()
                k.wait()
            pytest.fail(f"client {i} hung")
        if c.returncode == 0:
            assert not same_trees(src, tmp_path / f"out{i}"), i
            done += 1
        else:
            assert c.returncode == RERR_STARTCLIENT, err
            assert REFUSED in err, err
            assert not (tmp_path / f"out{i}").exists()
            refused += 1
    assert done + refused == 100
    assert done >= 20 and refused >= 1, (done, refused)
    assert overlaps(sessions.read_text().splitlines()) <= 20
    assert f"max connections (20) reached" in srv.log.read_text()

    wait_until(lambda: not srv.leftovers(), 30,
               f"daemon processes left behind: {srv.leftovers()}")
    assert slots_free(lock, 20)
    r = srv.client(["-r", "::mod/", f"{tmp_path}/next/"])
    assert r.returncode == 0, r.stderr
    assert not same_trees(src, tmp_path / "next")


def test_twenty_big_transfers_at_once(server, tmp_path):
    size = int(os.environ.get("DULVO_LOAD_MB", "10")) << 20
    mod = tmp_path / "mod"
    data = mod / "data"
    make_tree(data, size)
    (mod / "in").mkdir()
    srv = server(f"uid = 0\ngid = 0\nuse chroot = no\n[mod]\npath = {mod}\n"
                 "read only = no\n")
    # Ten pulls (the daemon sends) and ten pushes (it receives) at once.
    jobs = []
    for i in range(20):
        if i % 2:
            args, dest = ["-a", "::mod/data/", f"{tmp_path}/out{i}/"], \
                tmp_path / f"out{i}"
        else:
            args, dest = ["-a", f"{data}/", f"::mod/in/{i}/"], \
                mod / "in" / str(i)
        jobs.append((subprocess.Popen(
            srv.client_argv(args), stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL,
            env=client_env()), dest))
    deadline = time.monotonic() + 900
    for proc, dest in jobs:
        try:
            _out, err = proc.communicate(
                timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            for p, _d in jobs:
                p.kill()
                p.wait()
            pytest.fail(f"a transfer to {dest} hung")
        assert proc.returncode == 0, err
    for _proc, dest in jobs:
        assert not same_trees(data, dest), dest
    wait_until(lambda: not srv.leftovers(), 30,
               f"daemon processes left behind: {srv.leftovers()}")
