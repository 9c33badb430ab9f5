"""The bash completion: it offers every option that --help lists, completes
each argument by its kind, and leaves remote paths alone."""
import os
import pathlib
import subprocess

import pytest

from conftest import DULVO, ROOT
from test_docs import help_rows

SCRIPT = ROOT / "completion" / "dulvo"
BASH_COMPLETION = pathlib.Path("/usr/share/bash-completion/bash_completion")


def complete(cwd, *words):
    """COMPREPLY for a command line whose last word is being completed."""
    if not BASH_COMPLETION.exists():
        pytest.skip("bash-completion is not installed "
                    "(scripts/bootstrap installs it)")
    prog = (f'source {BASH_COMPLETION}\nsource {SCRIPT}\n'
            'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))\n'
            'COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}\n'
            '_dulvo 2>/dev/null\n'
            'printf "%s\\n" "${COMPREPLY[@]}"\n')
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    r = subprocess.run(["bash", "-c", prog, "bash", DULVO] + list(words),
                       cwd=cwd, env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    return sorted({w for w in r.stdout.splitlines() if w})


def test_every_option_of_help_is_offered(tmp_path):
    offered = set(complete(tmp_path, "-"))
    for row in help_rows():
        for flag in row:
            if flag == "--no-":
                continue  # --no-OPTION stands for many
            assert flag in offered or flag + "=" in offered, flag
    assert "--report=" in offered and "--backup-dir=" in offered
    assert "--delete" in offered and "--delete=" not in offered


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "somedir").mkdir()
    (tmp_path / "somefile").write_text("x")
    return tmp_path


@pytest.mark.parametrize("words,want", [
    (["--backup-dir=so"], ["somedir"]),
    (["--temp-dir", "so"], ["somedir"]),
    (["-T", "so"], ["somedir"]),
    (["--exclude-from=so"], ["somedir", "somefile"]),
    (["--report=so"], ["somedir", "somefile"]),
    (["--info=na"], ["name"]),
    (["--debug=del2,fl"], ["del2,flist"]),
    (["--exclude=so"], []),             # a pattern: nothing to offer
    (["-a", "so"], ["somedir", "somefile"]),
    (["-a", "host:so"], []),            # remote: left alone
    (["-a", "dulvo://host/so"], []),
    (["-a", "./so"], ["./somedir", "./somefile"]),
], ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_arguments_complete_by_kind(tree, words, want):
    assert complete(tree, *words) == want
