"""Character-set conversion of names, link targets, arguments and messages
(--iconv), and the printable check of the terminal output, locally, through
a stand-in remote shell and over the private sshd."""
import os
import subprocess

import pytest

from conftest import DULVO

LATIN1_TREE = {
    b"caf\xe9": b"one",                 # grows by a byte in UTF-8
    b"na\xefve": b"two",
    b"\xe9t\xe9/\xfcber": b"three",     # a converted directory
    b"plain": b"four",
}
LATIN1_LINKS = {b"l\xefnk": b"tr\xe8s"}


# Runs its arguments in a UTF-8 locale: the server's command prefix.
UTF8_SERVER = "env -u LOCPATH LC_ALL=C.UTF-8"


def utf8(name):
    return name.decode("latin-1").encode("utf-8")


def make_tree(root, files, links=None):
    root = os.fsencode(root)
    os.makedirs(root, exist_ok=True)
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    for rel, target in (links or {}).items():
        os.symlink(target, os.path.join(root, rel))


def listing(root):
    """Every item below root by its raw name: content or link target."""
    out = {}
    root = os.fsencode(root)
    for dirpath, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = ("link", os.readlink(p))
            elif os.path.isdir(p):
                out[rel] = ("dir",)
            else:
                with open(p, "rb") as f:
                    out[rel] = ("file", f.read())
    return out


def expected(files, links, conv):
    out = {}
    for rel, data in files.items():
        parts = rel.split(b"/")
        for i in range(1, len(parts)):
            out[conv(b"/".join(parts[:i]))] = ("dir",)
        out[conv(rel)] = ("file", data)
    for rel, target in (links or {}).items():
        out[conv(rel)] = ("link", conv(target))
    return out


def run_b(args, env=None, timeout=60):
    """Runs dulvo with byte arguments; stdout and stderr stay bytes."""
    full = dict(os.environ)
    for k in ("DULVO_RSH", "DULVO_PROTECT_ARGS", "DULVO_ICONV"):
        full.pop(k, None)
    full["LC_ALL"] = "C.UTF-8"
    full.update(env or {})
    return subprocess.run([DULVO] + list(args), env=full,
                          capture_output=True, timeout=timeout,
                          stdin=subprocess.DEVNULL)


def xfer(transport, opts, src, dst, push=True, env=None, utf8_server=False):
    """Copies src to dst over transport; utf8_server runs the server in a
    UTF-8 locale whatever the client's."""
    src, dst = os.fsencode(src), os.fsencode(dst)
    if transport.kind == "local":
        return run_b(list(opts) + [src, dst], env=env)
    path = DULVO
    if utf8_server:
        path = f"{UTF8_SERVER} {DULVO}"
    pre = ["-e", transport.rsh, f"--dulvo-path={path}"] + list(opts)
    if push:
        return run_b(pre + [src, b"127.0.0.1:" + dst], env=env)
    return run_b(pre + [b"127.0.0.1:" + src, dst], env=env)


def ok(r):
    assert r.returncode == 0, r.stderr.decode("utf-8", "replace")
    return r


@pytest.fixture(scope="session")
def shell_rsh(tmp_path_factory):
    """A stand-in remote shell that, like ssh, hands the command line to
    a shell, so that the server's command may carry a prefix."""
    script = tmp_path_factory.mktemp("rsh") / "shell-rsh"
    script.write_text('#!/bin/sh\nshift\nexec sh -c "$*"\n')
    script.chmod(0o755)
    return str(script)


@pytest.fixture(scope="session")
def latin1_locale(tmp_path_factory):
    """A Latin-1 locale built with localedef into a private directory:
    the LOCPATH and LC_ALL that select it."""
    d = tmp_path_factory.mktemp("locale")
    r = subprocess.run(["localedef", "-i", "en_US", "-f", "ISO-8859-1",
                        str(d / "en_US.ISO-8859-1")], capture_output=True)
    if r.returncode not in (0, 1) or not (d / "en_US.ISO-8859-1").exists():
        pytest.skip("cannot build a Latin-1 locale: "
                    + r.stderr.decode(errors="replace"))
    return {"LOCPATH": str(d), "LC_ALL": "en_US.ISO-8859-1"}


