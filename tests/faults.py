#!/usr/bin/env python3
"""The fault suite: transfers killed at random points, a full disk, stalled
and slow links, and races against the trees, each checked for what an
interrupted or failing run may leave behind.

    faults.py [--long] [--trials N] [--jobs N] [--group G]... [--mode M]...
              [--case C]...
    faults.py --replay MODE:VICTIM:SEED[:DELAY]

Every kill trial prints its mode, victim and seed; --replay runs that one
trial again.  The modes are rows of KILL_MODES: a new way of reaching the
other side is one row there (its arguments and the order of its roles).
The other side is local, a remote shell (a stand-in or the private sshd),
a daemon started per connection by an inetd-style launcher, or a daemon
listening on a loopback port of its own for each run."""
import argparse
import concurrent.futures
import dataclasses
import os
import pathlib
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

MARK = "DULVO_FAULT_RUN"
DELAY_DIR = ".~tmp~"
OLD_TIME = 946684800
RUN_LIMIT = 60      # seconds any one run may take before it is a fault
GONE_LIMIT = 10     # seconds the processes of a run have to end


def dulvo_path():
    env = os.environ.get("DULVO")
    if env:
        return os.path.realpath(env)
    for cand in ("build-test/dulvo", "build/dulvo"):
        p = HERE.parent / cand
        if p.exists():
            return str(p.resolve())
    sys.exit("faults: no dulvo binary: set DULVO or build it first")


DULVO = dulvo_path()


# ---------------------------------------------------------------- trees

def blob(rng, size):
    return rng.randbytes(size)


@dataclasses.dataclass
class Trees:
    base: pathlib.Path
    src: pathlib.Path
    dst: pathlib.Path
    old: dict    # relative name -> old bytes, for files dst had first
    new: dict    # relative name -> bytes the source holds


