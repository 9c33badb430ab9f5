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