def test_names_and_targets_convert_both_ways(tmp_path, transport):
    latin = tmp_path / "latin"
    make_tree(latin, LATIN1_TREE, LATIN1_LINKS)
    want_utf8 = expected(LATIN1_TREE, LATIN1_LINKS, utf8)
    want_latin = expected(LATIN1_TREE, LATIN1_LINKS, lambda n: n)

    # Latin-1 here, UTF-8 there.
    ok(xfer(transport, ["-a", "--iconv=ISO-8859-1,UTF-8"], f"{latin}/",
            tmp_path / "u8"))
    assert listing(tmp_path / "u8") == want_utf8
    again = ok(xfer(transport, ["-ai", "--iconv=ISO-8859-1,UTF-8"],
                    f"{latin}/", tmp_path / "u8"))
    assert again.stdout == b""

    # And back: UTF-8 here, Latin-1 there.
    ok(xfer(transport, ["-a", "--iconv=UTF-8,ISO-8859-1"],
            f"{tmp_path / 'u8'}/", tmp_path / "l1"))
    assert listing(tmp_path / "l1") == want_latin

    if transport.kind != "local":
        # Pulled: the UTF-8 side is the remote sender.
        ok(xfer(transport, ["-a", "--iconv=ISO-8859-1,UTF-8"],
                f"{tmp_path / 'u8'}/", tmp_path / "pulled", push=False))
        assert listing(tmp_path / "pulled") == want_latin


@pytest.mark.parametrize("recursion", ["--inc-recursive",
                                       "--no-inc-recursive"])
def test_lists_keep_arrival_order_when_names_sort_differently(
        tmp_path, transport, recursion):
    # In CP1252 the euro sign (0x80) sorts before e-acute (0xe9); in
    # UTF-8 after it (e2 82 ac > c3 a9): both ends must still mean the
    # same entry by the same index.
    files = {b"\x80": b"euro", b"\xe9": b"eacute",
             b"\x80d/f": b"in-euro", b"\xe9d/f": b"in-eacute"}
    src = tmp_path / "src"
    make_tree(src, files)
    opts = ["-a", recursion, "--iconv=CP1252,UTF-8"]
    conv = lambda n: n.decode("cp1252").encode("utf-8")  # noqa: E731
    ok(xfer(transport, opts, f"{src}/", tmp_path / "dst"))
    assert listing(tmp_path / "dst") == expected(files, {}, conv)

    make_tree(src, {b"\xe9d/g": b"new"})
    (tmp_path / "dst" / "extra").write_bytes(b"x")
    r = ok(xfer(transport, opts + ["-i", "--delete"], f"{src}/",
                tmp_path / "dst"))
    changed = sorted(ln for ln in r.stdout.splitlines()
                     if ln[1:2] == b"f" or ln.startswith(b"*"))
    assert len(changed) == 2, r.stdout
    assert changed[0] == b"*deleting   extra"
    assert changed[1][:1] in (b"<", b">")
    assert changed[1][1:] == b"f+++++++++ \\#351d/g"
    files[b"\xe9d/g"] = b"new"
    assert listing(tmp_path / "dst") == expected(files, {}, conv)


def test_names_that_do_not_convert_are_skipped(tmp_path, transport):
    src = tmp_path / "src"
    make_tree(src, {b"ok": b"1",
                    b"bad\xff": b"2",          # not UTF-8 at all
                    b"\xe2\x82\xacuro": b"3"},  # not in Latin-1
              {b"link": b"\xe2\x82\xac"})
    r = xfer(transport, ["-rl", "--iconv=UTF-8,ISO-8859-1"], f"{src}/",
             tmp_path / "dst")
    assert r.returncode == 23, r.stderr
    err = r.stderr
    assert b"cannot convert filename: bad\\#377" in err
    assert b"cannot convert filename: " in err.replace(b"bad\\#377", b"")
    assert b"cannot convert symlink data for: link" in err
    got = listing(tmp_path / "dst")
    assert got == {b"ok": ("file", b"1"), b"link": ("link", b"")} \
        or got == {b"ok": ("file", b"1")}


@pytest.mark.parametrize("opts,env,code", [
    (["--iconv=NO-SUCH-SET"], {}, 4),
    ([], {"DULVO_ICONV": "NO-SUCH-SET"}, 4),
    # Only the server's part: the server stops with 4 before it greets
    # the client, which sees the connection end.
    (["--iconv=UTF-8,NO-SUCH-SET"], {}, 12),
])
def test_unknown_character_set_is_refused(tmp_path, transport, opts, env,
                                          code):
    make_tree(tmp_path / "src", {b"f": b"x"})
    r = xfer(transport, ["-r"] + opts, f"{tmp_path / 'src'}/",
             tmp_path / "dst", env=env)
    assert r.returncode == code, r.stderr
    assert b'iconv_open("UTF-8", "NO-SUCH-SET") failed' in r.stderr
    assert not (tmp_path / "dst" / "f").exists()


