"""The daemon end to end: a real daemon process per connection, with the
connection on its standard input and output (as an inetd-style launcher
gives it) or started over the private sshd as `dulvo --server --daemon`,
and a configuration file written by each test."""
import os
import pathlib
import socket
import subprocess
import time

import pytest

from conftest import DULVO, ROOT

INETD_SHELL = ROOT / "tests" / "inetd_shell.py"


class Daemon:
    """A configuration, a log and the ways to reach the daemon."""

    def __init__(self, base: pathlib.Path, transport: str, rsh=None):
        self.base = base
        self.transport = transport
        self.rsh = rsh
        self.conf = base / "dulvod.conf"
        self.log = base / "dulvod.log"

    def configure(self, text: str):
        # Only --log-file names the log: it overrides every "log file".
        self.conf.write_text(text)

    def words(self):
        return f"--config={self.conf} --log-file={self.log}"

    def client(self, args, env=None, host="localhost", timeout=60,
               text=True):
        """Runs a client reaching the daemon; host:: is prefixed to each
        argument that starts with "::"; text=False keeps its output in
        bytes."""
        if self.transport == "inetd":
            pre = ["-e", f"python3 {INETD_SHELL} '{self.words()}'",
                   f"--dulvo-path={DULVO}"]
        else:
            host = "127.0.0.1"
            pre = ["-e", self.rsh, f"--dulvo-path={DULVO} {self.words()}"]
        argv = [DULVO] + pre + [host + a if a.startswith("::") else a
                                for a in args]
        full_env = dict(os.environ)
        for var in ("DULVO_RSH", "DULVO_PASSWORD", "DULVO_PROTECT_ARGS"):
            full_env.pop(var, None)
        full_env.update(env or {})
        return subprocess.run(argv, capture_output=True, text=text,
                              timeout=timeout, env=full_env,
                              stdin=subprocess.DEVNULL)

    def log_text(self):
        return self.log.read_text() if self.log.exists() else ""


@pytest.fixture(params=["inetd", "ssh"])
def daemon(request, tmp_path):
    rsh = None
    if request.param == "ssh":
        rsh = request.getfixturevalue("sshd").rsh
    return Daemon(tmp_path, request.param, rsh)


@pytest.fixture
def inetd(tmp_path):
    return Daemon(tmp_path, "inetd")


def tree(root: pathlib.Path):
    """{relative path: contents or None for a directory}."""
    out = {}
    for p in sorted(root.rglob("*")):
        rel = str(p.relative_to(root))
        out[rel] = None if p.is_dir() else p.read_bytes()
    return out


def make_src(base: pathlib.Path):
    src = base / "src"
    (src / "d").mkdir(parents=True)
    (src / "a").write_text("alpha\n")
    (src / "d" / "b").write_text("beta\n" * 100)
    return src


def module_conf(path, extra=""):
    return (f"uid = 0\ngid = 0\n[mod]\npath = {path}\ncomment = a module\n"
            f"read only = no\n{extra}")


# ---- listing -------------------------------------------------------------

@pytest.mark.parametrize("opts, shown, hidden", [
    ([], ["the motd line", "mod            \ta module"], ["secret"]),
    (["--no-motd"], [], ["the motd line", "mod", "secret"]),
], ids=["listing", "no-motd"])
def test_listing_shows_listed_modules_and_motd(daemon, tmp_path, opts, shown,
                                               hidden):
    motd = tmp_path / "motd"
    motd.write_text("the motd line\n")
    daemon.configure(f"motd file = {motd}\n" + module_conf(tmp_path)
                     + f"[secret]\npath = {tmp_path}\nlist = no\n")
    r = daemon.client(opts + ["::"])
    assert r.returncode == 0, r.stderr
    for text in shown:
        assert text in r.stdout
    for text in hidden:
        assert text not in r.stdout
    assert "module-list request from" in daemon.log_text()


# ---- transfers -------------------------------------------------------------

