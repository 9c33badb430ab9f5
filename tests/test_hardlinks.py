"""Hard links end to end: a tree of hard-link groups (two, three and many
members, across directories and across incremental lists) must arrive
with the same link structure, locally, pushed and pulled over the
stand-in shell and real ssh, at protocols 31, 30 and 29."""
import os
import re
import sys

import pytest

from conftest import run

OLD_TIME = 946684800


def make_tree(root):
    """Groups: pair (one directory), trio (three directories), many (one
    member in each of 30 directories, past a filler list so that they
    arrive in later incremental lists); a file whose other link lies
    outside the tree; plain files."""
    root.mkdir()
    for d in ["a", "b", "c"] + [f"m{i:02d}" for i in range(30)]:
        (root / d).mkdir()
    fill = root / "aa-fill"
    fill.mkdir()
    for i in range(600):
        (fill / f"f{i:03d}").write_text(str(i))
    (root / "a" / "p1").write_text("pair\n")
    os.link(root / "a" / "p1", root / "a" / "p2")
    (root / "a" / "t1").write_text("trio\n" * 100)
    os.link(root / "a" / "t1", root / "b" / "t2")
    os.link(root / "a" / "t1", root / "c" / "t3")
    (root / "m00" / "many").write_text("many\n")
    for i in range(1, 30):
        os.link(root / "m00" / "many", root / f"m{i:02d}" / "many")
    (root.parent / "outside-link").write_text("half in\n")
    os.link(root.parent / "outside-link", root / "b" / "half")
    (root / "c" / "plain").write_text("plain\n")


def groups(root):
    """The link structure: the sets of paths that share an inode, for
    every inode with more than one name below root."""
    by_ino = {}
    for dirpath, dirs, files in os.walk(root):
        for name in files:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            by_ino.setdefault(st.st_ino, set()).add(
                os.path.relpath(p, root))
    return sorted(sorted(g) for g in by_ino.values() if len(g) > 1)


def contents(root):
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for name in files:
            p = os.path.join(dirpath, name)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


def count(out, label):
    m = re.search(rf"^{label}: ([\d,]+)", out, re.M)
    assert m, out
    return int(m.group(1).replace(",", ""))


HF = re.compile(r"^hf.{9} (\S+) => (\S+)$", re.M)


@pytest.mark.parametrize("proto", [31, 30, 29])
@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_link_structure_arrives_and_stays(tmp_path, transport, push, proto):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make_tree(src)
    opts = ["-aHi", "--stats", f"--protocol={proto}"]
    r = run(transport.args(opts, f"{src}/", dst, push), timeout=120)
    assert r.returncode == 0, r.stderr
    want = groups(src)
    assert groups(dst) == want
    assert contents(dst) == contents(src)
    # Each group's data travelled once; every other member is an "hf"
    # line naming a member of its own group.
    members = sum(len(g) for g in want)
    assert count(r.stdout, "Number of regular files transferred") == \
        len(contents(src)) - members + len(want)
    # Every member, linked or sent, counts as a created file.
    created = re.search(r"^Number of created files: .*reg: ([\d,]+)",
                        r.stdout, re.M)
    assert created and int(created.group(1).replace(",", "")) == \
        len(contents(src)), r.stdout
    hf = HF.findall(r.stdout)
    assert len(hf) == members - len(want), r.stdout
    for name, target in hf:
        assert any(name in g and target in g for g in want), (name, target)
    assert os.stat(dst / "b" / "half").st_nlink == 1

    # A second run does nothing.
    again = run(transport.args(opts, f"{src}/", dst, push), timeout=120)
    assert again.returncode == 0, again.stderr
    assert count(again.stdout, "Number of regular files transferred") == 0
    assert not HF.findall(again.stdout), again.stdout
    assert not re.search(r"^[<>ch]f", again.stdout, re.M), again.stdout

    # A changed member is sent once and every member shows it.
    with open(src / "b" / "t2", "w") as f:
        f.write("trio changed\n")
    changed = run(transport.args(opts, f"{src}/", dst, push), timeout=120)
    assert changed.returncode == 0, changed.stderr
    assert count(changed.stdout, "Number of regular files transferred") == 1
    assert groups(dst) == want
    for p in ("a/t1", "b/t2", "c/t3"):
        assert (dst / p).read_text() == "trio changed\n"


@pytest.mark.parametrize("opts", [[], ["--no-inc-recursive"], ["-n"]],
                         ids=["inc", "no-inc", "dry-run"])
