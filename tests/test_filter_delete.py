"""Filter rules and deletion end to end: tables of trees, options and the
paths expected at the destination (and, for deletion, the "deleting"
lines), run locally and over real ssh in both directions."""
import os
import pathlib
import re
import stat
import struct
import subprocess

import pytest

from conftest import DULVO, Transport, run

# ---- trees -------------------------------------------------------------------


def make_tree(root, spec):
    """spec: path -> text (a file), None (a directory, path ends in "/")
    or ("link", target)."""
    root = pathlib.Path(root)
    root.mkdir(parents=True, exist_ok=True)
    for rel, what in spec.items():
        p = root / rel.rstrip("/")
        if what is None:
            p.mkdir(parents=True, exist_ok=True)
            continue
        p.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(what, tuple):
            os.symlink(what[1], p)
        else:
            p.write_text(what)


def listing(root):
    """Every path below root, directories with a trailing "/"."""
    root = pathlib.Path(root)
    out = set()
    for dirpath, dirs, files in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        pre = "" if rel == "." else rel + "/"
        for d in dirs:
            p = pathlib.Path(dirpath, d)
            out.add(pre + d + ("" if p.is_symlink() else "/"))
        out.update(pre + f for f in files)
    return out


def paths_of(spec):
    """The listing a tree made from spec has (with implied directories)."""
    out = set()
    for rel in spec:
        parts = rel.rstrip("/").split("/")
        for i in range(1, len(parts)):
            out.add("/".join(parts[:i]) + "/")
        out.add(rel)
    return out


def without(paths, *gone):
    """paths less each named one; a name ending in "/" takes its subtree."""
    return {p for p in paths
            if not any(p == g or (g.endswith("/") and p.startswith(g))
                       for g in gone)}


def deleted_names(out):
    return {ln[len("deleting "):] for ln in out.splitlines()
            if ln.startswith("deleting ")}


OLD_TIME = 946684800  # 2000-01-01


# ---- ways to reach the destination -------------------------------------------

WAYS = ["local", "ssh-push", "ssh-pull"]


@pytest.fixture(params=WAYS)
def way(request):
    """(transport, push): a local run (forked server receiving), or ssh
    with the remote side receiving (push) or sending (pull)."""
    if request.param == "local":
        return Transport("local"), True
    server = request.getfixturevalue("sshd")
    return Transport("ssh", server.rsh), request.param == "ssh-push"


def transfer(way, opts, src, dst, env=None):
    transport, push = way
    return run(transport.args(opts, f"{src}/", f"{dst}/", push), env=env)


# ---- filters -------------------------------------------------------------------

SRC = {
    "top.txt": "t",
    "keep.c": "c",
    "obj.o": "o",
    "notes~": "n",
    "core": "core",
    "build/out.bin": "b",
    ".git/config": "g",
    "sub/top.txt": "t2",
    "sub/build": "a file named build",
    "sub/x.c": "x",
    "sub/x.o": "xo",
    "sub/.rules": "- *.tmp\n",
    "sub/.cvsignore": "x.c\n",
    "sub/deep/er/y.c": "y",
    "sub/deep/er/y.log": "l",
    "sub/deep/er/z.tmp": "z",
    "sub/deep/er/.rules": "- *.log\n",
    "sub/deep/.dulvo-filter": "- z.tmp\n",
}
ALL = paths_of(SRC)

# (id, options, expected paths); RULES and INC name rule files outside the
# tree: RULES holds "- *.c" and "- core", INC holds "keep.c".
FILTER_CASES = [
    ("exclude-glob", ["--exclude=*.o"], without(ALL, "obj.o", "sub/x.o")),
    ("first-match-wins",
     ["--include=*/", "--include=*.c", "--exclude=*"],
     {p for p in ALL if p.endswith("/") or p.endswith(".c")}),
    ("anchored", ["--exclude=/top.txt"], without(ALL, "top.txt")),
    ("directory-only", ["--exclude=build/"], without(ALL, "build/")),
    ("trailing-elements", ["--filter=- deep/er"],
     without(ALL, "sub/deep/er/")),
    ("double-star", ["--exclude=sub/**/y.*"],
     without(ALL, "sub/deep/er/y.c", "sub/deep/er/y.log")),
    ("merge-file", ["--filter=merge RULES"],
     without(ALL, "keep.c", "sub/x.c", "sub/deep/er/y.c", "core")),
    # Per-directory files two levels down: each applies below its own
    # directory, inherited unless "n" says otherwise.
    ("dir-merge", ["--filter=: .rules"],
     without(ALL, "sub/deep/er/y.log", "sub/deep/er/z.tmp")),
    ("dir-merge-no-inherit", ["--filter=:n .rules"],
     without(ALL, "sub/deep/er/y.log")),
    ("F", ["-F"], without(ALL, "sub/deep/er/z.tmp")),
    ("FF", ["-FF"], without(ALL, "sub/deep/er/z.tmp",
                            "sub/deep/.dulvo-filter")),
    ("cvs", ["-C"], without(ALL, "obj.o", "sub/x.o", "notes~", "core",
                            ".git/", "sub/x.c")),
    ("exclude-from", ["--exclude-from=RULES"],
     without(ALL, "keep.c", "sub/x.c", "sub/deep/er/y.c", "core")),
    ("include-from", ["--include-from=INC", "--exclude=*.c"],
     without(ALL, "sub/x.c", "sub/deep/er/y.c")),
]