@pytest.mark.parametrize("chroot", ["yes", "no"])
def test_push_and_pull_through_a_module(daemon, tmp_path, chroot):
    src = make_src(tmp_path)
    mod = tmp_path / "mod"
    mod.mkdir()
    daemon.configure(module_conf(mod, f"use chroot = {chroot}\n"))
    r = daemon.client(["-a", f"{src}/", "::mod/sub/"])
    assert r.returncode == 0, r.stderr
    assert tree(mod / "sub") == tree(src)
    (src / "a").write_text("changed\n")
    r = daemon.client(["-a", f"{src}/", "::mod/sub/"])
    assert r.returncode == 0, r.stderr
    assert (mod / "sub" / "a").read_text() == "changed\n"

    back = tmp_path / "back"
    r = daemon.client(["-a", "::mod/sub/", f"{back}/"])
    assert r.returncode == 0, r.stderr
    assert tree(back) == tree(src)
    assert "dulvo to mod/sub/ from" in daemon.log_text()
    assert "dulvo on mod/sub/ from" in daemon.log_text()


@pytest.mark.parametrize("extra, push, message", [
    ("read only = yes\n", True, "ERROR: module is read only"),
    ("write only = yes\n", False, "ERROR: module is write only"),
    ("refuse options = checksum\n", True,
     "The server is configured to refuse --checksum (-c)"),
    ("refuse options = *-dest\n", True,
     "The server is configured to refuse --link-dest"),
    ("refuse options = delete*\n", True,
     "The server is configured to refuse --delete-after"),
], ids=["read-only", "write-only", "refused", "wildcard", "delete-star"])
def test_module_refusals(inetd, tmp_path, extra, push, message):
    src = make_src(tmp_path)
    mod = tmp_path / "mod"
    mod.mkdir()
    (mod / "kept").write_text("kept\n")
    inetd.configure(module_conf(mod, extra))
    opts = ["-r", "-c", "--link-dest=/x", "--delete-after"]
    if "refuse" not in extra:
        opts = ["-r"]
    args = opts + ([f"{src}/", "::mod/"] if push
                   else ["::mod/", f"{tmp_path}/out/"])
    r = inetd.client(args)
    assert message in r.stderr
    assert r.returncode in (1, 4)
    assert tree(mod) == {"kept": b"kept\n"}


def test_incoming_chmod_and_module_filters(inetd, tmp_path):
    src = make_src(tmp_path)
    (src / "skip.tmp").write_text("x")
    os.chmod(src / "a", 0o666)
    mod = tmp_path / "mod"
    mod.mkdir()
    inetd.configure(module_conf(mod, "incoming chmod = Fo-rw,Dg+s\n"
                                "exclude = *.tmp\n"))
    r = inetd.client(["-rp", f"{src}/", "::mod/"])
    # The module's exclusion is an error for that file, not the rest.
    assert r.returncode == 23, r.stderr
    assert 'ERROR: daemon refused to receive file "skip.tmp"' in r.stderr
    assert (os.stat(mod / "a").st_mode & 0o7777) == 0o660
    assert os.stat(mod / "d").st_mode & 0o2000
    assert not (mod / "skip.tmp").exists()


def test_outgoing_chmod(inetd, tmp_path):
    mod = tmp_path / "mod"
    mod.mkdir()
    (mod / "f").write_text("f\n")
    os.chmod(mod / "f", 0o644)
    inetd.configure(module_conf(mod, "outgoing chmod = go-r\n"))
    r = inetd.client(["-rp", "::mod/", f"{tmp_path}/out/"])
    assert r.returncode == 0, r.stderr
    assert (os.stat(tmp_path / "out" / "f").st_mode & 0o777) == 0o600


