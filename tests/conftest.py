"""Shared helpers for the end-to-end tests: they run the real binary on
real temporary trees."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def dulvo_path():
    env = os.environ.get("DULVO")
    if env:
        return env
    for cand in ("build-test/dulvo", "build/dulvo"):
        p = ROOT / cand
        if p.exists():
            return str(p)
    raise RuntimeError("no dulvo binary: set DULVO or build it first")


DULVO = dulvo_path()


def run(args, cwd=None, env=None, timeout=60, input=None):
    """Runs dulvo with args; returns the CompletedProcess (text mode)."""
    full_env = dict(os.environ)
    full_env.pop("DULVO_RSH", None)
    full_env.pop("DULVO_PROTECT_ARGS", None)
    if env:
        full_env.update(env)
    return subprocess.run([DULVO] + list(args), cwd=cwd, env=full_env,
                          capture_output=True, text=True, timeout=timeout,
                          input=input, stdin=None if input is not None
                          else subprocess.DEVNULL)


@pytest.fixture
def standin_shell(tmp_path):
    """A stand-in remote shell that records its argument vector (NUL
    separated) and exits without answering."""
    record = tmp_path / "argv.rec"
    script = tmp_path / "standin-shell"
    script.write_text(
        "#!/bin/sh\n"
        f"for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > {record}\n"
        "exit 0\n")
    script.chmod(0o755)

    def words():
        return record.read_bytes().split(b"\0")[:-1]
    return script, words


# The private sshd for the remote-shell tests (skips where it cannot run).
from sshd_fixture import sshd  # noqa: E402,F401


@pytest.fixture(scope="session")
def local_rsh(tmp_path_factory):
    """A stand-in remote shell that runs the server command on this
    machine: it drops the host word and executes the rest."""
    script = tmp_path_factory.mktemp("rsh") / "local-rsh"
    script.write_text("#!/bin/sh\nshift\nexec \"$@\"\n")
    script.chmod(0o755)
    return str(script)


class Transport:
    """How a test reaches the other side: 'local' (a forked server),
    'rsh' (the stand-in shell) or 'ssh' (the private sshd)."""

    def __init__(self, kind, rsh=None):
        self.kind = kind
        self.rsh = rsh

    def args(self, opts, src, dst, push=True):
        """The argument vector copying src to dst; the remote end is the
        destination for a push, the source for a pull."""
        if self.kind == "local":
            return list(opts) + [str(src), str(dst)]
        pre = ["-e", self.rsh, f"--dulvo-path={DULVO}"] + list(opts)
        if push:
            return pre + [str(src), f"127.0.0.1:{dst}"]
        return pre + [f"127.0.0.1:{src}", str(dst)]

    def __repr__(self):
        return self.kind


@pytest.fixture(params=["local", "rsh", "ssh"])
def transport(request, local_rsh):
    if request.param == "local":
        return Transport("local")
    if request.param == "rsh":
        return Transport("rsh", local_rsh)
    server = request.getfixturevalue("sshd")
    return Transport("ssh", server.rsh)


def tree_state(root):
    """Every item below root: type, content or target, and permissions."""
    root = pathlib.Path(root)
    state = {}
    for p in sorted(root.rglob("*")):
        rel = str(p.relative_to(root))
        st = p.lstat()
        mode = st.st_mode & 0o7777
        if p.is_symlink():
            state[rel] = ("link", os.readlink(p))
        elif p.is_dir():
            state[rel] = ("dir", mode)
        elif p.is_file():
            state[rel] = ("file", p.read_bytes(), mode)
        else:
            state[rel] = ("other", st.st_mode)
    return state
