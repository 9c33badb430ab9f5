"""Whole transfers: trees of new, changed, identical and empty files go
both ways, locally, through a stand-in remote shell and over real ssh, in
every receiving mode; the destination must equal the source byte for
byte, and a second run must move no file data."""
import os
import random
import re

import pytest

from conftest import DULVO, run, tree_state

OLD_TIME = 946684800  # 2000-01-01: older than anything the tests write


def blob(seed, size):
    return random.Random(seed).randbytes(size)


BASE = blob(1, 200_000)
BIG = blob(2, 3_000_000)


def edit(data, at, new):
    return data[:at] + new + data[at + len(new):]


# name: (old content or None, new content)
CHANGES = {
    "new": (None, blob(3, 5000)),
    "edit-start": (BASE, edit(BASE, 0, b"START")),
    "edit-middle": (BASE, edit(BASE, 100_000, b"M" * 40)),
    "edit-end": (BASE, edit(BASE, len(BASE) - 3, b"END")),
    "grown": (BASE, BASE + blob(4, 7000)),
    "truncated": (BASE, BASE[:70_000]),
    "identical": (BASE, BASE),
    "emptied": (BASE, b""),
    "empty-new": (None, b""),
    "sub/deep/big": (BIG, edit(edit(BIG, 10, b"a" * 9), 2_500_000, b"z" * 99)),
}

# Files that only grow, for the append modes.
GROWTH = {
    "grown": (BASE, BASE + blob(5, 9000)),
    "same": (BASE, BASE),
    "new": (None, blob(6, 3000)),
}


def build(root, changes, which):
    """Writes the old (which 0) or new (1) side of a change table."""
    root.mkdir(parents=True, exist_ok=True)
    for name, pair in changes.items():
        data = pair[which]
        if data is None:
            continue
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        if which == 0 or pair[0] == pair[1]:
            # The old side, and identical files, look old on both ends.
            os.utime(p, (OLD_TIME, OLD_TIME))
    for d in sorted(root.rglob("*"), reverse=True):
        if d.is_dir():
            os.utime(d, (OLD_TIME, OLD_TIME))


def stat_value(out, label):
    m = re.search(rf"^{label}: ([\d,]+)", out, re.M)
    assert m, out
    return int(m.group(1).replace(",", ""))


VARIANTS = [
    [],
    ["--no-whole-file"],
    ["--no-whole-file", "-zz"],
    ["--inplace"],
    ["--no-whole-file", "--partial"],
    ["--no-whole-file", "--partial-dir=.part"],
    ["--no-whole-file", "--delay-updates"],
    ["--no-whole-file", "--temp-dir=TMPDIR"],
    ["--no-whole-file", "--sparse"],
    ["--whole-file"],
]


def variant_id(v):
    return " ".join(v) or "default"


@pytest.mark.parametrize("variant", VARIANTS, ids=variant_id)
@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_tree_arrives_equal(tmp_path, transport, push, variant):
    src, dst = tmp_path / "src", tmp_path / "dst"
    build(src, CHANGES, 1)
    build(dst, CHANGES, 0)
    tmpdir = tmp_path / "tmpdir"
    tmpdir.mkdir()
    opts = ["-a", "--stats"] + [o.replace("TMPDIR", str(tmpdir))
                                for o in variant]
    r = run(transport.args(opts, f"{src}/", dst, push))
    assert r.returncode == 0, r.stderr
    assert tree_state(src) == tree_state(dst)
    assert not list(tmpdir.iterdir())
    if "--no-whole-file" in variant or (transport.kind != "local"
                                        and "--whole-file" not in variant):
        # Only the edits travel: far less than the changed files' size.
        assert stat_value(r.stdout, "Literal data") < 300_000, r.stdout

    again = run(transport.args(["-a", "--stats"], f"{src}/", dst, push))
    assert again.returncode == 0, again.stderr
    assert stat_value(again.stdout, "Literal data") == 0
    assert stat_value(again.stdout,
                      "Number of regular files transferred") == 0