def make_trees(base, rng, big=6_000_000, old_share=0.7, links=False):
    """A source of a few large and many small files, a directory and a
    symlink; a destination holding older versions of some of them (the
    new ones differ in scattered blocks, so a delta run has matches)."""
    src, dst = base / "src", base / "dst"
    for d in (src / "sub", dst / "sub"):
        d.mkdir(parents=True)
    names = {"big1": big, "big2": big // 2, "sub/big3": big // 3}
    names.update({f"sub/s{i:02d}": rng.randrange(1, 40_000)
                  for i in range(12)})
    names.update({f"t{i:02d}": rng.randrange(0, 5_000) for i in range(8)})
    old, new = {}, {}
    for name, size in names.items():
        data = bytearray(blob(rng, size))
        if rng.random() < old_share:
            old[name] = bytes(data)
            for _ in range(rng.randrange(1, 6) if size else 0):
                at = rng.randrange(size)
                data[at:at + 700] = blob(rng, len(data[at:at + 700]))
        new[name] = bytes(data)
    for name, data in new.items():
        (src / name).write_bytes(data)
        os.chmod(src / name, rng.choice((0o644, 0o600, 0o755)))
        age(src / name, rng)
    for name, data in old.items():
        (dst / name).write_bytes(data)
        os.utime(dst / name, (OLD_TIME, OLD_TIME))
    os.symlink("big1", src / "link")
    if links:
        # Hard links inside a directory and across two.
        for name, other in (("sub/s00", "sub/h00"), ("t00", "sub/h01")):
            os.link(src / name, src / other)
            new[other] = new[name]
    return Trees(base, src, dst, old, new)


def age(path, rng):
    """Gives a source file a time in the past.  The quick check compares
    whole seconds: a file that a stopped run left half rewritten in place
    must not share its second with a source written just now."""
    t = OLD_TIME + 86400 + rng.randrange(10 ** 6)
    os.utime(path, (t, t))


def tree_attrs(root, skip=()):
    """Every item below root with its type, size, mode, owner, times
    (whole seconds, as the program keeps them; directories aside) and
    content or target."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, root)
            if rel in skip:
                continue
            try:
                out[rel] = item_attrs(p)
            except OSError as e:
                # Changed under the walk: by a process of the run that
                # is still there, which is a fault of its own.
                out[rel] = ("changed while read", e.strerror)
    return out


def item_attrs(p):
    st = os.lstat(p)
    row = [st.st_mode, st.st_uid, st.st_gid]
    if os.path.islink(p):
        row.append(os.readlink(p))
    elif not os.path.isdir(p):
        row += [st.st_size, int(st.st_mtime), st.st_nlink,
                pathlib.Path(p).read_bytes()]
    return tuple(row)


def tree_diff(a, b, skip=()):
    """The names whose item differs between trees a and b."""
    x, y = tree_attrs(a), tree_attrs(b, skip)
    return sorted(n for n in set(x) | set(y) if x.get(n) != y.get(n))


def is_tmp_of(name, files):
    """Whether name is a receiver's temporary file (".NAME.XXXXXX") for
    one of files."""
    d, b = os.path.split(name)
    if not b.startswith(".") or "." not in b[1:]:
        return False
    stem = b[1:b.rindex(".")]
    return os.path.join(d, stem) in files


def inplace_mix(data, old, new):
    """Whether data is new's first bytes followed by old's remainder, the
    state of a file rewritten in place and stopped part way."""
    k = 0
    limit = min(len(data), len(new))
    while k < limit and data[k] == new[k]:
        k += 1
    return data[k:] == old[k:len(data)] and (k < len(old) or
                                             len(data) == k)


def delayed_ok(trees, rel, allow):
    """Whether rel is a finished file that --delay-updates keeps in its
    partial directory until the end of the run (the next run takes it as
    its basis and removes the directory)."""
    d, b = os.path.split(rel)
    if "delayed" not in allow or os.path.basename(d) != DELAY_DIR:
        return False
    name = os.path.join(os.path.dirname(d), b)
    data = (trees.dst / rel).read_bytes()
    return name in trees.new and trees.new[name].startswith(data)


def check_states(trees, allow, tmp_ok):
    """Faults in the destination after an interrupted run: every file is
    absent (when it was new), old or new, or in one of the allowed
    in-between states ("partial": a prefix of the new data; "inplace": an
    in-place mix); temporary files are allowed only when tmp_ok (their
    owner was killed outright).  Returns (faults, temporaries)."""
    faults, tmps = [], []
    for dirpath, _, files in os.walk(trees.dst):
        for n in files:
            rel = os.path.relpath(os.path.join(dirpath, n), trees.dst)
            if rel in trees.new or os.path.islink(os.path.join(dirpath, n)):
                continue
            if is_tmp_of(rel, trees.new) and tmp_ok:
                tmps.append(rel)
            elif not delayed_ok(trees, rel, allow):
                faults.append(f"unexpected item left: {rel}")
    for name, new in trees.new.items():
        p = trees.dst / name
        if not p.exists():
            if name in trees.old:
                faults.append(f"{name}: old file lost")
            continue
        try:
            data = p.read_bytes()
        except OSError as e:
            faults.append(f"{name}: changed while read ({e.strerror})")
            continue
        old = trees.old.get(name)
        if data == new or data == old:
            continue
        if "partial" in allow and data and new.startswith(data):
            continue
        if "inplace" in allow and inplace_mix(data, old or b"", new):
            continue
        faults.append(f"{name}: neither old nor new ({len(data)} bytes)")
    return faults, tmps


# ------------------------------------------------------------ processes

def marked_procs(token):
    """(pid, ppid, exe, cmdline) of every process carrying the run's mark
    in its environment."""
    want = f"{MARK}={token}".encode()
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            env = open(f"/proc/{d}/environ", "rb").read().split(b"\0")
            if want not in env:
                continue
            stat = open(f"/proc/{d}/stat").read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            cmd = open(f"/proc/{d}/cmdline", "rb").read()
            exe = os.readlink(f"/proc/{d}/exe")
        except OSError:
            continue
        out.append((int(d), ppid, exe, cmd))
    return out


def role_pids(token, client, layout):
    """The pid of each role named in layout, a pair of role lists: the
    client's own chain of forks, then the far side's."""
    procs = [p for p in marked_procs(token) if p[2] == DULVO]
    by_pid = {p[0]: p for p in procs}

    def parent_in_chain(p):
        q = by_pid.get(p[1])
        return q is not None and q[3] == p[3]

    def chain(root):
        out = [root]
        while True:
            kids = [p[0] for p in procs if p[1] == out[-1]
                    and by_pid[out[-1]][3] == p[3]]
            if not kids:
                return out
            out.append(kids[0])
    roots = [p[0] for p in procs if not parent_in_chain(p)]
    far = [r for r in roots if r != client]
    roles = {}
    if client in by_pid:
        roles.update(zip(layout[0], chain(client)))
    if far:
        roles.update(zip(layout[1], chain(far[0])))
    return roles


def kill_marked(token, sig=signal.SIGKILL):
    """Kills the run's own processes.  The shells and relays around them
    are left to end with them: a remote shell killed while its start-up
    files hold a lock would leave that lock behind for every later login."""
    for pid, _, exe, _ in marked_procs(token):
        if exe != DULVO:
            continue
        try:
            os.kill(pid, sig)
        except OSError:
            pass


def wait_unmarked(token, limit=GONE_LIMIT):
    """The marked processes still there after a bounded wait (zombies
    count: a process must also have been reaped)."""
    deadline = time.monotonic() + limit
    while True:
        left = marked_procs(token)
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.05)


@dataclasses.dataclass
class Result:
    code: int
    err: str
    left: list
    took: float = 0.0  # seconds from the client's start to its end


def env_for(token):
    env = dict(os.environ)
    env.pop("DULVO_RSH", None)
    env[MARK] = token
    return env


def start(args, token):
    proc = subprocess.Popen([DULVO] + args, env=env_for(token),
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    proc.started = time.monotonic()
    return proc


def finish(proc, token, server=None):
    """Waits, bounded, for the client; a client that does not end is
    killed with the rest of its run and reported as code -1.  A daemon
    listener of the run is stopped once the client has ended: it is the
    one process meant to outlive a run."""
    try:
        _, err = proc.communicate(timeout=RUN_LIMIT)
        code = proc.returncode
    except subprocess.TimeoutExpired:
        kill_marked(token)
        proc.kill()
        _, err = proc.communicate()
        code = -1
    took = time.monotonic() - proc.started
    if server:
        server.stop()
    left = wait_unmarked(token)
    kill_marked(token)
    return Result(code, err.decode(errors="replace"), left, took)


def run_once(args):
    token = uuid.uuid4().hex
    return finish(start(args, token), token)


# ------------------------------------------------------------- transports

class Far:
    """How the other side is reached: local, the stand-in shell, or ssh."""
    sshd = None
    local_rsh = None

    @classmethod
    def rsh(cls, kind):
        if kind == "rsh":
            return cls.local_rsh
        if kind == "ssh":
            return cls.sshd.rsh if cls.sshd else None
        return None


def daemon_words(base, extra=""):
    """The daemon's options for a module "mod" over base, the directory
    that holds both trees (its configuration written on first use, with
    the global settings extra).  The module runs in a chroot: outside
    one, symlinks would be munged."""
    conf = base / "dulvod.conf"
    if not conf.exists():
        conf.write_text(f"uid = 0\ngid = 0\nuse chroot = yes\n{extra}"
                        f"[mod]\npath = {base}\nread only = no\n")
    return f"--config={conf} --log-file={base / 'dulvod.log'}"


def daemon_paths(host, src, dst, push):
    """The arguments of a transfer to (push) or from module "mod" on
    host, the trees named relative to the module."""
    if push:
        return [f"{src}/", f"{host}/{dst.name}/"]
    return [f"{host}/{src.name}/", f"{dst}/"]


def transfer_args(kind, opts, src, dst, push=True, rsh=None, port=None):
    if kind == "local":
        return list(opts) + [f"{src}/", f"{dst}/"]
    if kind == "daemon":
        # Over TCP to a listener: both forms of a daemon argument.
        if push:
            return list(opts) + daemon_paths(
                f"dulvo://127.0.0.1:{port}/mod", src, dst, push)
        return list(opts) + [f"--port={port}"] + daemon_paths(
            "127.0.0.1::mod", src, dst, push)
    if kind == "inetd":
        # A daemon started per connection, as an inetd-style launcher
        # starts it, the connection on its standard input and output.
        rsh = (f"{sys.executable} {HERE / 'inetd_shell.py'} "
               f"'{daemon_words(src.parent)}'")
        return ["-e", rsh, f"--dulvo-path={DULVO}"] + list(opts) + \
            daemon_paths("127.0.0.1::mod", src, dst, push)
    rsh = rsh or Far.rsh(kind)
    pre = ["-e", rsh, f"--dulvo-path={DULVO}"] + list(opts)
    if push:
        return pre + [f"{src}/", f"127.0.0.1:{dst}/"]
    return pre + [f"127.0.0.1:{src}/", f"{dst}/"]


class Listener:
    """A daemon listening on a loopback port of its own, for module "mod"
    over base, carrying the run's mark (its sessions inherit it)."""

    def __init__(self, base, token, conf=""):
        from sshd_fixture import free_port
        self.port = free_port()
        self.err = open(base / f"listener-{self.port}.err", "wb")
        self.proc = subprocess.Popen(
            [DULVO, "--daemon", "--no-detach", f"--port={self.port}",
             "--address=127.0.0.1"] + daemon_words(base, conf).split(),
            env=env_for(token), stdin=subprocess.DEVNULL,
            stdout=self.err, stderr=self.err, start_new_session=True)
        self.ready = self.wait_listening()

    def wait_listening(self, limit=10):
        deadline = time.monotonic() + limit
        while self.proc.poll() is None and time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port),
                                         1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        """Terminates the listener if it still runs (it exits with 0) and
        reaps it."""
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=GONE_LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


