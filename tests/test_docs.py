"""The manual pages against the program: they lint clean, every option
that --help lists has its entry in dulvo.1, and every daemon parameter has
its entry, with its default, in dulvod.conf.5."""
import re
import shutil
import subprocess

import pytest

from conftest import ROOT, run

DOC = ROOT / "doc"
PAGES = sorted(DOC.glob("*.[1-8]"))
# Lint notes that depend on this machine's manual database, not the page.
MACHINE_NOTES = ("referenced manual not found", "outdated mandoc.db")


def help_rows():
    """The option column of --help: one set of flags per line."""
    r = run(["--help"])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\nOptions\n", 1)[1].split("\n\n", 1)[0]
    rows = []
    for ln in lines.splitlines():
        left = ln[:29]
        if not left.strip():
            continue  # a continuation line
        if left.startswith("(-"):
            left = left.split(")", 1)[1]  # (-h) --help: -h is -h's
        rows.append(set(re.findall(r"(?<![\w-])(--[a-z0-9-]+|-[\w])",
                                   left)))
    return rows


def page_entries(page):
    """The flags of each .It line of a page: 'Fl x' stands for -x."""
    entries = []
    for ln in page.read_text().splitlines():
        if ln.startswith(".It "):
            words = ln.split()
            entries.append({"-" + words[i + 1] for i, w in enumerate(words)
                            if w == "Fl" and i + 1 < len(words)})
    return entries


def test_pages_lint_clean():
    if not shutil.which("mandoc"):
        pytest.skip("mandoc is not installed (scripts/bootstrap installs it)")
    assert PAGES, DOC
    r = subprocess.run(["mandoc", "-Tlint"] + [str(p) for p in PAGES],
                       capture_output=True, text=True)
    notes = [ln for ln in (r.stdout + r.stderr).splitlines()
             if ln and not any(m in ln for m in MACHINE_NOTES)]
    assert not notes, "\n".join(notes)


def test_every_option_of_help_has_its_entry_in_the_page():
    rows = help_rows()
    assert len(rows) > 100
    entries = page_entries(DOC / "dulvo.1")
    missing = [sorted(row) for row in rows
               if not any(row <= entry for entry in entries)]
    # A letter and its long name are documented together, as --help
    # pairs them.
    assert not missing, f"options without an entry in doc/dulvo.1: {missing}"


def test_every_daemon_parameter_has_its_entry_and_default():
    table = ROOT / "src" / "daemon" / "params.txt"
    labels = [ln.strip() for ln in table.read_text().splitlines()
              if ln.strip() and not ln.startswith("#")]
    text = (DOC / "dulvod.conf.5").read_text()
    entries = re.findall(r"^\.It Cm (.+?)\n(.*?)(?=^\.It |^\.El)", text,
                         re.M | re.S)
    documented = {name: body for name, body in entries}
    assert sorted(documented) == sorted(labels)
    for name, body in documented.items():
        assert "The default is" in body, name
