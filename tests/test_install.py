"""The daemon's deployment: `cmake --install` of the build under test into
a temporary prefix gives systemd units that name the installed program and
pass `systemd-analyze verify` and a sample dulvod.conf that the daemon
serves as it stands; the README's unprivileged daemon runs as written."""
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile

import pytest

from conftest import DULVO, ROOT
from test_daemon import Daemon, make_src, tree
from test_daemon_tcp import (Listener, accepts, client_env, free_port,
                             has_ipv6_loopback, wait_for)

UNITS = ("dulvod.service", "dulvod.socket", "dulvod@.service")
# What the config reader says about a line it does not take.
CONFIG_COMPLAINTS = ("Unknown Parameter", "IGNORING", "Badly formed",
                     "Global parameter", "Failed")


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """The build that made $DULVO, installed under a fresh prefix."""
    build = pathlib.Path(DULVO).resolve().parent
    if not (build / "cmake_install.cmake").exists():
        pytest.skip(f"{build} is not a CMake build directory")
    where = tmp_path_factory.mktemp("prefix")
    r = subprocess.run(["cmake", "--install", str(build), "--prefix",
                        str(where)], capture_output=True, text=True,
                       timeout=300, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout + r.stderr
    return where


def unit_lines(prefix, unit, key):
    text = (prefix / "lib/systemd/system" / unit).read_text()
    assert "@DULVO_" not in text, f"{unit}: a placeholder was left unfilled"
    return [ln.split("=", 1)[1] for ln in text.splitlines()
            if ln.startswith(key + "=")]


def test_units_start_the_installed_program(prefix):
    bin_dulvo = f"{prefix}/bin/dulvo"
    assert os.access(bin_dulvo, os.X_OK)
    assert unit_lines(prefix, "dulvod.service", "ExecStart") == [
        f"{bin_dulvo} --daemon --no-detach"]
    assert unit_lines(prefix, "dulvod@.service", "ExecStart") == [
        f"{bin_dulvo} --daemon"]
    assert unit_lines(prefix, "dulvod@.service", "StandardInput") == [
        "socket"]
    assert unit_lines(prefix, "dulvod.socket", "ListenStream") == ["873"]
    assert unit_lines(prefix, "dulvod.socket", "Accept") == ["yes"]
    # Both services run in one sandbox that keeps chroot and the switch
    # of users possible.
    caps = [unit_lines(prefix, u, "CapabilityBoundingSet")
            for u in ("dulvod.service", "dulvod@.service")]
    assert caps[0] == caps[1] and len(caps[0]) == 1
    for cap in ("CAP_SYS_CHROOT", "CAP_SETUID", "CAP_SETGID",
                "CAP_NET_BIND_SERVICE"):
        assert cap in caps[0][0].split()


def test_units_pass_systemd_analyze_verify(prefix):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    units = [str(prefix / "lib/systemd/system" / u) for u in UNITS]
    r = subprocess.run(["systemd-analyze", "verify", "--man=no"] + units,
                       capture_output=True, text=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    # verify warns about unknown keys and bad values but still exits 0:
    # any output at all is a fault in a unit.
    assert r.returncode == 0 and not (r.stdout + r.stderr).strip(), \
        r.stdout + r.stderr


def sample(prefix):
    return (prefix / "share/doc/dulvo/examples/dulvod.conf").read_text()


# The listener reads the global part (with its own pid file and port),
# each connection the whole file; a launched daemon the whole file once.
@pytest.mark.parametrize("how", ["launcher", "listener"])
def test_sample_config_is_read_without_complaint(prefix, tmp_path, how):
    if how == "launcher":
        daemon = Daemon(tmp_path, "inetd")
        daemon.configure(sample(prefix))
        r = daemon.client(["::"])
    else:
        daemon = Listener(tmp_path)
        daemon.configure(sample(prefix))
        try:
            daemon.start()
            r = daemon.client([daemon.url("")])
            assert daemon.stop() == 0
        finally:
            daemon.cleanup()
    assert r.returncode == 0, r.stderr
    assert "mirror         \tpublic mirror" in r.stdout
    assert "backup         \tnightly backups" in r.stdout
    log = daemon.log_text()
    assert "module-list request from" in log
    for text in CONFIG_COMPLAINTS:
        assert text not in log, log


def served_sample(prefix, base):
    """The sample with its paths moved below base."""
    text = sample(prefix)
    moves = {"/srv/mirror": base / "mirror", "/srv/backup": base / "backup",
             "/usr/local/etc/dulvod.secrets": base / "secrets",
             "/var/log/dulvod.log": base / "log",
             "/var/run/": f"{base}/run-"}
    for old, new in moves.items():
        assert old in text, old
        text = text.replace(old, str(new))
    return text


# The sample's modules as they stand, served by the listener: a root daemon
# becomes "nobody" (group "nogroup") for the mirror and "backup" for the
# backup area, each inside a chroot; the backup area takes alice from
# 127.0.0.1 only, so a client on ::1 is turned away.
# XXX: host access lists are not built yet and the daemon refuses every
# module that has one: the cases of an allowed host are expected to fail
# until they are (not strictly, so that they pass as soon as they can).
@pytest.mark.parametrize("host, password, error", [
    ("127.0.0.1", "correct-horse", None),
    ("127.0.0.1", "wrong", "@ERROR: auth failed on module backup"),
    ("::1", "correct-horse", "@ERROR: access denied to backup from"),
], ids=["served", "wrong-password", "host-not-allowed"])
def test_sample_modules_serve(prefix, tmp_path, host, password, error):
    if os.geteuid() != 0:
        pytest.skip("the sample's modules chroot and switch users: needs root")
    if ":" in host and not has_ipv6_loopback():
        pytest.skip("no IPv6 loopback")
    daemon = Listener(tmp_path)
    daemon.configure(served_sample(prefix, tmp_path))
    mirror = make_src(tmp_path / "m")
    os.rename(mirror, tmp_path / "mirror")
    (tmp_path / "backup").mkdir(mode=0o755)
    os.chown(tmp_path / "backup", 34, 34)  # Debian's "backup" user
    secrets = tmp_path / "secrets"
    secrets.write_text("alice:correct-horse\n")
    os.chmod(secrets, 0o600)
    src = make_src(tmp_path / "s")
    os.chmod(src / "a", 0o664)
    env = {"DULVO_PASSWORD": password}
    try:
        daemon.start()
        name = f"[{host}]" if ":" in host else host
        url = f"dulvo://alice@{name}:{daemon.port}/"
        r = daemon.client(["-r", url + "mirror/", f"{tmp_path}/copy/"],
                          env=env)
        assert r.returncode == 0, r.stderr
        assert tree(tmp_path / "copy") == tree(tmp_path / "mirror")
        r = daemon.client(["-rp", f"{src}/", url + "backup/alice/"], env=env)
        assert daemon.stop() == 0
    finally:
        daemon.cleanup()
    got = tmp_path / "backup" / "alice"
    if error:
        assert error in r.stderr
        assert r.returncode == 5
        assert not got.exists()
        return
    assert r.returncode == 0, r.stderr
    assert tree(got) == tree(src)
    st = os.stat(got / "a")
    # Received as the module's user, with its "incoming chmod".
    assert (st.st_uid, st.st_gid) == (34, 34)
    assert st.st_mode & 0o777 == 0o640
    for text in CONFIG_COMPLAINTS:
        assert text not in daemon.log_text()


def readme_unprivileged_conf(home):
    """The configuration of the README's unprivileged daemon, for home."""
    text = (ROOT / "README.md").read_text()
    m = re.search(r"cat > ~/dulvod/dulvod.conf <<EOF\n(.*?\n)EOF\n", text,
                  re.S)
    assert m, "the README's unprivileged daemon"
    return m.group(1).replace("$HOME", str(home))


def test_unprivileged_daemon_from_the_readme(tmp_path):
    # A directory the daemon's user may enter (tmp_path's parents are
    # private to root).
    home = pathlib.Path(tempfile.mkdtemp(prefix="dulvo-unprivileged-"))
    proc = None
    try:
        port = free_port()
        conf = home / "dulvod" / "dulvod.conf"
        conf.parent.mkdir()
        conf.write_text(re.sub(r"^port = \d+$", f"port = {port}",
                               readme_unprivileged_conf(home), flags=re.M))
        src = make_src(home / "s")
        os.rename(src, home / "share")
        drop = []
        if os.geteuid() == 0:
            for p in [home, *home.rglob("*")]:
                os.lchown(p, 65534, 65534)
            drop = ["setpriv", "--reuid=65534", "--regid=65534",
                    "--clear-groups"]
        proc = subprocess.Popen(
            drop + [DULVO, "--daemon", "--no-detach", f"--config={conf}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True)
        wait_for(lambda: proc.poll() is not None or accepts("127.0.0.1",
                                                            port),
                 "the daemon to accept")
        assert proc.poll() is None, proc.stderr.read()
        r = subprocess.run(
            [DULVO, "-av", f"dulvo://localhost:{port}/share/",
             f"{tmp_path}/copy/"], capture_output=True, text=True,
            timeout=60, env=client_env(), stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stderr
        assert tree(tmp_path / "copy") == tree(home / "share")
        pid_file = home / "dulvod" / "dulvod.pid"
        assert pid_file.read_text() == f"{proc.pid}\n"
        assert (home / "dulvod" / "dulvod.lock").exists()
        log = (home / "dulvod" / "dulvod.log").read_text()
        assert f"listening on port {port}" in log
        assert "dulvo on share/ from" in log
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
        assert not pid_file.exists()
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)
        shutil.rmtree(home)