@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_single_z_compresses_what_crosses_the_wire(tmp_path, transport, push):
    # "-avz" is what users type: it must compress, without a notice.
    src = tmp_path / "src"
    build(src, {f"t{i}": (None, b"line %d of a compressible text\n" % i
                          * 4000) for i in range(5)}, 1)
    # The client's count of the sender's side (a local client always sends).
    sends = push or transport.kind == "local"
    key = "Total bytes sent" if sends else "Total bytes received"
    wire = {}
    for z in ([], ["-z"], ["--compress"]):
        dst = tmp_path / ("dst" + "".join(z))
        r = run(transport.args(["-a", "--stats"] + z, f"{src}/", dst, push))
        assert r.returncode == 0, r.stderr
        assert "compression" not in r.stderr, r.stderr
        assert tree_state(src) == tree_state(dst)
        wire[" ".join(z)] = stat_value(r.stdout, key)
    plain = wire.pop("")
    for z, size in wire.items():
        assert size * 10 < plain, (z, size, plain)


# The smallest time-outs against a throttled transfer (about 3 seconds):
# data keeps flowing, so no process of either side may time out, the one
# that only waits for the others (the generator) included.
@pytest.mark.parametrize("transport,push,secs", [
    ("local", True, 1), ("local", True, 2), ("ssh", True, 1),
    ("ssh", False, 1)], indirect=["transport"])
def test_throttled_transfer_outlives_the_smallest_timeouts(tmp_path,
                                                           transport, push,
                                                           secs):
    src, dst = tmp_path / "src", tmp_path / "dst"
    build(src, {"big": (None, blob(5, 1_200_000))}, 1)
    r = run(transport.args(["-a", f"--timeout={secs}", "--bwlimit=400"],
                           f"{src}/", dst, push))
    assert r.returncode == 0, r.stderr
    assert "timeout" not in r.stderr, r.stderr
    assert tree_state(src) == tree_state(dst)


@pytest.mark.parametrize("mode", ["--append", "--append-verify"])
def test_append_modes_send_only_the_tail(tmp_path, transport, mode):
    src, dst = tmp_path / "src", tmp_path / "dst"
    build(src, GROWTH, 1)
    build(dst, GROWTH, 0)
    r = run(transport.args(["-a", "--stats", mode], f"{src}/", dst))
    assert r.returncode == 0, r.stderr
    assert tree_state(src) == tree_state(dst)
    assert stat_value(r.stdout, "Literal data") == 9000 + 3000