@pytest.mark.parametrize("extra, stored", [
    ("use chroot = no\n", "/dulvod-munged//etc/passwd"),
    ("use chroot = yes\n", "/etc/passwd"),
    ("use chroot = no\nmunge symlinks = no\n", "etc/passwd"),
], ids=["munged-by-default", "plain-chroot", "sanitized"])
def test_symlinks_pushed_into_a_module(inetd, tmp_path, extra, stored):
    src = tmp_path / "src"
    src.mkdir()
    (src / "ln").symlink_to("/etc/passwd")
    mod = tmp_path / "mod"
    mod.mkdir()
    inetd.configure(module_conf(mod, extra))
    r = inetd.client(["-rl", f"{src}/", "::mod/"])
    assert r.returncode == 0, r.stderr
    assert os.readlink(mod / "ln") == stored
    # Pulled back, a munged link is the link that was pushed.
    r = inetd.client(["-rl", "::mod/", f"{tmp_path}/back/"])
    assert r.returncode == 0, r.stderr
    if "munged" in stored:
        assert os.readlink(tmp_path / "back" / "ln") == "/etc/passwd"


@pytest.mark.parametrize("ids, owner, error", [
    ("uid = 65534\ngid = 65534\n", (65534, 65534), None),
    ("uid = 0\ngid = *\n", (0, 0), None),
    ("uid = nosuchuser\n", None, "@ERROR: invalid uid nosuchuser"),
    ("uid = 0\ngid = nosuchgroup\n", None, "@ERROR: invalid gid nosuchgroup"),
    ("uid = 0\ngid = *, 0\n", None, "@ERROR: invalid gid setting."),
    ("uid = 0\ngid = " + ",".join(["0"] * 33) + "\n", None,
     "@ERROR: too many groups"),
], ids=["numeric", "all-groups", "bad-uid", "bad-gid", "after-star",
        "too-many"])
def test_module_identity(inetd, tmp_path, ids, owner, error):
    if os.geteuid() != 0:
        pytest.skip("changing identity needs root")
    src = make_src(tmp_path)
    mod = tmp_path / "mod"
    mod.mkdir()
    os.chmod(mod, 0o777)
    inetd.conf.write_text(f"{ids}[mod]\npath = {mod}\nread only = no\n")
    r = inetd.client(["-r", f"{src}/a", "::mod/"])
    if error:
        assert r.returncode == 5
        assert error in r.stderr
        assert not (mod / "a").exists()
    else:
        assert r.returncode == 0, r.stderr
        st = os.stat(mod / "a")
        assert (st.st_uid, st.st_gid) == owner


# ---- authentication --------------------------------------------------------

@pytest.mark.parametrize("users, user, password, how, result", [
    ("joe", "joe", "sesame", "env", "ok"),
    ("joe", "joe", "wrong", "env", "refused"),
    ("joe", "ann", "sesame", "env", "refused"),   # no matching rule
    ("joe", "joe", "sesame", "file", "ok"),
    ("joe", "joe", "wrong", "file", "refused"),
    ("@root", "root", "rootpw", "env", "ok"),      # a group entry
    ("@root:ro", "root", "rootpw", "env", "read-only"),
    ("@root", "root", "sesame", "env", "refused"),
    ("*:deny joe", "joe", "sesame", "env", "refused"),
], ids=["right", "wrong", "unknown-user", "password-file",
        "wrong-password-file", "group", "group-ro", "group-wrong", "deny"])
def test_authenticated_module(inetd, tmp_path, users, user, password, how,
                              result):
    src = make_src(tmp_path)
    mod = tmp_path / "mod"
    mod.mkdir()
    secrets = tmp_path / "secrets"
    secrets.write_text("joe:sesame\n@root:rootpw\n")
    os.chmod(secrets, 0o600)
    inetd.configure(module_conf(mod, f"auth users = {users}\n"
                                f"secrets file = {secrets}\n"))
    env = {"USER": user}
    opts = []
    if how == "env":
        env["DULVO_PASSWORD"] = password
    else:
        pwfile = tmp_path / "pw"
        pwfile.write_text(password + "\n")
        os.chmod(pwfile, 0o600)
        opts = [f"--password-file={pwfile}"]
    r = inetd.client(opts + ["-r", f"{src}/", "::mod/"], env=env)
    log = inetd.log_text()
    assert password not in log
    if result == "ok":
        assert r.returncode == 0, r.stderr
        assert (mod / "a").exists()
        assert f"dulvo to mod/ from {user}@" in log
    elif result == "read-only":
        # The group's rule made the module read-only for this user.
        assert r.returncode == 1
        assert "ERROR: module is read only" in r.stderr
    else:
        assert "@ERROR: auth failed on module mod" in r.stderr
        assert r.returncode == 5
        assert "auth failed on module mod from" in log
        assert not (mod / "a").exists()


