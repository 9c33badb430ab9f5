"""The pipeline around the files: the redo phase, a hostile sender, files
that cannot be written, listings, dry runs, exit codes, and interrupted
runs that must leave no temporary file, no zombie and the old data."""
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest

from conftest import DULVO, run, tree_state

HERE = pathlib.Path(__file__).resolve().parent
OLD_TIME = 946684800


def blob(seed, size):
    return random.Random(seed).randbytes(size)


@pytest.mark.parametrize("opts", [[], ["--update"], ["--inplace"]],
                         ids=["plain", "update", "inplace"])
def test_digest_mismatch_is_redone_and_ends_correct(tmp_path, opts):
    # The relay changes a block of the basis after the generator signed
    # it and before the receiver copies it: the rebuilt file cannot match.
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    dst.mkdir()
    old = blob(1, 3_000_000)
    (dst / "f").write_bytes(old)
    os.utime(dst / "f", (OLD_TIME, OLD_TIME))
    new = old[:10] + b"a" * 9 + old[19:]
    (src / "f").write_bytes(new)
    relay = f"{sys.executable} {HERE / 'proxy_rsh.py'} " \
        f"modify:1000:{dst / 'f'}:100000"
    r = run(["-a", "-v", "--stats", "-e", relay, f"--dulvo-path={DULVO}"]
            + opts + [f"{src}/", f"127.0.0.1:{dst}/"])
    assert r.returncode == 0, r.stderr
    # The redo pass must not skip the file, --update or not.
    kept = "retained" if "--inplace" in opts else "discarded"
    assert f"WARNING: f failed verification -- update {kept} " \
        "(will try again)." in r.stderr
    assert (dst / "f").read_bytes() == new
    # Twice the file's blocks: once in the failed pass, once redone.
    assert re.search(r"Matched data: 5,99\d,\d{3} bytes", r.stdout), r.stdout


def test_vanished_source_gives_24_and_the_rest_arrives(tmp_path):
    # The relay removes a source file once the generator has begun to ask
    # for files, after the list named it.
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    for name in ("a", "b", "c"):
        (src / name).write_bytes(blob(ord(name), 300_000))
    relay = f"{sys.executable} {HERE / 'proxy_rsh.py'} unlink:10:{src / 'b'}"
    r = run(["-r", "-e", relay, f"--dulvo-path={DULVO}", f"{src}/",
             f"127.0.0.1:{dst}/"])
    assert r.returncode == 24, r.stderr
    assert f'file has vanished: "{src}/b"' in r.stderr
    assert (dst / "a").read_bytes() == blob(ord("a"), 300_000)
    assert (dst / "c").read_bytes() == blob(ord("c"), 300_000)
    assert not (dst / "b").exists()