def test_separate_destination_copies_become_links(tmp_path, opts):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    dst.mkdir()
    (src / "x").write_text("same\n")
    os.link(src / "x", src / "y")
    os.link(src / "x", src / "z")
    for name in ("x", "y", "z"):
        (dst / name).write_text("same\n")
    for p in (src / "x", dst / "x", dst / "y", dst / "z"):
        os.utime(p, (OLD_TIME, OLD_TIME))
    before = groups(dst)
    r = run(["-aHi", "--stats"] + opts + [f"{src}/", str(dst)])
    assert r.returncode == 0, r.stderr
    assert count(r.stdout, "Number of regular files transferred") == 0
    assert sorted(HF.findall(r.stdout)) == [("y", "x"), ("z", "x")]
    if "-n" in opts:
        assert groups(dst) == before
    else:
        assert groups(dst) == [["x", "y", "z"]]


def test_group_of_one_and_link_dest(tmp_path):
    # A group whose other members are outside the transfer is a plain
    # file; with --link-dest the group links to the earlier copy.
    src, prev, dst = tmp_path / "src", tmp_path / "prev", tmp_path / "dst"
    src.mkdir()
    (src / "x").write_text("linked\n")
    os.link(src / "x", src / "y")
    (src / "solo").write_text("solo\n")
    os.link(src / "solo", tmp_path / "elsewhere")
    r = run(["-aH", f"{src}/", str(prev)])
    assert r.returncode == 0, r.stderr
    assert os.stat(prev / "solo").st_nlink == 1
    r = run(["-aHi", "--stats", f"--link-dest={prev}", f"{src}/", str(dst)])
    assert r.returncode == 0, r.stderr
    assert count(r.stdout, "Number of regular files transferred") == 0
    assert os.stat(dst / "x").st_ino == os.stat(prev / "x").st_ino
    assert os.stat(dst / "y").st_ino == os.stat(prev / "x").st_ino


HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("scenario,code,message", [
    ("beyond", 2, "hard-link reference out of range: 9 (2)"),
    ("self", 2, "hard-link reference out of range: 2 (2)"),
    ("later", 2, "hard-link reference out of range: 2 (1)"),
    ("negative", 2, "hard-link reference out of range: -5 (2)"),
    ("dir", 2, "hard-link reference out of range: 1 (2)"),
    ("hlinked-dir", 2, "Invalid flist flag"),
    ("earlier-plain", 2, "hard-link group 2 lies below its list (4)"),
    ("gap", 2, "hard-link group 3 lies below its list (4)"),
    ("mixed-type", 23, "not the same kind of file"),
])
def test_hostile_hard_link_data_is_refused(tmp_path, scenario, code, message):
    dst = tmp_path / "dst"
    shell = f"{sys.executable} {HERE}/hostile_hlinks.py {scenario}"
    r = run(["-rlH", "-e", shell, "127.0.0.1:x", f"{dst}/"], timeout=60)
    assert r.returncode == code, r.stderr
    assert message in r.stderr, r.stderr
    # Nothing was made beside the destination, and no link left it.
    assert sorted(os.listdir(tmp_path)) == ["dst"] or \
        not (tmp_path / "dst").exists()
    for dirpath, dirs, files in os.walk(tmp_path):
        for n in files:
            assert os.lstat(os.path.join(dirpath, n)).st_nlink == 1


@pytest.mark.parametrize("opts", [[], ["--no-inc-recursive"]],
                         ids=["inc", "no-inc"])
def test_group_whose_first_member_is_excluded(tmp_path, opts):
    src, dst = tmp_path / "src", tmp_path / "dst"
    src.mkdir()
    (src / "a").write_text("group\n")
    for n in ("b", "c"):
        os.link(src / "a", src / n)
    r = run(["-aH", "--exclude=/a"] + opts + [f"{src}/", str(dst)])
    assert r.returncode == 0, r.stderr
    assert groups(dst) == [["b", "c"]]
    assert (dst / "b").read_text() == "group\n"


def test_members_waiting_for_a_leader_not_sent_link_to_a_new_one(tmp_path):
    # The destination's copies differ, so the leader is requested and the
    # others wait for it; the sender cannot send it.
    dst = tmp_path / "dst"
    dst.mkdir()
    for n in ("a", "b", "c"):
        (dst / n).write_text(f"old {n}\n")
    shell = f"{sys.executable} {HERE}/hostile_hlinks.py leader-not-sent"
    r = run(["-rlH", "-e", shell, "127.0.0.1:x", f"{dst}/"], timeout=60)
    assert r.returncode == 0, r.stderr
    assert (dst / "a").read_text() == "old a\n"
    assert (dst / "b").read_text() == "new data\n"
    assert os.stat(dst / "c").st_ino == os.stat(dst / "b").st_ino