def test_secrets_file_readable_by_others_is_ignored(inetd, tmp_path):
    mod = tmp_path / "mod"
    mod.mkdir()
    secrets = tmp_path / "secrets"
    secrets.write_text("joe:sesame\n")
    os.chmod(secrets, 0o644)
    inetd.configure(module_conf(mod, "auth users = joe\n"
                                f"secrets file = {secrets}\n"))
    r = inetd.client(["::mod/", f"{tmp_path}/out/"],
                     env={"USER": "joe", "DULVO_PASSWORD": "sesame"})
    assert "@ERROR: auth failed on module mod" in r.stderr
    log = inetd.log_text()
    assert ("secrets file must not be other-accessible (see strict modes "
            "option)") in log
    assert "for joe: ignoring secrets file" in log


def test_other_accessible_password_file_stops_the_client(inetd, tmp_path):
    secrets = tmp_path / "secrets"
    secrets.write_text("joe:x\n")
    os.chmod(secrets, 0o600)
    inetd.configure(module_conf(tmp_path, "auth users = joe\n"
                                f"secrets file = {secrets}\n"))
    pwfile = tmp_path / "pw"
    pwfile.write_text("x\n")
    os.chmod(pwfile, 0o644)
    r = inetd.client([f"--password-file={pwfile}", "::mod/"])
    assert r.returncode == 1
    assert "ERROR: password file must not be other-accessible" in r.stderr


# ---- pre- and post-transfer commands ---------------------------------------

def test_transfer_commands_see_their_environment(inetd, tmp_path):
    src = make_src(tmp_path)
    mod = tmp_path / "mod"
    mod.mkdir()
    pre_out, post_out = tmp_path / "pre.env", tmp_path / "post.env"
    inetd.configure(module_conf(
        mod, f"pre-xfer exec = env | grep ^DULVO_ > {pre_out}\n"
        f"post-xfer exec = env | grep ^DULVO_ > {post_out}\n"))
    r = inetd.client(["-r", f"{src}/", "::mod/"])
    assert r.returncode == 0, r.stderr
    pre = dict(line.split("=", 1)
               for line in pre_out.read_text().splitlines())
    assert pre["DULVO_MODULE_NAME"] == "mod"
    assert pre["DULVO_MODULE_PATH"] == str(mod)
    assert pre["DULVO_REQUEST"] == "mod/"
    assert pre["DULVO_ARG0"] == "dulvod"
    assert pre["DULVO_ARG1"] == "--server"
    assert "DULVO_HOST_ADDR" in pre and "DULVO_USER_NAME" in pre
    assert int(pre["DULVO_PID"]) > 0
    deadline = time.monotonic() + 10
    while not post_out.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    post = dict(line.split("=", 1)
                for line in post_out.read_text().splitlines())
    assert post["DULVO_EXIT_STATUS"] == "0"
    assert post["DULVO_RAW_STATUS"] == "0"


def test_failing_pre_transfer_command_stops_the_transfer(inetd, tmp_path):
    src = make_src(tmp_path)
    mod = tmp_path / "mod"
    mod.mkdir()
    inetd.configure(module_conf(mod, "pre-xfer exec = printf 'no\\r\\n'; "
                                "exit 1\n"))
    r = inetd.client(["-r", f"{src}/", "::mod/"])
    assert r.returncode == 4
    assert "pre-xfer exec returned failure (256):\nno\n" in r.stderr
    assert tree(mod) == {}


