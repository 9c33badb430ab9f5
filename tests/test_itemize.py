"""Per-file decisions as the itemized output shows them: each case is a
small source and destination tree, the options and the exact lines that
-i prints, run as a local push (the server's generator decides, the
client's sender prints) and as a pull through a stand-in remote shell (the
client's own generator and receiver decide and print)."""
import hashlib
import os
import stat
import time

import pytest

from conftest import DULVO, Transport, run

T = 1_600_000_000  # every item's time unless a case says otherwise
IS_ROOT = os.geteuid() == 0


def f(data, mode=0o644, t=T, owner=None):
    return ("f", data.encode() if isinstance(data, str) else data, mode, t,
            owner)


def d(mode=0o755, t=T):
    return ("d", mode, t)


def ln(target):
    return ("l", target)


FIFO = ("p",)


def cdev(major, minor):
    return ("c", major, minor)


def make_tree(root, spec):
    """Builds root from {relative name: item}; the root and every
    directory not named get time T."""
    root.mkdir(parents=True, exist_ok=True)
    dirs = []
    for name, item in sorted(spec.items()):
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        kind = item[0]
        if kind == "f":
            _, data, mode, t, owner = item
            p.write_bytes(data)
            os.chmod(p, mode)
            if owner:
                os.chown(p, *owner)
            os.utime(p, (t, t))
        elif kind == "d":
            p.mkdir(exist_ok=True)
            os.chmod(p, item[1])
            dirs.append((p, item[2]))
        elif kind == "l":
            os.symlink(item[1], p)
        elif kind == "p":
            os.mkfifo(p)
            os.utime(p, (T, T))
        elif kind == "c":
            os.mknod(p, 0o644 | stat.S_IFCHR, os.makedev(item[1], item[2]))
            os.utime(p, (T, T))
    for p in sorted(root.rglob("*"), reverse=True):
        if p.is_dir() and not p.is_symlink():
            os.utime(p, (T, T))
    for p, t in dirs:
        os.utime(p, (t, t))
    os.utime(root, (T, T))


def same_inode(a, b):
    return os.stat(a).st_ino == os.stat(b).st_ino