def listener_unavailable(workdir):
    """Why no daemon can listen here, or None."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="probe-listener-",
                                         dir=workdir))
    server = Listener(base, uuid.uuid4().hex)
    server.stop()
    why = None
    if not server.ready:
        text = (base / f"listener-{server.port}.err").read_text().strip()
        why = text.splitlines()[0] if text else "the daemon did not listen"
    shutil.rmtree(base)
    return why


def far_start(kind, base, token):
    """The server a run of kind needs started before its client (a
    listening daemon), or None."""
    return Listener(base, token) if kind == "daemon" else None


def run_mode_once(kind, opts, trees, push):
    """One run of kind, with its own listener when it needs one."""
    token = uuid.uuid4().hex
    server = far_start(kind, trees.base, token)
    args = transfer_args(kind, opts, trees.src, trees.dst, push,
                         port=server and server.port)
    return finish(start(args, token), token, server)


# ------------------------------------------------------------------ kills

VICTIMS = ("client", "generator", "receiver", "sender", "all")


@dataclasses.dataclass
class KillMode:
    name: str
    kind: str          # local, rsh, ssh, inetd or daemon
    push: bool
    opts: tuple
    layout: tuple      # (client chain roles, far chain roles)
    allow: tuple = ()  # in-between states allowed besides old and new
    links: bool = False  # the source holds hard links
    victims: tuple = VICTIMS  # the roles killed in turn


LOCAL = (("client", "generator", "receiver"), ())
PUSH = (("client",), ("generator", "receiver"))
PULL = (("client", "receiver"), ("sender",))

# The client is the sender in a local run and a push, the generator in a
# pull.  A layout lists each chain of forked processes by role, the
# client's first.  A listening daemon forks a session per connection,
# which is the generator of a push and the sender of a pull.
DAEMON_PUSH = (("client",), ("listener", "generator", "receiver"))
DAEMON_PULL = (("client", "receiver"), ("listener", "sender"))

# A mode whose options the program refuses as not yet supported is
# skipped.
KILL_MODES = [
    KillMode("local", "local", True, ("-a",), LOCAL),
    KillMode("local-delta", "local", True, ("-a", "--no-whole-file"), LOCAL),
    KillMode("push", "rsh", True, ("-a",), PUSH),
    KillMode("pull", "rsh", False, ("-a",), PULL),
    KillMode("ssh-push", "ssh", True, ("-a",), PUSH),
    KillMode("ssh-pull", "ssh", False, ("-a",), PULL),
    KillMode("inplace", "local", True, ("-a", "--inplace",
                                        "--no-whole-file"), LOCAL,
             ("inplace",)),
    KillMode("partial", "rsh", True, ("-a", "--partial"), PUSH,
             ("partial",)),
    KillMode("hard-links", "local", True, ("-aH",), LOCAL, links=True),
    # The daemon's session process is the generator of a push and the
    # sender of a pull.
    KillMode("inetd-push", "inetd", True, ("-a",), PUSH),
    KillMode("inetd-pull", "inetd", False, ("-a",), PULL),
    # A listener killed mid-run leaves its sessions running: they finish
    # or end cleanly.
    KillMode("daemon-push", "daemon", True, ("-a",), DAEMON_PUSH,
             victims=VICTIMS + ("listener",)),
    KillMode("daemon-pull", "daemon", False, ("-a",), DAEMON_PULL,
             victims=VICTIMS + ("listener",)),
    KillMode("daemon-hard-links", "daemon", True, ("-aH",), DAEMON_PUSH,
             links=True, victims=VICTIMS + ("listener",)),
]


# Kill trials that found a fault, as (mode, victim, seed, delay), each
# with what it found:
KEPT_TRIALS = [
    # A session's generator killed outright left its receiver, the
    # sender and the client waiting for each other for ever.
    ("inetd-push", "generator", 223125548, 0.077),
    # The sender killed while the receiver digested its first literal
    # data: the receiver's exit put an empty --partial file in the old
    # file's place.
    ("partial", "client", 674431031, 0.283),
]


def victim_pid(mode, roles, victim):
    if victim == "sender" and "sender" not in roles:
        victim = "client"
    return roles.get(victim)


CALIBRATION = {}


def calibrate(mode, base):
    """The time the client of one uninterrupted run of mode takes: kill
    delays are drawn below it, so that nearly every kill lands while the
    run is under way.  The run must succeed and leave equal trees."""
    trees = make_trees(base, random.Random(0), links=mode.links)
    r = run_mode_once(mode.kind, mode.opts, trees, mode.push)
    took = r.took
    diff = tree_diff(trees.src, trees.dst)
    if r.code != 0 or diff:
        raise SystemExit(f"faults: mode {mode.name} does not work: "
                         f"code {r.code}, differs {diff[:5]}\n{r.err}")
    shutil.rmtree(base)
    return took


def kill_trial(mode, victim, seed, workdir, span, delay=None):
    """One run of mode killed with SIGKILL at a random point; returns the
    list of faults seen (empty when the run kept every promise)."""
    rng = random.Random(seed)
    base = pathlib.Path(tempfile.mkdtemp(prefix=f"kill-{seed}-",
                                         dir=workdir))
    trees = make_trees(base, rng, links=mode.links)
    drawn = rng.uniform(0, span)
    delay = drawn if delay is None else delay
    token = uuid.uuid4().hex
    server = far_start(mode.kind, base, token)
    args = transfer_args(mode.kind, mode.opts, trees.src, trees.dst,
                         mode.push, port=server and server.port)
    proc = start(args, token)
    time.sleep(delay)
    killed = []
    deadline = time.monotonic() + 5
    while proc.poll() is None and time.monotonic() < deadline:
        if victim == "all":
            killed = [p[0] for p in marked_procs(token) if p[2] == DULVO]
            kill_marked(token)
            break
        roles = role_pids(token, proc.pid, mode.layout)
        pid = victim_pid(mode, roles, victim)
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                # The victim ended between being found and the kill: the
                # run goes on (or has finished) without it.
                time.sleep(0.01)
                continue
            killed = [pid]
            break
        time.sleep(0.01)
    r = finish(proc, token, server)
    faults = []
    if r.code == -1:
        faults.append(f"the client did not end within {RUN_LIMIT}s")
    if r.left:
        faults.append(f"processes left after {GONE_LIMIT}s: "
                      f"{[(p[0], p[2]) for p in r.left]}")
    # A receiver killed outright cannot remove its temporary file.
    tmp_ok = bool(killed) and victim in ("receiver", "all")
    bad, tmps = check_states(trees, mode.allow, tmp_ok)
    faults += bad
    found = base / "dst-as-found"
    shutil.copytree(trees.dst, found, symlinks=True)
    again = run_mode_once(mode.kind, mode.opts, trees, mode.push)
    if again.code != 0:
        faults.append(f"the re-run ended with {again.code}: "
                      f"{again.err.strip()[-300:]}")
    diff = tree_diff(trees.src, trees.dst, skip=set(tmps))
    if diff:
        faults.append(f"trees differ after the re-run: {diff[:5]}")
    what = "killed" if killed else "finished first"
    line = (f"kill {mode.name:17} {victim:9} seed={seed} "
            f"delay={delay:.2f}s {what} code={r.code}")
    if not faults:
        shutil.rmtree(base)
    else:
        line += (f" (kept {base}; replay: scripts/faults --replay "
                 f"{mode.name}:{victim}:{seed}:{delay:.3f})")
    return line, faults, bool(killed)


# ------------------------------------------------------------ full disk

@dataclasses.dataclass
class DiskCase:
    name: str
    opts: tuple
    allow: tuple = ()
    free: int = 300_000   # bytes left free: less than any file grows by


DISK_CASES = [
    DiskCase("copy", ("-a",)),
    DiskCase("delta", ("-a", "--no-whole-file")),
    DiskCase("partial", ("-a", "--partial"), ("partial",)),
    DiskCase("inplace", ("-a", "--inplace"), ("inplace",)),
    DiskCase("delay-updates", ("-a", "--delay-updates"), ("delayed",)),
    DiskCase("backup", ("-a", "-b")),
]
DISK_SIZE = 8 << 20


def disk_trees(base, rng, mnt):
    """A source of files that fit the disk only one at a time (and so
    cannot all be held beside their old versions), and a destination on
    the small disk holding old versions of every file."""
    src, dst = base / "src", mnt / "dst"
    src.mkdir()
    dst.mkdir()
    old, new = {}, {}
    for i in range(3):
        name = f"f{i}"
        data = bytearray(blob(rng, 2_500_000))
        old[name] = bytes(data)
        at = rng.randrange(len(data) - 1000)
        data[at:at + 1000] = blob(rng, 1000)
        new[name] = bytes(data) + blob(rng, 200_000)
    new["small"] = b"a small new file\n"
    for name, data in new.items():
        (src / name).write_bytes(data)
        age(src / name, rng)
    for name, data in old.items():
        (dst / name).write_bytes(data)
        os.utime(dst / name, (OLD_TIME, OLD_TIME))
    return Trees(base, src, dst, old, new)


def disk_case(case, workdir):
    """A run onto a small tmpfs that fills up: 11 or 23, the old files as
    the options allow, no temporary file; then a re-run after the disk
    has grown completes."""
    base = pathlib.Path(tempfile.mkdtemp(prefix=f"disk-{case.name}-",
                                         dir=workdir))
    mnt = base / "mnt"
    mnt.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK_SIZE}",
                    "tmpfs", str(mnt)], check=True)
    try:
        trees = disk_trees(base, random.Random(case.name), mnt)
        # Fill the disk to within less than one new file.
        free = os.statvfs(mnt).f_bavail * os.statvfs(mnt).f_frsize
        (mnt / "filler").write_bytes(b"\0" * max(0, free - case.free))
        args = transfer_args("local", case.opts, trees.src, trees.dst)
        r = run_once(args)
        faults = []
        if r.code not in (11, 23):
            faults.append(f"a full disk ended with {r.code}, not 11 or 23")
        if "No space left on device" not in r.err:
            faults.append("no report of the full disk")
        bad, _ = check_states(trees, case.allow, False)
        faults += [f for f in bad if not f.startswith("unexpected item")
                   or not ok_leftover(case, f)]
        (mnt / "filler").unlink()
        subprocess.run(["mount", "-o", f"remount,size={DISK_SIZE * 4}",
                        str(mnt)], check=True)
        again = run_once(args)
        if again.code != 0:
            faults.append(f"the re-run ended with {again.code}: "
                          f"{again.err.strip()[-300:]}")
        skip = {n for n in os.listdir(trees.dst) if n.endswith("~")}
        diff = tree_diff(trees.src, trees.dst, skip=skip)
        if diff:
            faults.append(f"trees differ after the re-run: {diff[:5]}")
        return f"disk {case.name:13} code={r.code}", faults
    finally:
        subprocess.run(["umount", str(mnt)], check=True)
        shutil.rmtree(base)


def ok_leftover(case, fault):
    """Backups are kept by design, beside the files they stand for."""
    name = fault.split(": ", 1)[1]
    return "-b" in case.opts and name.endswith("~")


# ------------------------------------------------------------ links

@dataclasses.dataclass
class LinkCase:
    name: str
    relay: tuple       # fault_relay options
    opts: tuple
    codes: tuple       # acceptable client exit codes
    message: str = ""  # a text the client must print
    push: bool = True
    via: str = "rsh"   # the relay as the remote shell, or a TCP proxy
                       # before sshd ("tcp") or a listening daemon
    log_message: str = ""  # a text the daemon must log
    big: int = 1_500_000  # the largest file; the tree holds about twice it


# Both ways stopped: the sender, whose writes stall, times out (the
# generator keeps writing keep-alives into the stopped link's buffer, so
# in a pull the client learns it from the server's end).
TIMED_OUT = "[sender] io timeout after 2 seconds -- exiting"
SMALL_BUFS = "SO_SNDBUF=16384,SO_RCVBUF=16384"
LINK_CASES = [
    LinkCase("stall-both-timeout", ("--stop", "both:200000:8"),
             ("--timeout=2",), (30,), TIMED_OUT),
    LinkCase("stall-both-timeout-pull", ("--stop", "both:200000:8"),
             ("--timeout=2",), (30,), TIMED_OUT, push=False),
    # One way stopped: the other way still carries keep-alives, so
    # either side may see I/O throughout; the run must end, with the
    # time-out or complete once the link recovers, never hang.
    LinkCase("stall-down", ("--stop", "down:200000:8"),
             ("--timeout=2",), (0, 30)),
    LinkCase("stall-up-pull", ("--stop", "up:200000:8"),
             ("--timeout=2",), (0, 30), push=False),
    # The bulk data's way stopped: the sender's writes stall while the
    # generator's keep-alives still reach it; what it reads is no
    # progress for a writer, so it times out all the same.
    LinkCase("stall-up-timeout", ("--stop", "up:200000:6"),
             ("--timeout=2",), (30,), TIMED_OUT),
    LinkCase("stall-down-timeout-pull", ("--stop", "down:200000:6"),
             ("--timeout=2",), (30,), TIMED_OUT, push=False),
    LinkCase("stall-survived", ("--stop", "both:200000:3"), (), (0,)),
    # The relay as a TCP proxy in front of the private sshd, its own
    # buffers small.  What ssh takes in while the link is stopped is
    # bounded by its channel window (2 MiB) and the loopback socket's
    # largest send buffer (4 MiB): a transfer well beyond them stalls
    # the sender's writes whatever the kernel's tuning.
    LinkCase("tcp-stall-timeout", ("--sockbuf", "16384", "--stop",
                                   "both:200000:8"),
             ("--timeout=2",), (30,), TIMED_OUT, via="tcp", big=8_000_000),
    LinkCase("tcp-stall-survived", ("--sockbuf", "16384", "--stop",
                                    "both:200000:3"), (), (0,), via="tcp"),
    # The relay as a TCP proxy in front of a listening daemon, every
    # socket's buffers small (the client's by --sockopts, the daemon's
    # by its "socket options"), so that a stopped link stalls the writer
    # at once.  A daemon that is the sender times out into its log; the
    # client sees the connection end without a message.
    LinkCase("daemon-stall-timeout", ("--sockbuf", "16384", "--stop",
                                      "both:200000:8"),
             ("--timeout=2", f"--sockopts={SMALL_BUFS}"), (30,), TIMED_OUT,
             via="daemon"),
    LinkCase("daemon-stall-timeout-pull", ("--sockbuf", "16384", "--stop",
                                           "both:200000:8"),
             ("--timeout=2", f"--sockopts={SMALL_BUFS}"), (12,),
             push=False, via="daemon", log_message=TIMED_OUT),
    LinkCase("daemon-stall-survived", ("--sockbuf", "16384", "--stop",
                                       "both:200000:3"),
             (f"--sockopts={SMALL_BUFS}",), (0,), via="daemon"),
    LinkCase("daemon-slow-no-false-timeout", ("--sockbuf", "16384",
                                              "--rate", "400000"),
             ("--timeout=2", f"--sockopts={SMALL_BUFS}"), (0,),
             push=False, via="daemon"),
    LinkCase("slow-no-false-timeout", ("--rate", "400000"),
             ("--timeout=2",), (0,)),
    LinkCase("slow-pull-no-false-timeout", ("--rate", "400000"),
             ("--timeout=2",), (0,), push=False),
]


def stop_proxy(proxy):
    """Ends the TCP relay: it stops by itself when the connection ends,
    and is terminated otherwise."""
    try:
        proxy.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proxy.terminate()
        proxy.wait()


def link_case(case, workdir):
    base = pathlib.Path(tempfile.mkdtemp(prefix=f"link-{case.name}-",
                                         dir=workdir))
    # All new: the link carries bulk data from the start.
    trees = make_trees(base, random.Random(4), big=case.big, old_share=0)
    relay_cmd = [sys.executable, str(HERE / "fault_relay.py"), *case.relay]
    token = uuid.uuid4().hex
    server = None
    if case.via == "daemon":
        server = Listener(base, token, f"socket options = {SMALL_BUFS}\n")
    proxy = None
    if case.via in ("tcp", "daemon"):
        from sshd_fixture import free_port
        port = free_port()
        target = server.port if server else Far.sshd.port
        proxy = subprocess.Popen(relay_cmd + ["tcp", str(port),
                                              str(target)],
                                 stdout=subprocess.PIPE, text=True)
        proxy.stdout.readline()
    opts = ("-a",) + case.opts
    if case.via == "daemon":
        args = transfer_args("daemon", opts, trees.src, trees.dst,
                             case.push, port=port)
    else:
        rsh = f"{Far.sshd.rsh} -p {port}" if case.via == "tcp" else \
            " ".join(relay_cmd + ["rsh"])
        args = transfer_args("rsh", opts, trees.src, trees.dst, case.push,
                             rsh=rsh)
    t0 = time.monotonic()
    try:
        r = finish(start(args, token), token, server)
    finally:
        if proxy:
            stop_proxy(proxy)
    took = time.monotonic() - t0
    faults = []
    if r.code not in case.codes:
        faults.append(f"ended with {r.code}, not {case.codes}: "
                      f"{r.err.strip()[-300:]}")
    if r.code == 30 and "io timeout after 2 seconds" not in r.err:
        faults.append(f"a time-out without its report: {r.err!r}")
    if case.message and case.message not in r.err:
        faults.append(f"no {case.message!r} in {r.err.strip()[-300:]!r}")
    log = base / "dulvod.log"
    log = log.read_text(errors="replace") if log.exists() else ""
    if case.log_message and case.log_message not in log:
        faults.append(f"no {case.log_message!r} in the daemon's log: "
                      f"{log.strip()[-300:]!r}")
    if r.left:
        faults.append(f"processes left: {[(p[0], p[2]) for p in r.left]}")
    bad, _ = check_states(trees, (), False)
    faults += bad
    if r.code == 0:
        diff = tree_diff(trees.src, trees.dst)
        if diff:
            faults.append(f"trees differ: {diff[:5]}")
    shutil.rmtree(base)
    if os.environ.get("FAULTS_VERBOSE"):
        print(r.err)
    return f"link {case.name:30} code={r.code} {took:.1f}s", faults


# ------------------------------------------------------------ races

def wait_for(cond, limit=20):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.002)
    return False


def tmp_growing(d, stem, size):
    def cond():
        try:
            return any(n.startswith(f".{stem}.") and
                       os.path.getsize(d / n) >= size for n in os.listdir(d))
        except OSError:
            return False
    return cond


def race_symlinked_dir(base, kind):
    """The destination directory is replaced by a symlink out of the tree
    while a large file is written into it: nothing may land outside."""
    rng = random.Random(1)
    src, dst, outside = base / "src", base / "dst", base / "outside"
    for d in (src / "d", dst, outside):
        d.mkdir(parents=True)
    (src / "d" / "big").write_bytes(blob(rng, 20_000_000))
    for n in ("z1", "z2"):
        (src / "d" / n).write_bytes(b"after the big one\n")
    (src / "e").mkdir()
    (src / "e" / "f").write_bytes(b"in another directory\n")
    token = uuid.uuid4().hex
    proc = start(transfer_args(kind, ("-a", "--bwlimit=20000"), src, dst),
                 token)
    faults = []
    if wait_for(tmp_growing(dst / "d", "big", 1_000_000)):
        os.rename(dst / "d", base / "moved")
        os.symlink(outside, dst / "d")
    else:
        faults.append("the large file never started")
    r = finish(proc, token)
    if os.listdir(outside):
        faults.append(f"written outside the tree: {os.listdir(outside)}")
    if r.left:
        faults.append(f"processes left: {[(p[0], p[2]) for p in r.left]}")
    return r, faults


def race_source_changes(base, kind, how):
    """A source file truncated or grown while it is sent: the destination
    gets the old file, the file as it was listed, or what the source now
    holds, never a mix; a re-run completes."""
    rng = random.Random(2)
    src, dst = base / "src", base / "dst"
    src.mkdir()
    dst.mkdir()
    data = blob(rng, 12_000_000)
    (src / "big").write_bytes(data)
    (dst / "big").write_bytes(data[:3_000_000] + blob(rng, 1000))
    os.utime(dst / "big", (OLD_TIME, OLD_TIME))
    old = (dst / "big").read_bytes()
    token = uuid.uuid4().hex
    args = transfer_args(kind, ("-a", "--bwlimit=20000"), src, dst)
    proc = start(args, token)
    faults = []
    if wait_for(tmp_growing(dst, "big", 1_000_000)):
        with open(src / "big", "r+b") as f:
            if how == "truncate":
                f.truncate(5_000_000)
            else:
                f.seek(0, 2)
                f.write(blob(rng, 2_000_000))
    else:
        faults.append("the large file never started")
    r = finish(proc, token)
    now = (src / "big").read_bytes()
    got = (dst / "big").read_bytes()
    if got not in (old, data, now):
        faults.append(f"destination is a mix ({len(got)} bytes)")
    if how == "truncate" and r.code not in (23, 24):
        faults.append(f"a truncated source ended with {r.code}")
    if how == "grow" and r.code not in (0, 24):
        faults.append(f"a grown source ended with {r.code}")
    if got == data and how == "truncate":
        faults.append("a truncated source arrived whole")
    again = run_once(args[:])
    if again.code != 0 or tree_diff(src, dst):
        faults.append(f"the re-run ended with {again.code}, differs "
                      f"{tree_diff(src, dst)}")
    return r, faults


def race_removed_dir(base, kind):
    """A source directory removed mid-run: 24, the rest arrives."""
    rng = random.Random(3)
    src, dst = base / "src", base / "dst"
    (src / "a").mkdir(parents=True)
    (src / "z").mkdir()
    dst.mkdir()
    (src / "a" / "big").write_bytes(blob(rng, 12_000_000))
    for i in range(20):
        (src / "z" / f"f{i}").write_bytes(blob(rng, 1000))
    (src / "z" / "deeper").mkdir()
    (src / "z" / "deeper" / "g").write_bytes(b"g\n")
    token = uuid.uuid4().hex
    proc = start(transfer_args(kind, ("-a", "--bwlimit=20000"), src, dst),
                 token)
    faults = []
    if wait_for(tmp_growing(dst / "a", "big", 1_000_000)):
        shutil.rmtree(src / "z")
    else:
        faults.append("the large file never started")
    r = finish(proc, token)
    if r.code != 24:
        faults.append(f"a removed directory ended with {r.code}, not 24: "
                      f"{r.err.strip()[-300:]}")
    if (dst / "a" / "big").read_bytes() != (src / "a" / "big").read_bytes():
        faults.append("the file beside the removed directory is wrong")
    if "vanished" not in r.err:
        faults.append(f"no vanished report: {r.err.strip()[-300:]!r}")
    return r, faults


RACES = [
    ("symlinked-dir", race_symlinked_dir, "local"),
    ("symlinked-dir-push", race_symlinked_dir, "rsh"),
    ("source-truncated", lambda b, k: race_source_changes(b, k, "truncate"),
     "local"),
    ("source-grown", lambda b, k: race_source_changes(b, k, "grow"),
     "local"),
    ("source-truncated-push",
     lambda b, k: race_source_changes(b, k, "truncate"), "rsh"),
    ("dir-removed", race_removed_dir, "local"),
    ("dir-removed-pull", race_removed_dir, "rsh"),
]


def race_case(row, workdir):
    name, fn, kind = row
    base = pathlib.Path(tempfile.mkdtemp(prefix=f"race-{name}-",
                                         dir=workdir))
    r, faults = fn(base, kind)
    if not faults:
        shutil.rmtree(base)
    return f"race {name:22} code={r.code}", faults


# ------------------------------------------------------------ driver

def setup_far(workdir):
    rsh = workdir / "local-rsh"
    rsh.write_text("#!/bin/sh\nshift\nexec \"$@\"\n")
    rsh.chmod(0o755)
    Far.local_rsh = str(rsh)
    from sshd_fixture import Sshd, sshd_unavailable_reason
    reason = sshd_unavailable_reason()
    if reason:
        return reason
    server = Sshd(workdir / "sshd")
    server.base.mkdir()
    try:
        server.start()
    except (RuntimeError, subprocess.CalledProcessError) as e:
        server.stop()
        return f"sshd cannot run here: {e}"
    with open(server.ssh_config, "a") as f:
        f.write(f"  SendEnv {MARK}\n")
    Far.sshd = server
    return None


def kill_plan(n, seed0, modes):
    """Trial i runs mode i mod |modes| with the victims rotated over the
    modes' cycles, so a short run still meets every pair early."""
    plan = []
    for i in range(n):
        mode = modes[i % len(modes)]
        victim = mode.victims[(i // len(modes)) % len(mode.victims)]
        plan.append((mode, victim, seed0 + i))
    return plan


def run_pool(jobs, tasks, report):
    """Runs (fn, args) tasks on jobs threads (each trial is a handful of
    child processes), printing each result line as it comes."""
    faults = 0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futs = [pool.submit(fn, *a) for fn, a in tasks]
        try:
            for fut in concurrent.futures.as_completed(futs):
                res = fut.result()
                line, bad = res[0], res[1]
                report(line, bad, res)
                faults += bool(bad)
        except BaseException:
            # Stopped: the trials under way end (each is bounded), the
            # rest never start.
            for fut in futs:
                fut.cancel()
            raise
    return faults


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--long", action="store_true")
    ap.add_argument("--trials", type=int)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--seed", type=int)
    ap.add_argument("--group", action="append",
                    choices=("kill", "disk", "link", "race"))
    ap.add_argument("--mode", action="append",
                    help="only these kill modes")
    ap.add_argument("--case", action="append",
                    help="only these link and race cases")
    ap.add_argument("--replay")
    ap.add_argument("--disk-inner", action="store_true",
                    help=argparse.SUPPRESS)
    opt = ap.parse_args()
    # A terminated suite still stops its sshd and keeps its trees.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="dulvo-faults-"))
    status = 1
    try:
        status = drive(opt, workdir)
        return status
    finally:
        if Far.sshd:
            Far.sshd.stop()
        if status == 0:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            print(f"faults: the trees of failed trials are kept in {workdir}")


def drive(opt, workdir):
    if opt.disk_inner:
        return run_disk(opt, workdir)
    groups = opt.group or ["kill", "disk", "link", "race"]
    why = setup_far(workdir)
    no_listener = listener_unavailable(workdir)
    if no_listener:
        print(f"faults: daemon modes skipped: {no_listener}")
    modes = []
    for m in KILL_MODES:
        if m.kind == "ssh" and not Far.sshd or opt.mode and \
                m.name not in opt.mode:
            continue
        if m.kind == "daemon" and no_listener:
            continue
        refused = unsupported(m.opts, workdir)
        if refused:
            print(f"faults: kill mode {m.name} skipped: {refused}")
            continue
        modes.append(m)
    if why:
        print(f"faults: ssh modes skipped: {why}")
    if opt.replay:
        name, victim, seed, *delay = opt.replay.split(":")
        mode, = [m for m in modes if m.name == name]
        span = calibrate(mode, workdir / "cal")
        line, bad, _ = kill_trial(mode, victim, int(seed), workdir, span,
                                  float(delay[0]) if delay else None)
        print(line)
        for b in bad:
            print(f"    FAULT: {b}")
        return 1 if bad else 0
    failed = 0
    summary = []
    if "kill" in groups:
        n, k, f = run_kills(opt, workdir, modes)
        failed += f
        summary.append(f"{n} kill trials ({k} killed mid-run), "
                       f"{f} with faults")
    links = [c for c in LINK_CASES if (c.via != "tcp" or Far.sshd) and
             (c.via != "daemon" or not no_listener)]
    for g, cases, fn in (("link", links, link_case),
                         ("race", RACES, race_case)):
        if opt.case:
            cases = [c for c in cases if case_name(c) in opt.case]
        if g in groups:
            f = run_pool(opt.jobs, [(fn, (c, workdir)) for c in cases],
                         print_result)
            failed += f
            summary.append(f"{len(cases)} {g} cases, {f} with faults")
    if "disk" in groups:
        f, line = disk_outer(opt)
        failed += f
        summary.append(line)
    print("faults: " + "; ".join(summary))
    return 1 if failed else 0


def case_name(case):
    return case[0] if isinstance(case, tuple) else case.name


def print_result(line, bad, _res):
    print(("FAIL " if bad else "ok   ") + line, flush=True)
    for b in bad:
        print(f"    FAULT: {b}", flush=True)


def run_kills(opt, workdir, modes):
    # The long run meets every pair of mode and victim about seven times.
    cycle = len(modes) * max(len(m.victims) for m in modes)
    n = opt.trials or (max(600, 7 * cycle) if opt.long else cycle)
    n = max(n, 1)
    seed0 = opt.seed if opt.seed is not None else \
        random.SystemRandom().randrange(1 << 30)
    print(f"faults: {n} kill trials from seed {seed0} "
          f"(replay one: scripts/faults --replay MODE:VICTIM:SEED[:DELAY])")
    spans = {m.name: calibrate(m, workdir / f"cal-{m.name}")
             for m in modes}
    killed = 0

    def report(line, bad, res):
        nonlocal killed
        killed += res[2]
        print_result(line, bad, res)
    tasks = [(kill_trial, (m, v, s, workdir, spans[m.name]))
             for m, v, s in kill_plan(n, seed0, modes)]
    # The trials that once found a fault run again every time, at their
    # delay; their timing is the machine's, so they guard rather than
    # reproduce.
    by_name = {m.name: m for m in modes}
    kept = [(kill_trial, (by_name[m], v, s, workdir, spans[m], d))
            for m, v, s, d in KEPT_TRIALS if m in by_name]
    failed = run_pool(opt.jobs, tasks + kept, report)
    return n + len(kept), killed, failed


def disk_outer(opt):
    """The disk cases run in a mount namespace of their own, so that no
    tmpfs outlives the suite; they need root."""
    if os.geteuid() != 0:
        print("faults: disk cases skipped: mounting a tmpfs needs root")
        return 0, "disk cases skipped (not root)"
    r = subprocess.run(["unshare", "-m", "--propagation", "private",
                        sys.executable, __file__, "--disk-inner",
                        "--jobs", str(opt.jobs)], timeout=600)
    return (1 if r.returncode else 0), \
        "disk cases " + ("FAILED" if r.returncode else "ok")


def unsupported(opts, workdir):
    """Why a run with opts cannot be tried yet: the program refuses them
    as not yet supported (exit 4); None when it takes them."""
    probe = pathlib.Path(tempfile.mkdtemp(prefix="probe-", dir=workdir))
    (probe / "src").mkdir()
    (probe / "src" / "f").write_bytes(b"x")
    r = run_once(transfer_args("local", opts, probe / "src", probe / "dst"))
    shutil.rmtree(probe)
    if r.code == 4 and "not yet supported" in r.err:
        return r.err.strip().splitlines()[0]
    return None


def run_disk(opt, workdir):
    cases = []
    for c in DISK_CASES:
        why = unsupported(c.opts, workdir)
        if why:
            print(f"skip disk {c.name}: {why}")
        else:
            cases.append(c)
    f = run_pool(opt.jobs, [(disk_case, (c, workdir)) for c in cases],
                 print_result)
    print(f"faults: {len(cases)} disk cases, {f} with faults, "
          f"{len(DISK_CASES) - len(cases)} skipped")
    return 1 if f else 0


if __name__ == "__main__":
    sys.exit(main())