def test_append_verify_redoes_a_file_whose_start_differs(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    new = BASE + blob(7, 5000)
    build(src, {"f": (None, new)}, 1)
    build(dst, {"f": (edit(BASE, 50, b"XX"), None)}, 0)
    r = run(["-a", "-v", "--append-verify", f"{src}/", str(dst)])
    assert r.returncode == 0, r.stderr
    assert (dst / "f").read_bytes() == new
    # Appending writes in place, so the failed attempt is retained.
    assert "failed verification -- update retained (will try again)" in \
        r.stdout + r.stderr


def test_plain_append_leaves_a_longer_destination_alone(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    build(src, {"f": (None, BASE[:1000])}, 1)
    build(dst, {"f": (BASE, None)}, 0)
    r = run(["-r", "--append", f"{src}/", str(dst)])
    assert r.returncode == 0, r.stderr
    assert (dst / "f").read_bytes() == BASE


@pytest.mark.parametrize("inplace", [False, True], ids=["tmpfile", "inplace"])
def test_second_pass_with_ignore_times_sends_only_references(tmp_path,
                                                             inplace):
    src, dst = tmp_path / "src", tmp_path / "dst"
    build(src, {"f": (None, BIG)}, 1)
    build(dst, {"f": (BIG, None)}, 0)
    os.utime(dst / "f", (OLD_TIME + 5, OLD_TIME + 5))
    before = os.stat(dst / "f").st_ino
    opts = ["-a", "--stats", "-I", "--no-whole-file"]
    r = run(opts + (["--inplace"] if inplace else []) + [f"{src}/", str(dst)])
    assert r.returncode == 0, r.stderr
    assert stat_value(r.stdout, "Literal data") == 0
    assert stat_value(r.stdout, "Matched data") == len(BIG)
    assert (dst / "f").read_bytes() == BIG
    assert (os.stat(dst / "f").st_ino == before) == inplace


def test_single_file_to_a_new_name_and_into_a_directory(tmp_path, transport):
    src = tmp_path / "one"
    src.write_bytes(BASE)
    named = tmp_path / "named"
    r = run(transport.args(["-t"], src, named))
    assert r.returncode == 0, r.stderr
    assert named.read_bytes() == BASE
    into = tmp_path / "into"
    r = run(transport.args(["-t"], src, f"{into}/"))
    assert r.returncode == 0, r.stderr
    assert (into / "one").read_bytes() == BASE


def test_directory_times_and_modes_are_kept(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    (src / "d" / "e").mkdir(parents=True)
    (src / "d" / "e" / "f").write_bytes(b"x")
    (src / "exec").write_bytes(b"#!/bin/sh\n")
    os.chmod(src / "exec", 0o751)
    os.chmod(src / "d", 0o705)
    for p in (src / "d" / "e", src / "d"):
        os.utime(p, (OLD_TIME, OLD_TIME))
    r = run(["-a", f"{src}/", str(dst)])
    assert r.returncode == 0, r.stderr
    assert tree_state(src) == tree_state(dst)
    for rel in ("d", "d/e"):
        assert os.stat(dst / rel).st_mtime == OLD_TIME


def test_sparse_file_over_4gib_keeps_its_holes(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    big = src / "sparse"
    size = (4 << 30) + 12345
    with open(big, "wb") as f:
        for off in (0, 1 << 30, 3 << 30, size - 7):
            f.seek(off)
            f.write(b"payload")
    if big.stat().st_blocks * 512 > 64 << 20:
        pytest.skip("this file system keeps no holes")
    r = run(["-r", "--sparse", f"{src}/", str(dst)], timeout=600)
    assert r.returncode == 0, r.stderr
    out = dst / "sparse"
    assert out.stat().st_size == size
    # Holes stay holes: a few blocks around the payloads, not 4 GiB.
    assert out.stat().st_blocks * 512 < 1 << 20
    with open(big, "rb") as a, open(out, "rb") as b:
        for off in (0, 1 << 30, 3 << 30, size - 7, 2 << 30):
            a.seek(off)
            b.seek(off)
            assert a.read(4096) == b.read(4096)


# (options, source content, source time, destination content, its time,
#  whether the destination ends up with the source's content)
QUICK_CHECK = [
    ([], b"same", 0, b"same", 0, True),
    ([], b"abcd", 0, b"wxyz", 0, False),       # same size and time
    (["--checksum"], b"abcd", 0, b"wxyz", 0, True),
    (["--checksum"], b"abcd", 0, b"abcd", 100, True),
    ([], b"abcd", 0, b"wxyz", 100, True),       # time differs
    (["--size-only"], b"abcd", 0, b"wxyz", 100, False),
    (["--size-only"], b"abcde", 0, b"wxyz", 0, True),
    (["--ignore-times"], b"abcd", 0, b"wxyz", 0, True),
    (["--modify-window=5"], b"abcd", 0, b"wxyz", 3, False),
    (["--modify-window=5"], b"abcd", 0, b"wxyz", 9, True),
    (["--update"], b"abcd", 0, b"wxyz", 100, False),   # newer there
    (["--update"], b"abcd", 100, b"wxyz", 0, True),
    (["--ignore-existing"], b"abcd", 100, b"wxyz", 0, False),
    (["--max-size=3"], b"abcd", 100, b"wxyz", 0, False),
    (["--min-size=5"], b"abcd", 100, b"wxyz", 0, False),
    (["--existing"], b"abcd", 100, None, 0, False),
    ([], b"abcd", 100, None, 0, True),
]


@pytest.mark.parametrize("case", QUICK_CHECK, ids=lambda c: " ".join(
    c[0]) + ("+" if c[5] else "-"))
def test_quick_check_decides_what_is_sent(tmp_path, case):
    opts, sdata, stime, ddata, dtime, sent = case
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    dst.mkdir()
    (src / "f").write_bytes(sdata)
    os.utime(src / "f", (OLD_TIME + stime,) * 2)
    if ddata is not None:
        (dst / "f").write_bytes(ddata)
        os.utime(dst / "f", (OLD_TIME + dtime,) * 2)
    r = run(["-rt"] + opts + [f"{src}/", str(dst)])
    assert r.returncode == 0, r.stderr
    got = (dst / "f").read_bytes() if (dst / "f").exists() else None
    assert (got == sdata) == sent, got


def test_remove_source_files_after_delivery(tmp_path, transport):
    src, dst = tmp_path / "src", tmp_path / "dst"
    build(src, {"a": (None, BASE), "sub/b": (None, b"b" * 10)}, 1)
    r = run(transport.args(["-a", "--remove-source-files"], f"{src}/", dst))
    assert r.returncode == 0, r.stderr
    assert (dst / "a").read_bytes() == BASE
    assert (dst / "sub" / "b").read_bytes() == b"b" * 10
    assert not (src / "a").exists() and not (src / "sub" / "b").exists()
    assert (src / "sub").is_dir()


@pytest.mark.parametrize("proto", [20, 21, 22, 23, 25, 27, 28, 29, 30, 31])
@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_older_protocols_transfer_the_same_tree(tmp_path, local_rsh, proto,
                                                push):
    # Below 29 no item flags travel; below 30 no incremental recursion,
    # MD4 digests and fixed-width numbers; below 27 legacy MD4; below 21
    # the whole-file digest is cut to two bytes.
    src, dst = tmp_path / "src", tmp_path / "dst"
    build(src, CHANGES, 1)
    build(dst, CHANGES, 0)
    r = run(["-e", local_rsh, f"--dulvo-path={DULVO}", "-a",
             "--no-whole-file", f"--protocol={proto}"]
            + ([f"{src}/", f"127.0.0.1:{dst}"] if push
               else [f"127.0.0.1:{src}/", str(dst)]))
    assert r.returncode == 0, r.stderr
    assert tree_state(src) == tree_state(dst)


@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_files_from_names_below_the_base(tmp_path, transport, push):
    src, dst = tmp_path / "srcdir", tmp_path / "dst"
    build(src, {"a b": (None, b"one"), "sub/c": (None, b"two"),
                "skipped": (None, b"three")}, 1)
    names = tmp_path / "names"
    names.write_text("a b\nsub/c\n")
    r = run(transport.args(["-a", f"--files-from={names}"], f"{src}/", dst,
                           push))
    assert r.returncode == 0, r.stderr
    assert (dst / "a b").read_bytes() == b"one"
    assert (dst / "sub" / "c").read_bytes() == b"two"
    assert not (dst / "skipped").exists()


@pytest.mark.parametrize("remove", [False, True], ids=["copy", "move"])
def test_many_entries_from_several_sources(tmp_path, transport, remove):
    # Enough entries that later lists are sent while files are requested:
    # the list code and the sender both change directories meanwhile.
    tops = [tmp_path / "a" / "x", tmp_path / "b" / "y"]
    for top in tops:
        for d in range(40):
            (top / f"d{d}").mkdir(parents=True)
            for f in range(40):
                (top / f"d{d}" / f"f{f}").write_bytes(
                    f"{top.name}{d}.{f}".encode())
    dst = tmp_path / "dst"
    want = {top.name: tree_state(top) for top in tops}
    opts = ["-r"] + (["--remove-source-files"] if remove else [])
    if transport.kind == "local":
        args = opts + [str(t) for t in tops] + [f"{dst}/"]
    else:
        args = opts + ["-e", transport.rsh, f"--dulvo-path={DULVO}",
                       str(tops[0]), str(tops[1]), f"127.0.0.1:{dst}/"]
    r = run(args)
    assert r.returncode == 0, r.stderr
    for top in tops:
        assert tree_state(dst / top.name) == want[top.name]
        files = [p for p in top.rglob("*") if p.is_file()]
        assert len(files) == (0 if remove else 1600)


# -R --no-implied-dirs: a destination symlink that stands for a directory of
# the path stays, and the names below it land where it leads; one leading
# out of the destination only with --keep-dirlinks, else it is refused by
# name.  (link target, names sent, options, real/sub made first, where
# the files land: "real", "outside" or None for refused).
IMPLIED_LINKS = [
    ("real", ["s/sub/f"], [], False, "real"),
    ("real", ["s/sub/f"], [], True, "real"),
    ("real", ["s/a.txt"], [], False, "real"),
    ("real", ["s/sub/f", "s/a.txt"], ["--no-inc-recursive"], False, "real"),
    ("OUTSIDE", ["s/sub/f", "s/a.txt"], [], False, None),
    ("../outside", ["s/a.txt"], [], False, None),
    ("OUTSIDE", ["s/sub/f", "s/a.txt"], ["--keep-dirlinks"], False,
     "outside"),
]


@pytest.mark.parametrize("case", IMPLIED_LINKS, ids=lambda c: " ".join(
    [c[0]] + c[1] + c[2] + (["sub-exists"] if c[3] else [])))
@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_no_implied_dirs_keeps_a_destination_dirlink(tmp_path, transport,
                                                     push, case):
    if transport.kind == "local" and not push:
        pytest.skip("a local copy goes one way")
    target, names, opts, premade, lands = case
    src, dst, outside = tmp_path / "src", tmp_path / "dst", \
        tmp_path / "outside"
    build(src, {"s/sub/f": (None, b"x"), "s/a.txt": (None, b"y")}, 1)
    (dst / "real").mkdir(parents=True)
    outside.mkdir()
    if premade:
        (dst / "real" / "sub").mkdir()
    target = target.replace("OUTSIDE", str(outside))
    (dst / "s").symlink_to(target)
    srcs = [f"{src}/./{n}" for n in names]
    if transport.kind != "local" and not push:
        srcs[:-1] = [f"127.0.0.1:{s}" for s in srcs[:-1]]
    r = run(transport.args(["-aR", "--no-implied-dirs"] + opts + srcs[:-1],
                           srcs[-1], f"{dst}/", push))
    assert os.readlink(dst / "s") == target
    where = {"real": dst / "real", "outside": outside}.get(lands)
    if where is None:
        assert r.returncode == 23, r.stderr
        assert f'symlink "{dst}/s" leads out of the destination' \
            in r.stderr, r.stderr
        assert sorted(p.name for p in dst.rglob("*")) == ["real", "s"]
        assert not list(outside.iterdir())
        return
    assert r.returncode == 0, r.stderr
    for n in names:
        assert (where / n[2:]).read_bytes() == (src / n).read_bytes()
    assert not list((outside if lands == "real" else dst / "real")
                    .iterdir())


# The user's destination link z -> real puts the list's link z/x at
# real/x, a name the list does not declare a link, after the generator has
# asked for real/x/f: the receiver writing real/x/f must not follow what
# the generator has just made there, out of the tree nor inside it.
# (options, names sent or None for the whole tree, the link's target:
# OUT for a directory outside, else relative to real/).
LINK_AT_AN_ALIAS = [
    (["-R", "--no-implied-dirs", "-K"], ["real/x/f", "z/x"], "OUT"),
    (["-R", "--no-implied-dirs"], ["real/x/f", "z/x"], "../other"),
    (["-K", "--no-inc-recursive"], None, "../other"),
]


@pytest.mark.parametrize("case", LINK_AT_AN_ALIAS,
                         ids=lambda c: " ".join(c[0]))
@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_receiver_never_follows_a_link_made_at_an_alias(tmp_path, transport,
                                                        push, case):
    if transport.kind == "local" and not push:
        pytest.skip("a local copy goes one way")
    opts, names, target = case
    src, dst, outside = tmp_path / "src", tmp_path / "dst", \
        tmp_path / "outside"
    for root, data in ((src, b"new data"), (dst, b"old")):
        (root / "real" / "x").mkdir(parents=True)
        (root / "real" / "x" / "f").write_bytes(data)
    (src / "z").mkdir()
    (dst / "other").mkdir()
    outside.mkdir()
    (dst / "z").symlink_to("real")
    target = str(outside) if target == "OUT" else target
    (src / "z" / "x").symlink_to(target)
    srcs = [f"{src}/./{n}" for n in names] if names else [f"{src}/"]
    if transport.kind != "local" and not push:
        srcs[:-1] = [f"127.0.0.1:{s}" for s in srcs[:-1]]
    r = run(transport.args(["-rl", "--force"] + opts + srcs[:-1], srcs[-1],
                           f"{dst}/", push))
    assert os.readlink(dst / "real" / "x") == target
    assert not list(outside.iterdir())
    assert not list((dst / "other").iterdir())
    assert r.returncode == 23, r.stderr


# Sources merged into one destination: (sources as {path: content, or None
# for a directory}, the merged tree, the names reported as not sent).  A
# shared directory merges; a directory beats a non-directory of its name,
# whichever source comes first, and the loser is an error (23).
MERGED_SOURCES = {
    "two, shared at depth one": (
        [{"sub/x": b"1"}, {"sub/y": b"2"}],
        {"sub": None, "sub/x": b"1", "sub/y": b"2"}, []),
    "two, shared last and before others": (
        [{"aa/p": b"p", "sub/x": b"1"}, {"m/q": b"q", "sub/y": b"2"}],
        {"aa": None, "aa/p": b"p", "m": None, "m/q": b"q", "sub": None,
         "sub/x": b"1", "sub/y": b"2"}, []),
    "three, shared deeper": (
        [{"sub/deep/x": b"1", "sub/k": b"k"},
         {"sub/deep/y": b"2", "sub/deep/in/z": b"z", "sub/k": b"lost"},
         {"sub/deep/w": b"3", "sub/deep/in/v": b"v", "sub/e": None}],
        {"sub": None, "sub/deep": None, "sub/deep/x": b"1",
         "sub/deep/y": b"2", "sub/deep/w": b"3", "sub/deep/in": None,
         "sub/deep/in/z": b"z", "sub/deep/in/v": b"v", "sub/k": b"k",
         "sub/e": None}, []),
    "directory first, then a file of its name": (
        [{"sub/x": b"1"}, {"sub": b"f", "t": b"t"}],
        {"sub": None, "sub/x": b"1", "t": b"t"}, ["sub"]),
    "file first, then a directory of its name, deeper": (
        [{"d/sub": b"f", "d/o": b"o"}, {"d/sub/x": b"1"}, {"d/sub/y": b"2"}],
        {"d": None, "d/o": b"o", "d/sub": None, "d/sub/x": b"1",
         "d/sub/y": b"2"}, ["d/sub"]),
}


@pytest.mark.parametrize("recursion", [[], ["--no-inc-recursive"],
                                       ["--protocol=29"]],
                         ids=["inc", "no-inc", "proto29"])
@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
@pytest.mark.parametrize("case", MERGED_SOURCES)
def test_every_source_arrives_merged(tmp_path, transport, push, recursion,
                                     case):
    sources, want, lost = MERGED_SOURCES[case]
    tops = []
    for n, tree in enumerate(sources):
        top = tmp_path / f"src{n}"
        top.mkdir()
        for name, data in tree.items():
            p = top / name
            if data is None:
                p.mkdir(parents=True, exist_ok=True)
            else:
                p.parent.mkdir(parents=True, exist_ok=True)
                p.write_bytes(data)
        tops.append(f"{top}/")
    dst = tmp_path / "dst"
    opts = ["-r"] + recursion
    if transport.kind == "local":
        args = opts + tops + [f"{dst}/"]
    elif push:
        args = (["-e", transport.rsh, f"--dulvo-path={DULVO}"] + opts + tops
                + [f"127.0.0.1:{dst}/"])
    else:
        args = (["-e", transport.rsh, f"--dulvo-path={DULVO}"] + opts
                + [f"127.0.0.1:{tops[0]}"] + [f":{t}" for t in tops[1:]]
                + [f"{dst}/"])
    r = run(args)
    got = {str(p.relative_to(dst)): None if p.is_dir() else p.read_bytes()
           for p in dst.rglob("*")}
    assert got == want, r.stderr
    for name in lost:
        assert f'skipping non-directory "{name}"' in r.stderr, r.stderr
    assert r.returncode == (23 if lost else 0), r.stderr
