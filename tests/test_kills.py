"""Processes of a run killed outright at a chosen point: the trials of the
fault suite (scripts/faults) that once found a fault, kept as fixed cases
that do not depend on a random delay."""
import os
import random
import signal
import subprocess
import sys
import time

import pytest

from conftest import DULVO, ROOT
from test_pipeline import descendants, wait_gone

INETD_SHELL = ROOT / "tests" / "inetd_shell.py"


def is_dulvo(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe") == os.path.realpath(DULVO)
    except OSError:
        return False


def wait_for_temporary(dst, proc):
    """Waits, bounded, until the receiver has written into its temporary
    file in dst."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        tmps = [p for p in dst.iterdir() if p.name.startswith(".big.")]
        try:
            if tmps and tmps[0].stat().st_size > 100_000:
                return
        except OSError:
            pass
        time.sleep(0.05)
    proc.kill()
    proc.communicate()
    pytest.fail("the transfer never started writing")


@pytest.fixture
def inetd_trees(tmp_path):
    """A module over tmp_path, reached through an inetd-style launcher,
    with a large new file in src and an old one in dst."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    dst.mkdir()
    (src / "big").write_bytes(random.Random(9).randbytes(2_000_000))
    (dst / "big").write_bytes(b"old contents")
    os.utime(dst / "big", (946684800, 946684800))
    conf = tmp_path / "dulvod.conf"
    conf.write_text(f"uid = 0\ngid = 0\nuse chroot = no\n[mod]\n"
                    f"path = {tmp_path}\nread only = no\n")
    words = f"--config={conf} --log-file={tmp_path / 'dulvod.log'}"
    rsh = ["-e", f"{sys.executable} {INETD_SHELL} '{words}'",
           f"--dulvo-path={DULVO}"]
    return src, dst, rsh


# SIGKILL gives a generator no exit routine to signal its receiver with:
# the receiver must see its error pipe close, rather than wait for a
# sender that itself waits for the generator.  The generator is stopped
# first and killed once the receiver has delivered all it was asked for,
# so that the receiver has nothing left to write that would fail.  In a
# daemon push the receiver's connection runs through the launcher, which
# stays while the receiver holds it; in a pull from a daemon the client
# itself is the generator.
@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_generator_killed_outright_ends_its_receiver(inetd_trees, push):
    src, dst, rsh = inetd_trees
    paths = [f"{src}/", "127.0.0.1::mod/dst/"] if push else \
        ["127.0.0.1::mod/src/", f"{dst}/"]
    proc = subprocess.Popen([DULVO, "-a", "--bwlimit=1000"] + rsh + paths,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    wait_for_temporary(dst, proc)
    run = [proc.pid] + descendants(proc.pid)
    if push:
        # The daemon's session process is the generator, the first
        # dulvo below the launcher; the receiver is its child.
        victim = next(p for p in run if is_dulvo(p) and p != proc.pid)
    else:
        victim = proc.pid
    os.kill(victim, signal.SIGSTOP)
    new = (src / "big").read_bytes()
    deadline = time.monotonic() + 30
    while (dst / "big").read_bytes() != new and \
            time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    os.kill(victim, signal.SIGKILL)
    err = ""
    try:
        _, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        pass  # the client is then among the processes left
    left = wait_gone(run)
    what = [open(f"/proc/{p}/cmdline").read() for p in left]
    for p in left:
        os.kill(p, signal.SIGKILL)
    proc.communicate()
    assert left == [], (what, err)
    assert sorted(p.name for p in dst.iterdir()) == ["big"]
    assert (dst / "big").read_bytes() == new