@pytest.mark.parametrize("case", FILTER_CASES, ids=lambda c: c[0])
def test_filters_select_what_arrives(tmp_path, way, case):
    _, opts, expected = case
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(src, SRC)
    rules = tmp_path / "rules"
    rules.write_text("- *.c\n# a comment\n- core\n")
    inc = tmp_path / "inc"
    inc.write_text("keep.c\n")
    opts = [o.replace("RULES", str(rules)).replace("INC", str(inc))
            for o in opts]
    # -C reads $HOME/.cvsignore: keep it out of the picture.
    r = transfer(way, ["-a"] + opts, src, dst, env={"HOME": str(tmp_path)})
    assert r.returncode == 0, r.stderr
    assert listing(dst) == expected


# ---- deletion ------------------------------------------------------------------

DEL_SRC = {
    "keep": "k",
    "d/f": "f",
    "d/deep/er/g": "g",
    "e/": None,
    "swap": "a file where the destination has a directory",
}
EXTRA = {
    "x.tmp": "",
    "old/a": "",
    "old/x.bak": "",
    "old/sub/b": "",
    "lnk": ("link", "nowhere"),
    "d/stale": "",
    "d/y.bak": "",
    "d/deep/er/stale": "",
    "d/deep/er/.rules": "P stale\n",
    "swap/": None,
}
KEPT = paths_of(DEL_SRC)
ALL_EXTRA = {"x.tmp", "old/", "old/a", "old/x.bak", "old/sub/",
             "old/sub/b", "lnk", "d/stale", "d/y.bak", "d/deep/er/stale",
             "d/deep/er/.rules"}

# (id, options, extras left, "deleting" lines expected)
DELETE_CASES = [
    *[(w, [w], set(), ALL_EXTRA) for w in
      ("--delete", "--delete-before", "--delete-during", "--del",
       "--delete-delay", "--delete-after")],
    ("excluded-stays", ["--delete", "--exclude=*.tmp"], {"x.tmp"},
     ALL_EXTRA - {"x.tmp"}),
    ("delete-excluded", ["--delete", "--delete-excluded", "--exclude=*.tmp"],
     set(), ALL_EXTRA),
    ("protect", ["--delete", "-f", "P old/", "-f", "P *.bak"],
     {"old/", "old/a", "old/x.bak", "old/sub/", "old/sub/b", "d/y.bak"},
     ALL_EXTRA - {"old/", "old/a", "old/x.bak", "old/sub/", "old/sub/b",
                  "d/y.bak"}),
    # The receiving side sees the risk rule first: excluded, yet deleted.
    ("risk", ["--delete", "-f", "R *.tmp", "--exclude=*.tmp"], set(),
     ALL_EXTRA),
    # A rule file found only in the destination, three levels down.
    ("dest-dir-merge", ["--delete-during", "--filter=: .rules"],
     {"d/deep/er/stale"}, ALL_EXTRA - {"d/deep/er/stale"}),
    ("dest-dir-merge-after", ["--delete-after", "--filter=: .rules"],
     {"d/deep/er/stale"}, ALL_EXTRA - {"d/deep/er/stale"}),
    # A perishable rule keeps d/y.bak but not a directory being deleted.
    ("perishable", ["--delete", "-f", "-p *.bak"], {"d/y.bak"},
     ALL_EXTRA - {"d/y.bak"}),
    ("not-perishable", ["--delete", "-f", "- *.bak"],
     {"d/y.bak", "old/", "old/x.bak"},
     ALL_EXTRA - {"d/y.bak", "old/", "old/x.bak"}),
]


@pytest.mark.parametrize("case", DELETE_CASES, ids=lambda c: c[0])
def test_deletions(tmp_path, way, case):
    _, opts, left, lines = case
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(src, DEL_SRC)
    make_tree(dst, EXTRA)
    os.utime(src / "d", (OLD_TIME, OLD_TIME))
    r = transfer(way, ["-a", "-v"] + opts, src, dst)
    assert r.returncode == 0, r.stderr
    assert listing(dst) == KEPT | left
    # Deleting in d changed its time; the run puts the source's back.
    assert os.stat(dst / "d").st_mtime == OLD_TIME
    assert (dst / "swap").is_file()  # made room, not a deletion
    assert deleted_names(r.stdout) == lines, r.stdout