CASES = [
    # id, source, destination, options, expected lines, check of dst,
    # extra trees beside dst (name: spec)
    ("new-file", {"f": f("x")}, {}, ["-a"], [">f+++++++++ f"],
     lambda dst: (dst / "f").read_text() == "x", {}),
    ("content-change", {"f": f("hello!")}, {"f": f("hi", t=T - 100)},
     ["-a"], [">f.st...... f"],
     lambda dst: (dst / "f").read_text() == "hello!", {}),
    ("time-only", {"f": f("same")}, {"f": f("same", t=T - 100)}, ["-a"],
     [">f..t...... f"], lambda dst: os.stat(dst / "f").st_mtime == T, {}),
    ("perms-only", {"f": f("same")}, {"f": f("same", mode=0o600)}, ["-a"],
     [".f...p..... f"],
     lambda dst: os.stat(dst / "f").st_mode & 0o7777 == 0o644, {}),
    ("owner-and-group", {"f": f("same")},
     {"f": f("same", owner=(65534, 65534))}, ["-a"], [".f....og... f"],
     lambda dst: os.stat(dst / "f").st_uid == os.getuid(), {}),
    ("new-directory", {"sub": d(0o750)}, {}, ["-a"], ["cd+++++++++ sub/"],
     lambda dst: os.stat(dst / "sub").st_mode & 0o7777 == 0o750, {}),
    ("new-symlink", {"l": ln("target")}, {}, ["-a"],
     ["cL+++++++++ l -> target"],
     lambda dst: os.readlink(dst / "l") == "target", {}),
    # Link times are not kept, so a recreated link shows 'T'.
    ("changed-symlink-target", {"l": ln("new")}, {"l": ln("old")}, ["-a"],
     ["cLc.T...... l -> new"], lambda dst: os.readlink(dst / "l") == "new",
     {}),
    ("device-and-fifo", {"dev": cdev(1, 7), "fifo": FIFO}, {}, ["-a"],
     ["cD+++++++++ dev", "cS+++++++++ fifo"],
     lambda dst: os.stat(dst / "dev").st_rdev == os.makedev(1, 7)
     and stat.S_ISFIFO(os.lstat(dst / "fifo").st_mode), {}),
    ("wrong-type-replaced",
     {"x": f("file"), "y": d(), "z": ln("t"), "w": FIFO},
     {"x": d(), "y": f("was a file"), "z": f("was a file"), "w": f("f")},
     ["-a"],
     ["cS+++++++++ w", ">f+++++++++ x", "cL+++++++++ z -> t",
      "cd+++++++++ y/"],
     lambda dst: (dst / "x").is_file() and (dst / "y").is_dir()
     and (dst / "z").is_symlink(), {}),
    ("existing", {"new": f("n"), "old": f("o2")},
     {"old": f("o1", t=T - 100)}, ["-a", "--existing"],
     [">f..t...... old"], lambda dst: not (dst / "new").exists(), {}),
    ("ignore-existing", {"new": f("n"), "old": f("o2")},
     {"old": f("o1", t=T - 100)}, ["-a", "--ignore-existing"],
     [">f+++++++++ new"], lambda dst: (dst / "old").read_text() == "o1",
     {}),
    ("update-newer-destination", {"f": f("older")},
     {"f": f("newer!", t=T + 100)}, ["-a", "--update", "--info=skip"],
     ["f is newer"], lambda dst: (dst / "f").read_text() == "newer!", {}),
    # Same size: left alone, only the time is put right.
    ("size-only", {"f": f("AAAA")}, {"f": f("BBBB", t=T - 100)},
     ["-a", "--size-only"], [".f..t...... f"],
     lambda dst: (dst / "f").read_text() == "BBBB"
     and os.stat(dst / "f").st_mtime == T, {}),
    ("checksum-equal-size-and-time", {"f": f("AAAA"), "same": f("SS")},
     {"f": f("BBBB"), "same": f("SS")}, ["-a", "--checksum"],
     [">fc........ f"], lambda dst: (dst / "f").read_text() == "AAAA", {}),
    ("ignore-times", {"f": f("same")}, {"f": f("same")},
     ["-a", "--ignore-times"], [">f......... f"], None, {}),
    ("modify-window", {"f": f("AAAA")}, {"f": f("BBBB", t=T - 2)},
     ["-a", "--modify-window=2"], [],
     lambda dst: (dst / "f").read_text() == "BBBB", {}),
    ("executability", {"f": f("#!", mode=0o755)},
     {"f": f("#!", mode=0o644)}, ["-rt", "--executability"],
     [".f...p..... f"],
     lambda dst: os.stat(dst / "f").st_mode & 0o7777 == 0o755, {}),
    ("chmod-rules", {"f": f("x", mode=0o644), "sub": d(0o755)}, {},
     ["-a", "--chmod=Fo-r,Dg-x"],
     [".d...p..... ./", ">f+++++++++ f", "cd+++++++++ sub/"],
     lambda dst: os.stat(dst / "f").st_mode & 0o777 == 0o640
     and os.stat(dst / "sub").st_mode & 0o777 == 0o745, {}),
    ("max-and-min-size",
     {"small": f("1"), "mid": f("12345"), "big": f("1234567890")}, {},
     ["-a", "--max-size=6", "--min-size=2"], [">f+++++++++ mid"],
     lambda dst: sorted(os.listdir(dst)) == ["mid"], {}),
    # The unchanged file becomes a hard link into the link-dest tree; the
    # changed one is sent against the copy there, itemized against it.
    ("link-dest-hard-link", {"f": f("same"), "g": f("new content")}, {},
     ["-a", "--link-dest=../link"], [">f.s....... g"],
     lambda dst: same_inode(dst / "f", dst.parent / "link" / "f")
     and (dst / "g").read_text() == "new content",
     {"link": {"f": f("same"), "g": f("old")}}),
    ("double-itemized-unchanged", {"f": f("same"), "l": ln("f")},
     {"f": f("same"), "l": ln("f")}, ["-a", "-ii"],
     [".d          ./", ".f          f", ".L          l -> f"], None, {}),
    ("link-dest-double-itemized", {"f": f("same")}, {},
     ["-a", "-ii", "--link-dest=../link"], [".d          ./", "hf          f"],
     lambda dst: same_inode(dst / "f", dst.parent / "link" / "f"),
     {"link": {"f": f("same")}}),
    ("compare-dest-skipping", {"f": f("same"), "g": f("new content")}, {},
     ["-a", "--compare-dest=../cmp"], [">f.s....... g"],
     lambda dst: not (dst / "f").exists()
     and (dst / "g").read_text() == "new content",
     {"cmp": {"f": f("same"), "g": f("old")}}),
    # A copy, not a link; nothing to report at one -i.
    ("copy-dest", {"f": f("same")}, {}, ["-a", "--copy-dest=../cp"], [],
     lambda dst: (dst / "f").read_text() == "same"
     and not same_inode(dst / "f", dst.parent / "cp" / "f"),
     {"cp": {"f": f("same")}}),
    ("safe-links", {"bad": ln("/etc/passwd"), "good": ln("f"), "f": f("x")},
     {}, ["-a", "--safe-links"], [">f+++++++++ f", "cL+++++++++ good -> f"],
     lambda dst: not os.path.lexists(dst / "bad"), {}),
    ("copy-unsafe-links", {"up": ln("../outside")}, {},
     ["-a", "--copy-unsafe-links"], [">f+++++++++ up"],
     lambda dst: (dst / "up").read_text() == "out", {}),
    # Without directory times a changed directory time is not shown.
    ("omit-dir-times", {"sub": d(t=T), "sub/f": f("x")},
     {"sub": d(t=T - 100), "sub/f": f("x")}, ["-a", "-O"], [],
     lambda dst: os.stat(dst / "sub").st_mtime == T - 100, {}),
]

