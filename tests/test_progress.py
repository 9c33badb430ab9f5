"""Progress lines as a terminal shows them: the client runs on a
pseudo-terminal, in the foreground or in a background process group."""
import os
import pty
import re
import select
import signal
import sys
import time

import pytest

from conftest import DULVO

# "\r%15s %3d%% %7.2f%s %s%s": a moving line ends in two spaces, a final
# one in the end text.
LINE = re.compile(r"^ {0,14}([\d,]+) +(\d{1,3})% +(\d+\.\d\d)([kMG]B/s) +"
                  r"(\d+:\d\d:\d\d)(  | \(xfr#(\d+), (to|ir)-chk=(\d+)/(\d+)\)"
                  r" *)$")

# Runs argv with the terminal's foreground held by its parent (bg) or by
# itself; the parent is the session leader of the pseudo-terminal.
LAUNCH = r"""
import os, sys
bg = sys.argv[1] == "bg"
pid = os.fork()
if pid == 0:
    if bg:
        os.setpgid(0, 0)
    os.execv(sys.argv[2], sys.argv[2:])
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def run_on_pty(args, background=False, timeout=60):
    """Runs dulvo on a new pseudo-terminal; returns (exit code, output)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["ASAN_OPTIONS"] = "detect_leaks=0"
        os.execv(sys.executable, [sys.executable, "-c", LAUNCH,
                                  "bg" if background else "fg", DULVO]
                 + list(args))
    out = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            r, _, _ = select.select([fd], [], [], 1)
            if not r:
                continue
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        else:
            os.kill(pid, signal.SIGKILL)
    finally:
        _, status = os.waitpid(pid, 0)
        os.close(fd)
    return os.waitstatus_to_exitcode(status), out.decode(errors="replace")


def progress_lines(out):
    """Every progress line shown, parsed, in order."""
    found = []
    for piece in re.split(r"[\r\n]", out):
        m = LINE.match(piece)
        if m:
            found.append(m)
    return found


@pytest.fixture
def big_file(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "big").write_bytes(os.urandom(1200 * 1024))
    return src


def check_moving_then_final(lines, size):
    moving = [m for m in lines if m.group(6) == "  "]
    final = [m for m in lines if m.group(7)]
    assert len(moving) >= 2, lines
    pcts = [int(m.group(2)) for m in moving]
    assert pcts == sorted(pcts) and pcts[0] < pcts[-1] < 100, pcts
    assert any(float(m.group(3)) > 0 for m in moving)
    assert len(final) == 1
    f = final[0]
    assert (f.group(1).replace(",", ""), f.group(2)) == (str(size), "100")
    assert (f.group(7), f.group(8), f.group(9), f.group(10)) == \
        ("1", "to", "0", "1")


@pytest.mark.parametrize("pull,opts", [(False, []), (True, []),
                                       (False, ["-z"]), (True, ["-z"])],
                         ids=["push", "pull", "push-z", "pull-z"])
def test_per_file_lines_move_during_a_throttled_file(big_file, tmp_path,
                                                      local_rsh, pull, opts):
    dst = tmp_path / "dst"
    opts = opts + ["--progress", "--bwlimit=300"]
    if pull:
        # The client receives: its receiver shows the lines.
        args = ["-e", local_rsh, f"--dulvo-path={DULVO}"] + opts + [
            f"127.0.0.1:{big_file}/big", str(dst)]
    else:
        args = opts + [str(big_file / "big"), str(dst)]
    rc, out = run_on_pty(args)
    assert rc == 0, out
    check_moving_then_final(progress_lines(out), 1200 * 1024)
    assert (dst.read_bytes() == (big_file / "big").read_bytes())


def test_background_run_shows_only_final_lines(big_file, tmp_path):
    rc, out = run_on_pty(["--progress", "--bwlimit=400",
                          str(big_file / "big"), str(tmp_path / "dst")],
                         background=True)
    assert rc == 0, out
    lines = progress_lines(out)
    assert [m.group(6) == "  " for m in lines] == [False], out
    assert lines[0].group(2) == "100"


def test_zero_length_file_shows_100_percent(tmp_path):
    (tmp_path / "empty").write_bytes(b"")
    rc, out = run_on_pty(["--progress", str(tmp_path / "empty"),
                          str(tmp_path / "copy")])
    assert rc == 0, out
    lines = progress_lines(out)
    assert [(m.group(1), m.group(2), m.group(5), m.group(7))
            for m in lines] == [("0", "100", "0:00:00", "1")], out


def test_whole_transfer_line_rises_to_100_with_up_to_date_files(tmp_path):
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    for i in range(4):
        (src / f"f{i}").write_bytes(os.urandom(150 * 1024))
    (src / "sub" / "old").write_bytes(b"x" * 300000)
    os.symlink("f0", src / "link")
    dst = tmp_path / "dst"
    # The first run copies sub/old; the second finds it up to date.
    rc, out = run_on_pty(["-a", str(src / "sub"), str(dst)])
    assert rc == 0, out
    rc, out = run_on_pty(["-a", "--info=progress2", "--bwlimit=300",
                          f"{src}/", str(dst)])
    assert rc == 0, out
    lines = progress_lines(out)
    pcts = [int(m.group(2)) for m in lines]
    assert len(lines) >= 3 and pcts == sorted(pcts), out
    assert pcts[-1] == 100 and pcts[0] < 100
    # One line, rewritten: no newline between the updates.
    body = out[out.index(lines[0].group(0)):out.rindex(lines[-1].group(0))]
    assert "\n" not in body
    # Per-file end texts were padded, not ended.
    assert all(m.group(6) == "  " or m.group(7) for m in lines)


def test_no_progress_text_from_a_server(big_file, tmp_path):
    log = tmp_path / "server.err"
    rsh = tmp_path / "logging-rsh"
    rsh.write_text(f"#!/bin/sh\nshift\nexec \"$@\" 2>>{log}\n")
    rsh.chmod(0o755)
    for args in (["--progress", str(big_file / "big"),
                  f"127.0.0.1:{tmp_path}/pushed"],
                 ["--progress", f"127.0.0.1:{big_file}/big",
                  str(tmp_path / "pulled")]):
        rc, out = run_on_pty(["-e", str(rsh), f"--dulvo-path={DULVO}"]
                             + args)
        assert rc == 0, out
        finals = [m for m in progress_lines(out) if m.group(7)]
        assert len(finals) == 1, out
    assert "%" not in (log.read_text() if log.exists() else "")
