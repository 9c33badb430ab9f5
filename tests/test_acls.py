"""ACLs (-A): access and default ACLs with named users and groups and masks
arrive as they are, locally, through a stand-in shell and over the
private sshd, both ways; changes alone are itemized with "a"; ids map by
name; the caches keep a shared ACL cheap.  They need a file system with
ACL support: the test directory's, or else an ext4 image mounted on a
loop device (as root)."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import DULVO, run


def acl_works(d):
    probe = os.path.join(d, "probe")
    open(probe, "w").close()
    try:
        r = subprocess.run(["setfacl", "-m", "u:nobody:r", probe],
                           capture_output=True)
        return r.returncode == 0
    finally:
        os.unlink(probe)


@pytest.fixture(scope="session")
def acl_fs(tmp_path_factory):
    """A directory on a file system that keeps ACLs."""
    if not shutil.which("setfacl") or not shutil.which("getfacl"):
        pytest.skip("setfacl/getfacl are not installed (package acl)")
    base = tmp_path_factory.mktemp("aclfs")
    if acl_works(base):
        yield base
        return
    if os.geteuid() != 0:
        pytest.skip("no ACL support here, and a loop mount needs root")
    img, mnt = base / "fs.img", base / "mnt"
    mnt.mkdir()
    with open(img, "wb") as f:
        f.truncate(64 << 20)
    r = subprocess.run(["mkfs.ext4", "-q", "-F", str(img)],
                       capture_output=True)
    if r.returncode != 0:
        pytest.skip("mkfs.ext4 failed: " + r.stderr.decode(errors="replace"))
    r = subprocess.run(["mount", "-o", "loop,acl", str(img), str(mnt)],
                       capture_output=True)
    if r.returncode != 0:
        pytest.skip("cannot loop-mount an ext4 image: "
                    + r.stderr.decode(errors="replace"))
    try:
        if not acl_works(mnt):
            pytest.skip("the loop-mounted ext4 keeps no ACLs")
        yield mnt
    finally:
        subprocess.run(["umount", str(mnt)], capture_output=True)


@pytest.fixture
def acl_dir(acl_fs):
    d = tempfile.mkdtemp(dir=acl_fs)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def setfacl(*args):
    subprocess.run(["setfacl"] + list(args), check=True)


def facls(root):
    """getfacl -R of the tree, with paths relative to its root."""
    r = subprocess.run(["getfacl", "-R", "."], cwd=root, check=True,
                       capture_output=True, text=True)
    return r.stdout


def make_acl_tree(root):
    """Named user and group entries, masks, default ACLs, inheritance."""
    os.makedirs(f"{root}/d/sub")
    os.makedirs(f"{root}/nodef")
    for name in ("f", "plain", "d/g", "d/sub/h", "nodef/x"):
        with open(f"{root}/{name}", "w") as f:
            f.write(name)
    setfacl("-m", "u:nobody:rw,g:daemon:r", f"{root}/f")
    setfacl("-m", "u:bin:rx,g:adm:r,m::r", f"{root}/d/g")
    setfacl("-m", "d:u:nobody:rwx,d:g:adm:rx,u:bin:rx", f"{root}/d")
    setfacl("-m", "d:u:daemon:r", f"{root}/d/sub")
    setfacl("-m", "u:daemon:r", f"{root}/d/sub/h")
    os.chmod(f"{root}/plain", 0o640)


def ends(transport, src, dst, push):
    """Source and destination words with the remote end on dst (push) or
    on src (pull)."""
    return transport.args([], f"{src}/", f"{dst}/", push=push)


@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
@pytest.mark.parametrize("recursion", ["--inc-recursive",
                                       "--no-inc-recursive"])
def test_acl_tree_arrives_identical(acl_dir, transport, push, recursion):
    if not push and transport.kind == "local":
        pytest.skip("a local transfer is always a push")
    src, dst = f"{acl_dir}/src", f"{acl_dir}/dst"
    make_acl_tree(src)
    args = ["-aA", recursion] + ends(transport, src, dst, push)
    r = run(args)
    assert r.returncode == 0, r.stderr
    assert facls(dst) == facls(src)
    again = run(["-i"] + args)
    assert again.returncode == 0, again.stderr
    assert again.stdout == ""


def test_changed_acl_alone_is_itemized_and_applied(acl_dir, transport):
    src, dst = f"{acl_dir}/src", f"{acl_dir}/dst"
    make_acl_tree(src)
    args = ["-aA"] + ends(transport, src, dst, True)
    assert run(args).returncode == 0
    inode = os.stat(f"{dst}/f").st_ino
    setfacl("-m", "u:bin:r", f"{src}/f")
    setfacl("-x", "d:g:adm", f"{src}/d")
    setfacl("-b", f"{src}/d/g")
    r = run(["-i"] + args)
    assert r.returncode == 0, r.stderr
    lines = sorted(r.stdout.splitlines())
    assert lines == [".d.......a. d/", ".f.......a. d/g",
                     ".f.......a. f"], r.stdout
    assert facls(dst) == facls(src)
    assert os.stat(f"{dst}/f").st_ino == inode   # not sent again


@pytest.mark.parametrize("recursion", ["--inc-recursive",
                                       "--no-inc-recursive"])
def test_named_entries_map_by_name(acl_dir, transport, recursion):
    src, dst = f"{acl_dir}/src", f"{acl_dir}/dst"
    os.makedirs(src)
    with open(f"{src}/f", "w") as f:
        f.write("x")
    setfacl("-m", "u:nobody:rw,g:adm:r", f"{src}/f")
    setfacl("-m", "d:u:nobody:r", src)
    args = ["-aA", recursion, "--usermap=nobody:bin",
            "--groupmap=adm:daemon"] + ends(transport, src, dst, True)
    r = run(args)
    assert r.returncode == 0, r.stderr
    got = facls(dst)
    assert "user:bin:rw-" in got and "group:daemon:r--" in got, got
    assert "default:user:bin:r--" in got, got
    assert "nobody" not in got and "adm" not in got, got
    # --numeric-ids sends the numbers alone: no mapping.
    shutil.rmtree(dst)
    r = run(["--numeric-ids"] + args)
    assert r.returncode == 0, r.stderr
    assert facls(dst) == facls(src)


def file_list_size(out):
    m = re.search(r"^File list size: ([\d,]+)", out, re.M)
    assert m, out
    return int(m.group(1).replace(",", ""))


def test_a_shared_acl_costs_one_acl_on_the_wire(acl_dir):
    same, each = f"{acl_dir}/same", f"{acl_dir}/each"
    os.makedirs(same)
    os.makedirs(each)
    for i in range(1000):
        open(f"{same}/f{i}", "w").close()
        open(f"{each}/f{i}", "w").close()
        setfacl("-m", f"u:{10000 + i}:r", f"{each}/f{i}")
    setfacl("-m", "u:nobody:r", *[f"{same}/f{i}" for i in range(1000)])

    def size(opts, src, name):
        r = run(["-a", "--stats", "--numeric-ids"] + opts
                + [f"{src}/", f"{acl_dir}/{name}/"])
        assert r.returncode == 0, r.stderr
        return file_list_size(r.stdout)
    bare = size([], same, "d0")
    shared = size(["-A"], same, "d1")
    distinct = size(["-A"], each, "d2")
    # A reference to the cached ACL is one byte a file, and the ACL
    # itself travels once; distinct ACLs travel each in full.
    assert shared - bare <= 1000 + 2 * 32
    assert distinct - bare >= 1000 * 6
    assert facls(f"{acl_dir}/d1") == facls(same)
    assert facls(f"{acl_dir}/d2") == facls(each)


def test_acls_need_protocol_30_over_a_connection(acl_dir, local_rsh):
    src = f"{acl_dir}/src"
    os.makedirs(src)
    r = run(["-aA", "--protocol=29", "-e", local_rsh,
             f"--dulvo-path={DULVO}", f"{src}/", f"127.0.0.1:{acl_dir}/d/"])
    assert r.returncode == 2, r.stderr
    assert "--acls requires protocol 30 or higher (negotiated 29)." \
        in r.stderr


def test_new_files_take_the_directory_default_acl_without_perms(acl_dir):
    # -A --no-perms: a new file's permissions are limited by the default
    # ACL of the directory it lands in, not by the umask.
    src, dst = f"{acl_dir}/src", f"{acl_dir}/dst"
    os.makedirs(src)
    with open(f"{src}/f", "w") as f:
        f.write("x")
    os.chmod(f"{src}/f", 0o666)
    umask = os.umask(0)
    os.umask(umask)
    for opts, want in ((["-A"], 0o640), ([], 0o666 & ~umask)):
        shutil.rmtree(dst, ignore_errors=True)
        os.makedirs(dst)
        setfacl("-m", "d:u::rwx,d:g::rx,d:o::-", dst)
        # --no-perms after -A, which implies --perms.
        r = run(["-t"] + opts + ["--no-perms", f"{src}/f", f"{dst}/"])
        assert r.returncode == 0, r.stderr
        assert os.stat(f"{dst}/f").st_mode & 0o777 == want, opts


def facl(path):
    """The ACL of one item, without the header lines."""
    r = subprocess.run(["getfacl", "--omit-header", "--absolute-names",
                        path], check=True, capture_output=True, text=True)
    return r.stdout


@pytest.fixture
def other_acl_fs(acl_dir):
    """A directory on another file system that keeps ACLs (tmpfs), so
    that a backup there can be neither a link nor a rename."""
    base = "/dev/shm"
    if not os.path.isdir(base) or \
            os.stat(base).st_dev == os.stat(acl_dir).st_dev:
        pytest.skip("no second file system at /dev/shm")
    d = tempfile.mkdtemp(dir=base)
    try:
        if not acl_works(d):
            pytest.skip("/dev/shm keeps no ACLs")
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


@pytest.mark.parametrize("where", ["beside", "inplace", "inplace-whole",
                                   "backup-dir", "other-fs"])
def test_backups_keep_the_acls_of_what_they_keep(acl_dir, request, where):
    src, dst = f"{acl_dir}/src", f"{acl_dir}/dst"
    os.makedirs(f"{src}/d")
    setfacl("-m", "u:bin:rx,d:u:nobody:rwx,d:g:adm:rx", f"{src}/d")
    # A directory without a default ACL of its own below one with it.
    os.makedirs(f"{src}/d/sub")
    setfacl("-k", f"{src}/d/sub")
    setfacl("-m", "u:daemon:rx", f"{src}/d/sub")
    with open(f"{src}/d/sub/f", "w") as f:
        f.write("old")
    r = run(["-aA", f"{src}/", f"{dst}/"])
    assert r.returncode == 0, r.stderr
    # The copy that the backup keeps has an ACL of its own.
    setfacl("-b", "-m", "u:nobody:rw,g:daemon:r", f"{dst}/d/sub/f")
    kept = facl(f"{dst}/d/sub/f")
    with open(f"{src}/d/sub/f", "w") as f:
        f.write("the new content")

    bak = {"backup-dir": f"{acl_dir}/bak",
           "other-fs": None}.get(where)
    if where == "other-fs":
        bak = request.getfixturevalue("other_acl_fs") + "/bak"
    opts = {"beside": ["-b"], "inplace": ["-b", "--inplace", "--no-W"],
            "inplace-whole": ["-b", "--inplace", "-W"]}.get(
                where, ["-b", f"--backup-dir={bak}"])
    r = run(["-aA"] + opts + [f"{src}/", f"{dst}/"])
    assert r.returncode == 0, r.stderr
    backup = f"{bak}/d/sub/f" if bak else f"{dst}/d/sub/f~"
    with open(backup) as f:
        assert f.read() == "old"
    assert facl(backup) == kept
    if bak:
        for d in ("d", "d/sub"):
            assert facl(f"{bak}/{d}") == facl(f"{dst}/{d}"), d