ROOT_ONLY = {"owner-and-group", "device-and-fifo"}


@pytest.mark.parametrize("push", [True, False], ids=["local-push", "pull"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_itemized_lines(tmp_path, local_rsh, case, push):
    name, src_spec, dst_spec, opts, expect, check, extra = case
    if name in ROOT_ONLY and not IS_ROOT:
        pytest.skip("owners, groups and devices need root")
    base = tmp_path / "t"
    src, dst = base / "src", base / "dst"
    make_tree(src, src_spec)
    make_tree(dst, dst_spec)
    for tree, spec in extra.items():
        make_tree(base / tree, spec)
    (base / "outside").write_text("out")
    if "-ii" not in opts:
        opts = opts + ["-i"]
    transport = Transport("local") if push else Transport("rsh", local_rsh)
    r = run(transport.args(opts, f"{src}/", dst, push))
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == expect, r.stdout
    if check:
        assert check(dst), sorted(os.listdir(dst))
    # A second run finds nothing left to do.
    if name not in ("ignore-times", "size-only", "update-newer-destination",
                    "double-itemized-unchanged",
                    "link-dest-double-itemized"):
        again = run(transport.args(opts, f"{src}/", dst, push))
        assert again.returncode == 0, again.stderr
        assert again.stdout == "", again.stdout


@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_missing_arguments_are_deleted_or_ignored(tmp_path, local_rsh,
                                                  push):
    """Pushed, the server's generator reports each deletion to the
    client; pulled, the client's own generator prints it."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(src, {"here": f("h")})
    make_tree(dst, {"gone": f("g"), "gonedir": d(), "gonedir/x": f("x"),
                    "kept": f("k")})
    remote = ["-e", local_rsh, f"--dulvo-path={DULVO}"]
    names = ("here", "gone", "gonedir", "kept")
    if push:
        args = [f"{src}/{n}" for n in names] + [f"127.0.0.1:{dst}/"]
    else:
        args = [f"127.0.0.1:{src}/{n}" for n in names] + [f"{dst}/"]
    # The missing name of "kept" is protected by a rule, which a remote
    # receiver is sent only along with --delete.
    r = run(remote + ["-ai", "--delete", "--delete-missing-args", "--force",
                      "--filter=P kept"] + args)
    assert r.returncode == 0, r.stderr
    # A directory's contents are deleted (and reported) one by one.
    assert sorted(r.stdout.splitlines()) == [
        "*deleting   gone", "*deleting   gonedir/", "*deleting   gonedir/x",
        ("<" if push else ">") + "f+++++++++ here"]
    assert sorted(os.listdir(dst)) == ["here", "kept"]

    r = run(["-ai", "--ignore-missing-args", f"{src}/gone", f"{src}/here",
             f"{dst}/"])
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    r = run(["-ai", f"{src}/gone", f"{src}/here", f"{dst}/"])
    assert r.returncode == 23
    assert "No such file or directory" in r.stderr


def test_fuzzy_basis_is_a_similar_file(tmp_path):
    """A missing file is sent against a file of the same size and time
    under another name (and, with -yy, against one in a basis directory):
    nearly all of it arrives as matched data."""
    data = os.urandom(200_000)
    src, dst, link = tmp_path / "src", tmp_path / "dst", tmp_path / "link"
    make_tree(src, {"new.bin": f(data), "sub/moved.dat": f(data[::-1])})
    make_tree(dst, {"old.bin": f(data)})
    make_tree(link, {"sub/other.dat": f(data[::-1])})
    r = run(["-a", "-yy", "--no-whole-file", "--stats", "-i",
             "--link-dest=../link", f"{src}/", f"{dst}/"])
    assert r.returncode == 0, r.stderr
    assert ">f+++++++++ new.bin" in r.stdout
    assert ">f+++++++++ sub/moved.dat" in r.stdout
    assert "Matched data: 400,000 bytes" in r.stdout, r.stdout
    assert (dst / "new.bin").read_bytes() == data
    assert (dst / "sub/moved.dat").read_bytes() == data[::-1]


@pytest.mark.parametrize("opt", ["--link-dest", "--copy-dest",
                                 "--compare-dest"])
def test_basis_directory_links_are_not_followed(tmp_path, opt):
    """A basis directory (here absolute) may hold a symlink where the
    list has a directory, say from an earlier run: a file below it in the
    list must not be linked to, copied from or judged by what that link
    leads to outside."""
    src, dst, prev = tmp_path / "src", tmp_path / "dst", tmp_path / "prev"
    secret = tmp_path / "elsewhere"
    make_tree(src, {"etc/shadow": f("public")})
    make_tree(secret, {"shadow": f("SECRET")})
    make_tree(prev, {})
    os.symlink(secret, prev / "etc")
    r = run(["-a", "-i", f"{opt}={prev}", f"{src}/", f"{dst}/"])
    assert r.returncode == 0, r.stderr
    assert ">f+++++++++ etc/shadow" in r.stdout.splitlines(), r.stdout
    assert (dst / "etc/shadow").read_text() == "public"
    assert not same_inode(dst / "etc/shadow", secret / "shadow")


@pytest.mark.parametrize("push", [True, False], ids=["local-push", "pull"])
def test_out_format_escapes(tmp_path, local_rsh, push):
    src, dst = tmp_path / "src", tmp_path / "dst"
    owner = (1234, 4321) if IS_ROOT else None
    make_tree(src, {"sub/f": f("hello\n", mode=0o640, owner=owner),
                    "sub/l": ln("f")})
    fmt = "%o|%i|%n|%L|%l|%B|%U|%G|%M|%C|%-6n|%4l|%''l|%10L|%q"
    transport = Transport("local") if push else Transport("rsh", local_rsh)
    r = run(transport.args(["-a", "--checksum", f"--out-format={fmt}"],
                           f"{src}/", dst, push))
    assert r.returncode == 0, r.stderr
    op = "send" if push else "recv"
    ids = "1234|4321" if IS_ROOT else f"{os.getuid()}|{os.getgid()}"
    when = time.strftime("%Y/%m/%d-%H:%M:%S", time.localtime(T))
    digest = hashlib.md5(b"hello\n").hexdigest()
    lines = r.stdout.splitlines()
    assert f"{op}|>f+++++++++|sub/f||6|rw-r-----|{ids}|{when}|{digest}" \
        f"|sub/f |   6|6|              |%q" in lines, r.stdout
    assert any(ln.startswith(f"{op}|cL+++++++++|sub/l| -> f|1|rwxrwxrwx|")
               and ln.endswith("|sub/l |   1|1| ->          f|%q")
               for ln in lines), r.stdout


def test_munged_links_on_the_receiving_side(tmp_path, local_rsh):
    """A receiving client stores every link target behind the munge
    prefix, and finds it unchanged the next time."""
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(src, {"l": ln("/etc/passwd")})
    make_tree(dst, {})
    args = Transport("rsh", local_rsh).args(["-ai", "--munge-links"],
                                            f"{src}/", dst, push=False)
    r = run(args)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "cL+++++++++ l -> /dulvod-munged//etc/passwd"]
    assert os.readlink(dst / "l") == "/dulvod-munged//etc/passwd"
    again = run(args)
    assert (again.returncode, again.stdout) == (0, "")