def test_a_source_changed_after_sending_is_not_removed(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    (src / "f").write_bytes(b"content")
    relay = f"{sys.executable} {HERE / 'proxy_rsh.py'} " \
        f"grow-on-success:{src / 'f'}"
    r = run(["-r", "--remove-source-files", "-e", relay,
             f"--dulvo-path={DULVO}", f"{src}/", f"127.0.0.1:{dst}/"])
    assert r.returncode == 23, r.stderr
    assert "ERROR: Skipping sender remove for changed file: f" in r.stderr
    assert (src / "f").read_bytes() == b"content+"
    assert (dst / "f").read_bytes() == b"content"


# Without implied directories a user's link may stand for a directory of
# the path; the list's own link, even one inside the tree, still may not.
@pytest.mark.parametrize("scenario", ["link-then-file", "dir-then-link"])
@pytest.mark.parametrize("relative", [None, "../../outside", "../..", "."],
                         ids=["abs", "rel", "up", "inside"])
@pytest.mark.parametrize("opts", [[], ["-R", "--no-implied-dirs"],
                                  ["-R", "--no-implied-dirs", "-K"]],
                         ids=["plain", "no-implied", "no-implied-K"])
def test_hostile_sender_cannot_write_outside(tmp_path, scenario, relative,
                                             opts):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep").write_bytes(b"precious")
    dst = tmp_path / "dst"
    dst.mkdir()
    target = relative or str(outside)
    shell = f"{sys.executable} {HERE / 'hostile_sender.py'} {scenario} " \
        f"{target}"
    r = run(["-rl", "--force"] + opts + ["-e", shell, "127.0.0.1:x",
                                         f"{dst}/sub/"], timeout=60)
    # A refusal (23), a protocol error (2) or the script giving up (12).
    assert r.returncode in (2, 12, 23), r.stderr
    # The run got as far as making what the list asked for: the link, or
    # (when the later list of x won the race) x as a directory again.
    x = dst / "sub" / "x"
    if scenario == "link-then-file" or x.is_symlink():
        assert os.readlink(x) == target
    else:
        assert x.is_dir()
    assert sorted(p.name for p in outside.iterdir()) == ["keep"]
    assert (outside / "keep").read_bytes() == b"precious"
    for name in ("file", "f1", "f2"):
        assert not (tmp_path / name).exists()
        assert not (dst / "sub" / name).exists()
    # The data pushed for a name below the link landed nowhere.  When x
    # stayed a real directory of the destination (the race above), a name
    # below it is an ordinary name inside the tree.
    inside = None if x.is_symlink() or not x.is_dir() else x / "f2"
    for p in tmp_path.rglob("*"):
        if p.is_file() and not p.is_symlink() and p != inside:
            assert p.read_bytes() != b"pwned", p


# A hostile client at protocol 29 (unframed input, 4-byte indexes) talks to a
# server directly.  Every length or count it sends that sizes a buffer or
# an array is refused before anything is read or allocated for it.
I32 = struct.Struct("<i").pack
SENDER = ["--sender", ".", "f"]      # "f" is index 0 of the list
RECEIVER = ["-l", ".", "dst"]
ITEM_XFER = 0x8000
HOSTILE_COUNTS = [
    # A signature header (count, block length, s2length, remainder) for
    # file 0 announcing 2**31 - 1 blocks, and no block after it.
    ("block count", SENDER,
     I32(0) + I32(0) + struct.pack("<H", ITEM_XFER)
     + I32(0x7FFFFFFF) + I32(700) + I32(2) + I32(0),
     "ERROR: out of memory in receive_sums [sender]"),
    ("filter rule length", SENDER, I32(0x7FFFFFFF),
     "ERROR: buffer overflow in recv_rules"),
    ("negative filter rule length", SENDER, I32(-2),
     "ERROR: buffer overflow in recv_rules"),
    # An entry with XFLAG_LONG_NAME and a 2**31 - 1 byte name.
    ("name length", RECEIVER, bytes([0x40]) + I32(0x7FFFFFFF),
     "overflow: xflags=0x40 l1=0 l2=2147483647 lastname="),
    # A top-level symlink "l" (length, time, mode), then its target length.
    ("symlink target length", RECEIVER,
     bytes([0x01, 1]) + b"l" + I32(0) + I32(OLD_TIME) + I32(0o120777)
     + I32(0x7FFFFFFF), "overflow: linkname_len=2147483648\n"),
]


@pytest.mark.parametrize("role,body,text",
                         [c[1:] for c in HOSTILE_COUNTS],
                         ids=[c[0] for c in HOSTILE_COUNTS])
def test_hostile_counts_are_refused_before_allocating(tmp_path, role, body,
                                                       text):
    (tmp_path / "f").write_bytes(b"x" * 1000)
    (tmp_path / "dst").mkdir()
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    p = subprocess.Popen([DULVO, "--server"] + role, cwd=tmp_path,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env)
    # The peer keeps its end open: a server still reading would hang,
    # not see the end of its input.
    p.stdin.write(I32(29) + body)
    p.stdin.flush()
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    p.stdin.close()
    out = p.stdout.read() + p.stderr.read()
    assert p.returncode == 22, out
    assert text.encode() in out
    assert not list((tmp_path / "dst").iterdir())


def test_unwritable_file_gives_23_and_the_others_arrive(tmp_path, transport):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    for name in ("a", "blocked", "z"):
        (src / name).write_bytes(name.encode() * 100)
    (dst / "blocked" / "inner").mkdir(parents=True)
    (dst / "blocked" / "inner" / "x").write_bytes(b"x")
    r = run(transport.args(["-r"], f"{src}/", dst))
    assert r.returncode == 23, r.stderr
    assert "cannot delete non-empty directory: blocked" in r.stdout
    assert "could not make way for new regular file: blocked" in r.stderr
    assert (dst / "a").read_bytes() == b"a" * 100
    assert (dst / "z").read_bytes() == b"z" * 100


@pytest.fixture
def every_kind(tmp_path):
    src = tmp_path / "src"
    (src / "dir").mkdir(parents=True)
    (src / "file").write_bytes(b"x" * 1234567)
    (src / "link").symlink_to("file")
    os.mkfifo(src / "fifo")
    os.mknod(src / "chr", 0o620 | 0o020000, os.makedev(1, 3))
    os.chmod(src / "chr", 0o620)
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(src / "sock"))
    sock.close()
    for p in list(src.iterdir()) + [src]:
        os.utime(p, (OLD_TIME, OLD_TIME), follow_symlinks=False)
    return src