# ---- connection limits -----------------------------------------------------

def raw_session(inetd, module, greeting=b"@DULVOD: 31.0\n"):
    """A daemon with a scripted client on a socket pair; returns the
    process and our end after sending the greeting and module line."""
    ours, theirs = socket.socketpair()
    proc = subprocess.Popen([DULVO, "--daemon"] + inetd.words().split(),
                            stdin=theirs, stdout=theirs,
                            stderr=subprocess.DEVNULL)
    theirs.close()
    ours.settimeout(30)
    ours.sendall(greeting + module)
    return proc, ours


def read_until(sock, marker, limit=1 << 16):
    data = b""
    while marker not in data and len(data) < limit:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def test_max_connections_with_a_lock_file(inetd, tmp_path):
    mod = tmp_path / "mod"
    mod.mkdir()
    lock = tmp_path / "lock"
    inetd.configure(module_conf(mod, f"max connections = 1\n"
                                f"lock file = {lock}\n"))
    first, sock = raw_session(inetd, b"mod\n")
    try:
        assert b"@DULVOD: OK\n" in read_until(sock, b"@DULVOD: OK\n")
        r = inetd.client(["::mod/", f"{tmp_path}/out/"])
        assert r.returncode == 5
        assert ("@ERROR: max connections (1) reached -- try again later"
                in r.stderr)
        assert "max connections (1) reached" in inetd.log_text()
    finally:
        sock.close()
        first.wait(timeout=30)
    # The slot is free again once the first session has gone.
    r = inetd.client(["::mod/", f"{tmp_path}/out/"])
    assert r.returncode == 0, r.stderr
    assert (os.stat(lock).st_mode & 0o777) == 0o600


# ---- hostile clients --------------------------------------------------------

@pytest.mark.parametrize("greeting, module, reply", [
    (b"hello there\n", b"", b"@ERROR: protocol startup error\n"),
    (b"@DULVOD: " + b"9" * 3000 + b"\n", b"",
     b"@ERROR: protocol startup error\n"),
    (b"@DULVOD: 30\n", b"", b"@ERROR: your client is speaking an "
     b"incompatible beta of protocol 30\n"),
    (b"@DULVOD: 31.0\n", b"m" * 3000 + b"\n", b"@ERROR: Unknown module 'm"),
    (b"@DULVOD: 31.0\n", b"#frob\n", b"@ERROR: Unknown command '#frob'\n"),
    (b"@DULVOD: 31.0\n", b"../mod\n", b"@ERROR: Unknown module '../mod'\n"),
], ids=["not-a-greeting", "long-greeting", "beta-30", "long-module",
        "command", "dotdot-module"])
def test_hostile_greetings_and_requests(inetd, tmp_path, greeting, module,
                                        reply):
    inetd.configure(module_conf(tmp_path))
    proc, sock = raw_session(inetd, module, greeting)
    try:
        data = read_until(sock, reply)
        assert reply in data
    finally:
        sock.close()
    proc.wait(timeout=30)
    # The next client is served as before.
    r = inetd.client(["::"])
    assert r.returncode == 0 and "mod" in r.stdout


@pytest.mark.parametrize("protocol", [19, 41])
def test_protocols_out_of_range_end_the_session(inetd, tmp_path, protocol):
    mod = tmp_path / "mod"
    mod.mkdir()
    inetd.configure(module_conf(mod))
    greeting = b"@DULVOD: %d.0\n" % protocol
    proc, sock = raw_session(inetd, b"mod\n", greeting)
    try:
        read_until(sock, b"@DULVOD: OK\n")
        sep = b"\0" if protocol >= 30 else b"\n"
        sock.sendall(sep.join([b"--server", b"-r", b".", b"mod/", b""])
                     + sep)
        read_until(sock, b"never", 1 << 20)
    finally:
        sock.close()
    assert proc.wait(timeout=30) == 2
    assert "protocol version mismatch" in inetd.log_text()
    assert tree(mod) == {}