@pytest.mark.parametrize("limit", [0, 2])
def test_max_delete_stops_with_25(tmp_path, way, limit):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(src, DEL_SRC)
    make_tree(dst, EXTRA)
    r = transfer(way, ["-a", "-v", "--delete", f"--max-delete={limit}"],
                 src, dst)
    assert r.returncode == 25, r.stderr
    assert "Deletions stopped due to --max-delete limit" in r.stderr
    gone = deleted_names(r.stdout)
    assert len(gone) == limit, r.stdout
    assert listing(dst) == (KEPT | ALL_EXTRA) - gone
    # Making room for an item of another type is no deletion.
    assert (dst / "swap").is_file()


@pytest.mark.parametrize("force", [False, True], ids=["plain", "force"])
def test_force_removes_a_full_directory_in_the_way(tmp_path, way, force):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(src, {"thing": "new"})
    make_tree(dst, {"thing/sub/x": "old"})
    r = transfer(way, ["-a", "-v"] + (["--force"] if force else []), src,
                 dst)
    if force:
        assert r.returncode == 0, r.stderr
        assert (dst / "thing").read_text() == "new"
        assert deleted_names(r.stdout) == {"thing/sub/x", "thing/sub/"}
    else:
        assert r.returncode == 23, r.stderr
        assert "could not make way for new regular file: thing" in r.stderr
        assert listing(dst) == {"thing/", "thing/sub/", "thing/sub/x"}


@pytest.mark.parametrize("opts", [["--delete-before"], ["--delete-during"],
                                  ["--delete-delay"], ["--delete-after"],
                                  ["--delete-before", "--keep-dirlinks"],
                                  ["--delete-delay", "--keep-dirlinks"]],
                         ids=" ".join)
def test_deletion_never_follows_a_symlink_out(tmp_path, opts):
    outside = tmp_path / "outside"
    make_tree(outside, {"victim": "v", "sub/victim": "v"})
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(src, {"a/b/keep": "k", "a/b/sub/": None})
    make_tree(dst, {"a/": None, "a/b": ("link", str(outside))})
    r = run(["-a", "-v"] + opts + [f"{src}/", f"{dst}/"])
    assert r.returncode == 0, r.stderr
    assert listing(outside) == {"victim", "sub/", "sub/victim"}
    assert listing(dst) == {"a/", "a/b/", "a/b/keep", "a/b/sub/"}


def test_io_error_suppresses_deletion_unless_ignored(tmp_path):
    # A name too long to list is an I/O error on the sending side.
    src, dst = tmp_path / "src", tmp_path / "dst"
    deep = "/".join(["L" * 250] * 4)
    make_tree(src, {"keep": "", deep + "/" + "f" * 40: ""})
    make_tree(dst, {"x.tmp": ""})
    base = ["-r", "-v", "--delete-after"]
    r = run(base + [f"{src}/", f"{dst}/"])
    assert r.returncode == 23
    assert "IO error encountered -- skipping file deletion" in r.stdout
    assert (dst / "x.tmp").exists()
    r = run(base + ["--ignore-errors", f"{src}/", f"{dst}/"])
    assert r.returncode == 23
    assert deleted_names(r.stdout) == {"x.tmp"}