LISTING = [
    r"drwxr-xr-x +[\d,]+ 2000/01/01 00:00:00 \.",
    r"crw--w---- +0 2000/01/01 00:00:00 chr",
    r"prw-r--r-- +0 2000/01/01 00:00:00 fifo",
    r"-rw-r--r-- +1,234,567 2000/01/01 00:00:00 file",
    r"lrwxrwxrwx +4 2000/01/01 00:00:00 link -> file",
    r"srwxr-xr-x +0 2000/01/01 00:00:00 sock",
    r"drwxr-xr-x +[\d,]+ 2000/01/01 00:00:00 dir",
]


def test_listing_layout(every_kind, transport):
    # A local listing, or a single remote argument host:path.
    if transport.kind == "local":
        args = [f"{every_kind}/"]
    else:
        args = ["-e", transport.rsh, f"--dulvo-path={DULVO}",
                f"127.0.0.1:{every_kind}/"]
    r = run(["-rlD", "--list-only"] + args, env={"TZ": "UTC"})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == len(LISTING), r.stdout
    for line, pattern in zip(lines, LISTING):
        assert re.fullmatch(pattern, line), line
        # Permissions, a 14-column size field (human-readable numbers by
        # default) right-aligned, date, time, name.
        assert line[10] == " " and line[11:25].strip() and line[25] == " "


@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_dry_run_writes_nothing(tmp_path, transport, push):
    src, dst = tmp_path / "src", tmp_path / "dst"
    (src / "d").mkdir(parents=True)
    (src / "d" / "f").write_bytes(b"data")
    (src / "l").symlink_to("d/f")
    dst.mkdir()
    (dst / "old").write_bytes(b"old")
    before = tree_state(dst)
    r = run(transport.args(["-av", "-n"], f"{src}/", dst, push))
    assert r.returncode == 0, r.stderr
    assert tree_state(dst) == before
    for name in ("d/", "d/f", "l -> d/f"):
        assert name in r.stdout.splitlines()
    assert "(DRY RUN)" in r.stdout


def write_script(path, text):
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)
    return str(path)


def exit_cases(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_bytes(b"f")
    silent = write_script(tmp_path / "silent", "exec sleep 20\n")
    dies = write_script(tmp_path / "dies", "exit 0\n")
    # A peer announcing protocol 10, then waiting.
    ancient = write_script(tmp_path / "ancient",
                           "printf '\\012\\000\\000\\000'; exec sleep 20\n")
    # A link that stalls for 4 s after 1 MB: the remote sender times
    # out, and its 30 (through the shell's status) is the run's code.
    (tmp_path / "big").mkdir()
    (tmp_path / "big" / "b").write_bytes(blob(3, 8_000_000))
    stalls = f"{sys.executable} {HERE / 'proxy_rsh.py'} stall:1000000:4"
    # A loopback port nobody listens on.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return [
        ("bad option", ["--no-such-option", f"{src}/", "d"], 1, "unknown"),
        ("missing source", [f"{src}/missing", str(tmp_path / "d")], 23,
         "No such file or directory"),
        ("shell cannot run", ["-e", str(tmp_path / "nonexistent"),
                              f"{src}/", "h:d"], 14, "Failed to exec"),
        # Whether the hang-up is met reading (12) or writing (10)
        # depends on which comes first.
        ("peer hangs up", ["-e", dies, f"{src}/", "h:d"],
         {12: "connection unexpectedly closed", 10: "write error"}, None),
        ("peer too old", ["-e", ancient, f"{src}/", "h:d"], 2,
         "protocol version mismatch"),
        ("peer is silent", ["--timeout=1", "-e", silent, f"{src}/", "h:d"],
         30, "timeout"),
        ("link stalls", ["-a", "--timeout=2", "-e", stalls,
                         f"--dulvo-path={DULVO}", f"h:{tmp_path}/big/",
                         str(tmp_path / "d")], 30,
         "[sender] io timeout after 2 seconds"),
        ("daemon not listening", [f"{src}/", f"dulvo://127.0.0.1:{port}/m"],
         10, "failed to connect to 127.0.0.1 (127.0.0.1)"),
        ("destination not a directory",
         [f"{src}/f", f"{src}/f", f"{src}/f"], 3,
         "destination must be a directory"),
    ]