def test_names_unchanged_without_conversion(tmp_path, transport):
    latin = tmp_path / "latin"
    make_tree(latin, LATIN1_TREE, LATIN1_LINKS)
    same = expected(LATIN1_TREE, LATIN1_LINKS, lambda n: n)
    ok(xfer(transport, ["-a"], f"{latin}/", tmp_path / "plain"))
    assert listing(tmp_path / "plain") == same
    # DULVO_ICONV is the default, --no-iconv turns it off again.
    env = {"DULVO_ICONV": "ISO-8859-1,UTF-8"}
    ok(xfer(transport, ["-a", "--no-iconv"], f"{latin}/", tmp_path / "off",
            env=env))
    assert listing(tmp_path / "off") == same
    ok(xfer(transport, ["-a"], f"{latin}/", tmp_path / "on", env=env))
    assert listing(tmp_path / "on") == expected(LATIN1_TREE, LATIN1_LINKS,
                                                utf8)


@pytest.mark.parametrize("kind", ["rsh", "ssh"])
def test_each_end_uses_its_locale_with_a_dot(tmp_path, kind, latin1_locale,
                                             request, shell_rsh):
    from conftest import Transport
    rsh = shell_rsh if kind == "rsh" else request.getfixturevalue("sshd").rsh
    t = Transport(kind, rsh)
    latin = tmp_path / "latin"
    make_tree(latin, LATIN1_TREE, LATIN1_LINKS)
    ok(xfer(t, ["-a", "--iconv=."], f"{latin}/", tmp_path / "u8",
            env=latin1_locale, utf8_server=True))
    assert listing(tmp_path / "u8") == expected(LATIN1_TREE, LATIN1_LINKS,
                                                utf8)
    # Pulled back into the Latin-1 locale.
    ok(xfer(t, ["-a", "--iconv=."], f"{tmp_path / 'u8'}/",
            tmp_path / "back", push=False, env=latin1_locale,
            utf8_server=True))
    assert listing(tmp_path / "back") == listing(latin)


@pytest.mark.parametrize("kind", ["rsh", "ssh"])
def test_protected_arguments_messages_and_deletions_convert(
        tmp_path, kind, latin1_locale, request, shell_rsh):
    from conftest import Transport
    rsh = shell_rsh if kind == "rsh" else request.getfixturevalue("sshd").rsh
    t = Transport(kind, rsh)
    remote = tmp_path / "remote"
    make_tree(remote, {utf8(b"caf\xe9"): b"one", b"other": b"two"})
    opts = ["-a", "-s", "--iconv=ISO-8859-1,UTF-8"]
    here = os.fsencode(tmp_path / "here") + b"/"
    base = b"127.0.0.1:" + os.fsencode(remote) + b"/"
    pre = ["-e", t.rsh, f"--dulvo-path={DULVO}"] + opts

    # The Latin-1 argument names the UTF-8 file over there; the server's
    # complaint about the missing one comes back in Latin-1.
    r = run_b(pre + [base + b"caf\xe9", base + b"nix\xe9", here],
              env=latin1_locale)
    assert r.returncode == 23, r.stderr
    assert b"nix\xe9" in r.stderr and b"nix\xc3\xa9" not in r.stderr
    assert listing(tmp_path / "here") == {b"caf\xe9": ("file", b"one")}

    # --files-from names read here travel converted too.
    lst = tmp_path / "list"
    lst.write_bytes(b"caf\xe9\n")
    ok(run_b(pre + [b"--files-from=" + os.fsencode(lst), base,
                    os.fsencode(tmp_path / "ff") + b"/"], env=latin1_locale))
    assert listing(tmp_path / "ff") == {b"caf\xe9": ("file", b"one")}

    # The server's deletion reports arrive in the local set.
    (tmp_path / "here" / "other").write_bytes(b"two")
    os.unlink(here + b"caf\xe9")
    r = ok(run_b(pre + ["-v", "--delete", here, base], env=latin1_locale))
    assert b"deleting caf\xe9\n" in r.stdout


def test_printable_check_follows_the_locale(tmp_path):
    src = tmp_path / "src"
    make_tree(src, {b"caf\xc3\xa9": b"1", b"bad\xff": b"2", b"t\x01": b"3"})
    cases = [
        ("C.UTF-8", ["-rv"], b"caf\xc3\xa9\n", b"bad\\#377\n"),
        ("C.UTF-8", ["-r", "--out-format=%n"], b"caf\xc3\xa9\n",
         b"bad\\#377\n"),
        ("C", ["-rv"], b"caf\\#303\\#251\n", b"bad\\#377\n"),
        ("C", ["-rv", "-8"], b"caf\xc3\xa9\n", b"bad\xff\n"),
    ]
    for i, (loc, opts, good, bad) in enumerate(cases):
        r = ok(run_b(opts + [f"{src}/", str(tmp_path / f"d{i}")],
                     env={"LC_ALL": loc}))
        lines = r.stdout.splitlines(keepends=True)
        assert good in lines, (loc, opts, r.stdout)
        assert bad in lines, (loc, opts, r.stdout)
        assert b"t\\#001\n" in lines, (loc, opts, r.stdout)