def test_short_auth_response(inetd, tmp_path):
    secrets = tmp_path / "secrets"
    secrets.write_text("joe:sesame\n")
    os.chmod(secrets, 0o600)
    inetd.configure(module_conf(tmp_path, "auth users = joe\n"
                                f"secrets file = {secrets}\n"))
    proc, sock = raw_session(inetd, b"mod\n")
    try:
        data = read_until(sock, b"AUTHREQD ")
        if not data.endswith(b"\n"):
            read_until(sock, b"\n")
        sock.sendall(b"joe AAAA\n")
        assert b"@ERROR: auth failed on module mod\n" in read_until(
            sock, b"mod\n")
    finally:
        sock.close()
    proc.wait(timeout=30)
    assert "for joe: password mismatch" in inetd.log_text()


@pytest.fixture
def escape_setup(tmp_path):
    """A module with a link pointing out of it, and the outside tree."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret").write_text("secret\n")
    mod = tmp_path / "mod"
    mod.mkdir()
    (mod / "out").symlink_to(outside)
    return mod, outside


@pytest.mark.parametrize("extra", [
    "use chroot = no\n",
    "use chroot = yes\n",
    "use chroot = no\nmunge symlinks = yes\n",
], ids=["no-chroot", "chroot", "munged"])
@pytest.mark.parametrize("args", [
    ["-r", "{src}/", "::mod/../../escape/"],
    ["-r", "{src}/", f"::mod/{'/x' * 1}/../../../escape/"],
    ["-r", "{src}/", "::mod/{tmp}/escape/"],
    ["-r", "{src}/", "::mod/out/"],
    ["-r", "{src}/", "::mod/out/x/"],
    ["-r", "::mod/out/secret", "{tmp}/pulled/"],
    ["-r", "::mod/../outside/secret", "{tmp}/pulled/"],
    ["-r", "--files-from={tmp}/list", "::mod/", "{tmp}/pulled/"],
    ["-r", "--temp-dir=../outside", "{src}/", "::mod/t/"],
    ["-r", "--partial-dir=../../outside", "{src}/", "::mod/t/"],
    ["-r", "--compare-dest=../../outside", "{src}/", "::mod/t/"],
    ["-r", "--backup-dir=../../outside", "{src}/", "::mod/t/"],
], ids=["dotdot", "deep-dotdot", "absolute", "link-dir", "below-link", "pull-link",
        "pull-dotdot", "files-from", "temp-dir", "partial-dir",
        "compare-dest", "backup-dir"])
def test_names_stay_inside_the_module(inetd, tmp_path, escape_setup, extra,
                                      args):
    mod, outside = escape_setup
    src = make_src(tmp_path)
    (src / "secret").write_text("overwritten\n")
    (tmp_path / "list").write_text("../outside/secret\nout/secret\n")
    inetd.configure(module_conf(mod, extra))
    before = tree(outside)
    args = [a.format(src=src, tmp=tmp_path) for a in args]
    r = inetd.client(args)
    assert tree(outside) == before, r.stderr
    assert not (tmp_path / "escape").exists()
    pulled = tmp_path / "pulled"
    if pulled.exists():
        assert b"secret\n" not in tree(pulled).values(), r.stderr
    # Whatever happened, the daemon ended and serves the next client.
    assert inetd.client(["::"]).returncode == 0


# ---- character sets ----------------------------------------------------------

UTF8_ENV = {"LC_ALL": "C.UTF-8", "DULVO_ICONV": ""}


def conv_ok(r):
    assert r.returncode == 0, r.stderr.decode("utf-8", "replace")
    return r


# The client's value names the set it sends, which the daemon ignores:
# the module's own set is what its names are stored in.
@pytest.mark.parametrize("iconv", ["--iconv=UTF-8", "--iconv=.,UTF-8"])
def test_module_charset_converts_names_both_ways(daemon, tmp_path, iconv):
    from test_iconv import (LATIN1_LINKS, LATIN1_TREE, expected, listing,
                            make_tree, utf8)
    mod = tmp_path / "mod"
    make_tree(mod / "l1", LATIN1_TREE, LATIN1_LINKS)
    daemon.configure(module_conf(mod, "charset = ISO-8859-1\n"))
    u8 = tmp_path / "u8"

    def client(*args):
        return daemon.client(["-a", iconv] + list(args), env=UTF8_ENV,
                             text=False)
    conv_ok(client("::mod/l1/", f"{u8}/"))
    assert listing(u8) == expected(LATIN1_TREE, LATIN1_LINKS, utf8)
    # (An empty line may stand where a message of the day would.)
    assert conv_ok(client("-i", "::mod/l1/", f"{u8}/")).stdout.strip() \
        == b""
    conv_ok(client(f"{u8}/", "::mod/back/"))
    assert listing(mod / "back") == listing(mod / "l1")
    assert conv_ok(client("-i", f"{u8}/", "::mod/back/")).stdout.strip() \
        == b""


@pytest.mark.parametrize("recursion", ["--inc-recursive",
                                       "--no-inc-recursive"])
def test_module_charset_lists_keep_arrival_order(daemon, tmp_path,
                                                 recursion):
    # In CP1252 the euro sign (0x80) sorts before e-acute (0xe9); in
    # UTF-8 after it: the daemon and the client must still mean the same
    # entry by the same index, whichever end receives.
    from test_iconv import expected, listing, make_tree
    files = {b"\x80": b"euro", b"\xe9": b"eacute",
             b"\x80d/f": b"in-euro", b"\xe9d/f": b"in-eacute"}
    conv = lambda n: n.decode("cp1252").encode("utf-8")  # noqa: E731
    mod = tmp_path / "mod"
    make_tree(mod / "cp", files)
    daemon.configure(module_conf(mod, "charset = CP1252\n"))
    opts = ["-a", recursion, "--iconv=UTF-8"]
    u8 = tmp_path / "u8"
    conv_ok(daemon.client(opts + ["::mod/cp/", f"{u8}/"], env=UTF8_ENV,
                          text=False))
    assert listing(u8) == expected(files, {}, conv)

    (u8 / "\xe9d" / "g").write_bytes(b"new")
    conv_ok(daemon.client(opts + [f"{u8}/", "::mod/back/"], env=UTF8_ENV,
                          text=False))
    (mod / "back" / "extra").write_bytes(b"x")
    (u8 / "\xe9d" / "g").write_bytes(b"newer")
    r = conv_ok(daemon.client(opts + ["-i", "--delete", f"{u8}/",
                                      "::mod/back/"], env=UTF8_ENV,
                              text=False))
    changed = sorted(ln for ln in r.stdout.splitlines()
                     if ln[1:2] == b"f" or ln.startswith(b"*"))
    assert len(changed) == 2, r.stdout
    assert changed[0] == b"*deleting   extra"
    assert changed[1].startswith(b"<f.s")
    assert changed[1].endswith(b" \xc3\xa9d/g")
    files[b"\xe9d/g"] = b"newer"
    assert listing(mod / "back") == expected(files, {}, lambda n: n)


def test_module_charset_converts_protected_args_and_messages(daemon,
                                                            tmp_path):
    from test_iconv import listing, make_tree
    mod = tmp_path / "mod"
    make_tree(mod, {b"caf\xe9": b"one", b"other": b"two"})
    daemon.configure(module_conf(mod, "charset = ISO-8859-1\n"))
    here = tmp_path / "here"
    # The UTF-8 words name the module's Latin-1 file; the complaint about
    # the missing one comes back in UTF-8.
    r = daemon.client(["-a", "-s", "--iconv=UTF-8", "::mod/caf\u00e9",
                       "::mod/nix\u00e9", f"{here}/"], env=UTF8_ENV,
                      text=False)
    assert r.returncode == 23, r.stderr
    assert b"nix\xc3\xa9" in r.stderr and b"nix\xe9" not in r.stderr
    assert listing(here) == {"caf\u00e9".encode(): ("file", b"one")}


def test_module_charset_without_client_iconv_keeps_names(daemon, tmp_path):
    from test_iconv import listing, make_tree
    mod = tmp_path / "mod"
    make_tree(mod / "l1", {b"caf\xe9": b"one"})
    daemon.configure(module_conf(mod, "charset = ISO-8859-1\n"))
    conv_ok(daemon.client(["-a", "::mod/l1/", f"{tmp_path}/got/"],
                          env=UTF8_ENV, text=False))
    assert listing(tmp_path / "got") == {b"caf\xe9": ("file", b"one")}
    make_tree(tmp_path / "u8", {"caf\u00e9".encode(): b"two"})
    conv_ok(daemon.client(["-a", f"{tmp_path}/u8/", "::mod/u8/"],
                          env=UTF8_ENV, text=False))
    assert listing(mod / "u8") == {"caf\u00e9".encode(): ("file", b"two")}


@pytest.mark.parametrize("charset, code, client_says, log_says", [
    # An unknown set ends the session before the daemon answers.
    ("NO-SUCH-SET", 5, "didn't get server startup line",
     'iconv_open("UTF-8", "NO-SUCH-SET") failed'),
    # A module without a set refuses to convert.
    (None, 4, "The server is configured to refuse --iconv",
     "The server is configured to refuse --iconv"),
], ids=["unknown-charset", "no-charset"])
def test_module_charset_refusals(daemon, tmp_path, charset, code,
                                 client_says, log_says):
    mod = tmp_path / "mod"
    mod.mkdir()
    (mod / "f").write_text("f\n")
    extra = f"charset = {charset}\n" if charset else ""
    daemon.configure(module_conf(mod, extra))
    r = daemon.client(["-a", "--iconv=UTF-8", "::mod/", f"{tmp_path}/out/"],
                      env=UTF8_ENV)
    assert r.returncode == code, r.stderr
    assert client_says in r.stderr
    assert log_says in daemon.log_text()
    assert "(code 4)" in daemon.log_text()
    assert not (tmp_path / "out" / "f").exists()


# ---- the daemon's own command line ------------------------------------------

def test_daemon_command_line(tmp_path):
    conf = tmp_path / "d.conf"
    conf.write_text("[mod]\npath = /tmp\n")
    r = subprocess.run([DULVO, "--daemon", "--help"], capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0
    assert "Usage: dulvo --daemon [OPTION]..." in r.stdout
    r = subprocess.run([DULVO, "--daemon", f"--config={conf}",
                        "--dparam=nosuch=1"], capture_output=True, text=True,
                       timeout=30, stdin=subprocess.DEVNULL)
    assert r.returncode == 1
    assert 'Unknown parameter "nosuch"' in r.stderr
    # --dparam sets the listener's port: one in use stops it.
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        r = subprocess.run([DULVO, "--daemon", "--no-detach",
                            f"--config={conf}", f"--log-file={tmp_path}/log",
                            f"--dparam=port={port}",
                            "--dparam=address=127.0.0.1"],
                           capture_output=True, text=True, timeout=30,
                           stdin=subprocess.DEVNULL)
    assert r.returncode == 10
    assert (f"unable to bind any inbound sockets on port {port}"
            in (tmp_path / "log").read_text())
    bad = tmp_path / "bad.conf"
    bad.write_text(" = x\n")
    r = subprocess.run([DULVO, "--daemon", f"--config={bad}",
                        f"--log-file={tmp_path}/log"], capture_output=True,
                       text=True, timeout=30, stdin=subprocess.DEVNULL)
    assert r.returncode == 1
    assert f"Failed to parse config file: {bad}" in r.stderr