def test_exit_codes(tmp_path):
    for name, args, code, text in exit_cases(tmp_path):
        r = run(args, timeout=30)
        if isinstance(code, dict):
            assert r.returncode in code, (name, r.stderr)
            text = code[r.returncode]
        else:
            assert r.returncode == code, (name, r.stderr)
        assert text in r.stderr, (name, r.stderr)
        # The place of the exit is a source file named below src/.
        places = re.findall(r" at (\S+)\(\d+\) \[", r.stderr)
        for place in places:
            assert not os.path.isabs(place), (name, place)
            assert (HERE.parent / "src" / place).is_file(), (name, place)
        assert places, (name, r.stderr)


# ---- interrupted runs ----------------------------------------------------------

def children_of(pid):
    try:
        path = f"/proc/{pid}/task/{pid}/children"
        return [int(c) for c in open(path).read().split()]
    except OSError:
        return []


def descendants(pid):
    out = []
    for c in children_of(pid):
        out.append(c)
        out.extend(descendants(c))
    return out


def start_slow_copy(tmp_path, opts, rsh=None, push=True):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    dst.mkdir()
    new = blob(9, 2_000_000)
    (src / "big").write_bytes(new)
    (dst / "big").write_bytes(b"old contents")
    os.utime(dst / "big", (OLD_TIME, OLD_TIME))
    args = [DULVO, "-a", "--bwlimit=300"] + opts
    if rsh and push:
        args += ["-e", rsh, f"--dulvo-path={DULVO}", f"{src}/",
                 f"127.0.0.1:{dst}/"]
    elif rsh:
        args += ["-e", rsh, f"--dulvo-path={DULVO}", f"127.0.0.1:{src}/",
                 f"{dst}/"]
    else:
        args += [f"{src}/", str(dst)]
    # In a process group of its own, as a terminal's foreground job.
    proc = subprocess.Popen(args, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    # Wait, bounded, until the receiver has written into its temporary.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        tmps = [p for p in dst.iterdir() if p.name.startswith(".big.")]
        if tmps and tmps[0].stat().st_size > 100_000:
            break
        time.sleep(0.05)
    else:
        proc.kill()
        proc.communicate()
        pytest.fail("the transfer never started writing")
    return proc, dst


def wait_gone(pids, timeout=15):
    """The pids that still exist (running or as zombies) after a bounded
    wait: every process of the run must have ended and been reaped."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        left = [p for p in pids if os.path.exists(f"/proc/{p}")]
        if not left:
            return []
        time.sleep(0.05)
    return left


# The survivor's code: 20 for its own signal; for a killed server the
# larger of the broken stream's and the child's status (20 when the server
# left through its exit routine, 16 when a signal killed it outright).  A
# "group" victim is the run's whole process group, as Ctrl-C reaches it:
# ssh dies of it too, and that must change neither the code nor the text.
@pytest.mark.parametrize("mode,victim,sig,codes", [
    ("push", "client", signal.SIGTERM, (20,)),
    ("push", "client", signal.SIGINT, (20,)),
    ("push", "server", signal.SIGTERM, (20,)),
    ("push", "server", signal.SIGKILL, (16,)),
    ("pull", "client", signal.SIGTERM, (20,)),
    ("pull", "server", signal.SIGTERM, (20,)),
    ("local", "server", signal.SIGKILL, (16,)),
    ("local", "group", signal.SIGINT, (20,)),
    ("ssh-push", "group", signal.SIGINT, (20,)),
    ("ssh-pull", "group", signal.SIGINT, (20,)),
])
@pytest.mark.parametrize("partial", [False, True], ids=["plain", "partial"])
def test_killed_run_leaves_old_file_or_partial(request, tmp_path, local_rsh,
                                               mode, victim, sig, codes,
                                               partial):
    opts = ["--partial"] if partial else []
    rsh, far = local_rsh, []
    if mode == "local":
        rsh = None
    elif mode.startswith("ssh"):
        server = request.getfixturevalue("sshd")
        rsh = server.rsh
    proc, dst = start_slow_copy(tmp_path, opts, rsh=rsh,
                                push=not mode.endswith("pull"))
    tree = [proc.pid] + descendants(proc.pid)
    if mode.startswith("ssh"):
        # The far side, below sshd, must be gone before dst is looked at.
        far = descendants(server.proc.pid)
    if victim == "client":
        proc.send_signal(sig)
    elif victim == "group":
        os.killpg(proc.pid, sig)
    else:
        os.kill(children_of(proc.pid)[0], sig)
    try:
        _, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        for p in [proc.pid] + descendants(proc.pid):
            os.kill(p, signal.SIGKILL)
        proc.communicate()
        pytest.fail("the survivor did not end")
    assert proc.returncode in codes, (proc.returncode, err)
    assert wait_gone(tree + far) == []
    if victim == "group":
        # Only the interrupted processes' own reports: no broken pipe, no
        # user signal 1, no code from the shell that died with them.  (Two
        # processes writing at once may interleave their lines.)
        own = re.compile(r"dulvo error: received SIGINT, SIGTERM, or SIGHUP "
                         r"\(code 20\) at \S+\(\d+\) \[\w+=[^]]+\]")
        assert own.search(err), err
        assert own.sub("", err).strip() == "", err
    names = sorted(p.name for p in dst.iterdir())
    assert names == ["big"], names
    data = (dst / "big").read_bytes()
    if partial:
        # What arrived is kept under the final name, with time 0: the
        # receiver is never the process killed outright, and one whose
        # generator was killed sees its error pipe close and leaves
        # through its exit routine.
        assert data != b"old contents" and len(data) > 100_000
        assert blob(9, 2_000_000).startswith(data)
        assert os.stat(dst / "big").st_mtime == 0
    else:
        # The old file, or the whole new one if the receiver finished it
        # on its own; never a half-written file in its place.
        assert data in (b"old contents", blob(9, 2_000_000))


def test_stopped_receiving_side_times_the_sender_out(tmp_path):
    # The smallest time-out against a peer that really went silent: the
    # server's processes are stopped mid-transfer, the sender's writes
    # stall, and it must end with the time-out code.
    proc, dst = start_slow_copy(tmp_path, ["--timeout=1"])
    server = descendants(proc.pid)
    for p in server:
        os.kill(p, signal.SIGSTOP)
    # The stopped processes hold the output pipes: wait for the client
    # alone, then let them go and read.
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
    finally:
        for p in server:
            os.kill(p, signal.SIGCONT)
    left = wait_gone(server)
    for p in left:
        os.kill(p, signal.SIGKILL)
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 30, err
    assert "io timeout after " in err, err
    assert left == []


def wait_pending(pid, sig, timeout=15):
    """Whether sig comes to be pending for the process pid, within a
    bounded wait."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("ShdPnd:") and \
                    int(line.split()[1], 16) >> (sig - 1) & 1:
                return True
        time.sleep(0.05)
    return False


def test_interrupt_still_pending_under_user_signal_1_keeps_its_code(
        tmp_path, local_rsh):
    # The generator of a pull ends for Ctrl-C and signals the receiver,
    # which has not yet run its own interrupt handler (it is stopped here;
    # a loaded machine does the same): both signals are pending at once.
    proc, _ = start_slow_copy(tmp_path, [], rsh=local_rsh, push=False)
    me = open(f"/proc/{proc.pid}/cmdline", "rb").read()
    receiver, = [c for c in children_of(proc.pid)
                 if open(f"/proc/{c}/cmdline", "rb").read() == me]
    tree = [proc.pid] + descendants(proc.pid)
    os.kill(receiver, signal.SIGSTOP)
    try:
        os.killpg(proc.pid, signal.SIGINT)
        assert wait_pending(receiver, signal.SIGUSR1), "no user signal 1"
    finally:
        os.kill(receiver, signal.SIGCONT)
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 20, err
    assert wait_gone(tree) == []
    assert "received SIGUSR1" not in err, err
    assert re.search(r"\(code 20\) at \S+\(\d+\) \[receiver=", err), err


def test_killed_local_run_leaves_no_temporary(tmp_path):
    proc, dst = start_slow_copy(tmp_path, [])
    tree = [proc.pid] + descendants(proc.pid)
    proc.send_signal(signal.SIGTERM)
    proc.communicate(timeout=30)
    assert proc.returncode == 20
    assert wait_gone(tree) == []
    assert sorted(p.name for p in dst.iterdir()) == ["big"]
    assert (dst / "big").read_bytes() == b"old contents"


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
@pytest.mark.parametrize("opts", [[], ["--partial"]], ids=["plain", "partial"])
def test_user_signal_1_as_the_temporary_is_made_leaves_none(tmp_path, opts):
    # Found by the fault suite (a killed sender's generator signals the
    # receiver): user signal 1 between the temporary's creation and its
    # registration for the exit routine left the file behind.  strace
    # delivers it at the permission fix that follows the creation.
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    dst.mkdir()
    (src / "f").write_bytes(blob(5, 100_000))
    r = subprocess.run(
        ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fchmod",
         "-e", "inject=fchmod:signal=SIGUSR1:when=1", DULVO, "-a"] + opts
        + [f"{src}/", f"{dst}/"], capture_output=True, text=True,
        timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode != 0, "the signal did not come"
    assert sorted(p.name for p in dst.iterdir()) == [], r.stderr