def test_delete_delay_spool_spills_and_replays_everything(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(src, {"keep": ""})
    # Well over the 20480-byte buffer of spooled records.
    extra = {f"dir{i // 100}/an-extraneous-file-with-a-long-name-{i}": ""
             for i in range(800)}
    make_tree(dst, extra)
    r = run(["-a", "-v", "--delete-delay", f"{src}/", f"{dst}/"])
    assert r.returncode == 0, r.stderr
    assert listing(dst) == {"keep"}
    assert deleted_names(r.stdout) == paths_of(extra)
    assert not list(tmp_path.glob("**/*deldelay*"))


def test_dry_run_reports_but_deletes_nothing(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(src, DEL_SRC)
    make_tree(dst, EXTRA)
    before = listing(dst)
    for w in ("--delete-during", "--delete-delay", "--delete-after"):
        r = run(["-a", "-v", "-n", w, f"{src}/", f"{dst}/"])
        assert r.returncode == 0, r.stderr
        assert deleted_names(r.stdout) == ALL_EXTRA
        assert listing(dst) == before


def test_delete_stats_reach_the_summary(tmp_path, way):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(src, DEL_SRC)
    make_tree(dst, EXTRA)
    r = transfer(way, ["-a", "--delete", "--stats"], src, dst)
    assert r.returncode == 0, r.stderr
    assert "Number of deleted files: 11 (reg: 8, dir: 2, link: 1)" \
        in r.stdout, r.stdout


def test_each_kind_deleted_is_counted_apart(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(src, {"keep": ""})
    make_tree(dst, {"f": "", "d/": None, "l": ("link", "f")})
    os.mkfifo(dst / "fifo")
    kinds = "reg: 1, dir: 1, link: 1, special: 1"
    if os.geteuid() == 0:
        os.mknod(dst / "dev", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        kinds = "reg: 1, dir: 1, link: 1, dev: 1, special: 1"
    r = run(["-a", "--delete", "--stats", f"{src}/", f"{dst}/"])
    assert r.returncode == 0, r.stderr
    total = 5 if os.geteuid() == 0 else 4
    assert f"Number of deleted files: {total} ({kinds})" in r.stdout, \
        r.stdout
    assert listing(dst) == {"keep"}


def test_delete_missing_args(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(src, {"present": "p"})
    make_tree(dst, {"missing": "", "mdir/x/": None, "kept": ""})
    r = run(["-r", "-v", "--delete-missing-args", "--force", "-f", "P kept",
             "present", "missing", "mdir", "kept", f"{dst}/"], cwd=src)
    assert r.returncode == 0, r.stderr
    assert listing(dst) == {"present", "kept"}
    assert deleted_names(r.stdout) == {"missing", "mdir/", "mdir/x/"}



# A relative partial directory is the receiving side's scratch space in
# each directory, given by option or by environment.  The source's is not
# sent and the destination's is not deleted, except with a directory that
# is deleted (the rule is perishable from protocol 30 on); a partial file
# in it is the basis of its file, and goes with its emptied directory.
PARTIAL_DIR_OPTS = [
    (["--partial-dir=.partial"], None),
    (["--partial"], {"DULVO_PARTIAL_DIR": ".partial"}),
]


@pytest.mark.parametrize("protocol", [31, 29])
@pytest.mark.parametrize("how", PARTIAL_DIR_OPTS,
                         ids=["option", "environment"])
def test_partial_dir_is_neither_sent_nor_deleted(tmp_path, way, how,
                                                 protocol):
    opts, env = how
    data = os.urandom(300_000)
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(src, {".partial/junk": "j", "d/f": "f",
                    "d/.partial/g": "g", "d/.partial/deeper/h": "h"})
    (src / "big").write_bytes(data)
    make_tree(dst, {"d/.partial/stale": "s", "gone/.partial/x": "x",
                    "gone/y": "y"})
    (dst / ".partial").mkdir()
    (dst / ".partial" / "big").write_bytes(data[:200_000])
    r = transfer(way, ["-a", "-v", "--stats", "--no-whole-file", "--delete",
                       f"--protocol={protocol}"] + opts, src, dst, env=env)
    assert r.returncode == 0, r.stderr
    # Below 30 a client cannot send the rule perishable to a remote
    # receiver, which then also keeps the directory holding it (a local
    # child makes the rule itself).
    gone_kept = protocol < 30 and way[1] and way[0].kind != "local"
    assert listing(dst) == {"big", "d/", "d/f", "d/.partial/",
                            "d/.partial/stale"} | (
        {"gone/", "gone/.partial/", "gone/.partial/x"} if gone_kept
        else set())
    assert (dst / "big").read_bytes() == data
    m = re.search(r"^Matched data: ([\d,]+)", r.stdout, re.M)
    assert m and int(m.group(1).replace(",", "")) >= 190_000, r.stdout
    assert deleted_names(r.stdout) == (
        {"gone/y"} if gone_kept
        else {"gone/", "gone/y", "gone/.partial/", "gone/.partial/x"})


# ---- a hostile client's rules -----------------------------------------------


@pytest.mark.parametrize("protocol", [31, 29])
def test_server_refuses_an_over_long_rule(tmp_path, protocol):
    """A client that sends a 6000-byte rule to a receiving server (which
    reads rules because it deletes): the server ends with the overflow
    exit and tells the client why over the stream, instead of reading
    it -- also an older client that gets no error-exit message."""
    dst = tmp_path / "dst"
    dst.mkdir()
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    p = subprocess.Popen([DULVO, "--server", "-r", "--delete", ".",
                          str(dst)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env)
    rule = b"- " + b"x" * 5998
    body = struct.pack("<i", len(rule)) + rule
    if protocol >= 30:
        # Our version, then the rule list in one data frame.
        body = struct.pack("<I", (7 << 24) | len(body)) + body
    out, err = p.communicate(struct.pack("<i", protocol) + body, timeout=30)
    assert p.returncode == 22
    # The text reaches the client inside the server's framed output.
    assert b"ERROR: buffer overflow in recv_rules" in out
    assert not list(dst.iterdir())
