"""Backups end to end: for each option set, locally, pushed and pulled
over the stand-in shell and real ssh, the backup tree must hold exactly
the replaced and deleted items with their old contents, suffixes and
parent directories; the destination must still equal the source."""
import os
import pathlib
import random

import pytest

from conftest import run, tree_state

OLD_TIME = 946684800
BASE = random.Random(7).randbytes(120_000)
EDITED = BASE[:60_000] + b"EDIT" + BASE[60_004:]


def build(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    for root in (src, dst):
        (root / "d" / "e").mkdir(parents=True)
        (root / "same").write_text("same\n")
    (src / "f").write_bytes(EDITED)
    (dst / "f").write_bytes(BASE)
    (src / "d" / "e" / "g").write_text("new g\n")
    (dst / "d" / "e" / "g").write_text("old g\n")
    (src / "t").write_text("a file now\n")
    os.symlink("elsewhere", dst / "t")
    (dst / "d" / "gone").write_text("extraneous\n")
    for p in (dst / "f", dst / "d" / "e" / "g"):
        os.utime(p, (OLD_TIME, OLD_TIME))
    for root in (src, dst):
        os.utime(root / "same", (OLD_TIME, OLD_TIME))
        os.chmod(root / "d", 0o750)
        os.chmod(root / "d" / "e", 0o701)
    return src, dst


# What each replaced or deleted item was, by its path.
OLD = {"f": ("file", BASE), "d/e/g": ("file", b"old g\n"),
       "t": ("link", "elsewhere")}
DELETED = {"d/gone": ("file", b"extraneous\n")}

# (options, suffix, backup directory: None, "rel" or "abs")
CASES = [
    (["-b"], "~", None),
    (["-b", "--suffix=.old"], ".old", None),
    (["-b", "--delete"], "~", None),
    (["-b", "--backup-dir=../bak"], "", "rel"),
    (["-b", "--backup-dir=ABS", "--suffix=,1"], ",1", "abs"),
    (["-b", "--backup-dir=../bak", "--delete"], "", "rel"),
    (["-b", "--inplace", "--no-whole-file"], "~", None),
    (["-b", "--inplace", "--backup-dir=ABS", "--delete"], "", "abs"),
    (["-b", "--inplace", "--whole-file"], "~", None),
]


def item(p):
    if p.is_symlink():
        return ("link", os.readlink(p))
    return ("file", p.read_bytes())


def backups_found(dst, bak, suffix):
    """Every backup: below bak, or in dst named with the suffix."""
    found = {}
    root = bak if bak else dst
    for dirpath, dirs, files in os.walk(root):
        for name in files + [d for d in dirs
                             if os.path.islink(os.path.join(dirpath, d))]:
            p = os.path.join(dirpath, name)
            rel = os.path.relpath(p, root)
            if bak or rel.endswith(suffix):
                found[rel] = item(pathlib.Path(p))
    return found


@pytest.mark.parametrize("opts,suffix,where", CASES,
                         ids=[" ".join(c[0]) for c in CASES])
@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_backups_hold_what_was_replaced_or_deleted(tmp_path, transport, push,
                                                   opts, suffix, where):
    src, dst = build(tmp_path)
    bak = {None: None, "rel": tmp_path / "bak", "abs": tmp_path / "abs"}[where]
    opts = [o.replace("ABS", str(tmp_path / "abs")) for o in opts]
    r = run(transport.args(["-a"] + opts, f"{src}/", dst, push))
    assert r.returncode == 0, r.stderr

    want = dict(OLD, **(DELETED if "--delete" in opts else {}))
    want = {k + suffix: v for k, v in want.items()}
    assert backups_found(dst, bak, suffix) == want
    state = {k: v for k, v in tree_state(dst).items()
             if bak or not k.endswith(suffix)}
    if "--delete" not in opts:
        del state["d/gone"]
    assert state == tree_state(src)
    if bak:
        # The backup tree's directories copy the destination's.
        assert (bak / "d").stat().st_mode & 0o777 == 0o750
        assert (bak / "d" / "e").stat().st_mode & 0o777 == 0o701

    # A second run finds nothing to replace; backups stay (the suffix's
    # protect rule keeps them from --delete).
    before = tree_state(bak or dst)
    r = run(transport.args(["-a"] + opts, f"{src}/", dst, push))
    assert r.returncode == 0, r.stderr
    assert tree_state(bak or dst) == before


@pytest.mark.parametrize("opts", [["-b"], ["-b", "--delete"],
                                  ["-b", "--backup-dir=../bak", "--delete"],
                                  ["-b", "--inplace"]],
                         ids=" ".join)
def test_dry_run_with_backups_changes_nothing(tmp_path, opts):
    src, dst = build(tmp_path)
    before = tree_state(tmp_path)
    r = run(["-an", "--info=backup"] + opts + [f"{src}/", str(dst)])
    assert r.returncode == 0, r.stderr
    assert tree_state(tmp_path) == before


def test_existing_item_at_the_backup_name_makes_way(tmp_path):
    # A directory where the backup must go is removed with its contents;
    # a backup of a backup is never made.
    src, dst = build(tmp_path)
    (dst / "f~" / "sub").mkdir(parents=True)
    (dst / "f~" / "sub" / "x").write_text("in the way\n")
    r = run(["-a", "-b", f"{src}/", str(dst)])
    assert r.returncode == 0, r.stderr
    assert (dst / "f~").read_bytes() == BASE
    assert not (dst / "f~~").exists()
