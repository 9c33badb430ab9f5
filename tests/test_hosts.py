"""A daemon module's host access lists end to end: the daemon started over
a stand-in remote shell that hands it a chosen client address (as an ssh
server does in SSH_CONNECTION), over the private sshd, and listening on
loopback TCP (IPv4, IPv6 and an IPv6 socket reached by IPv4); for host
names it runs inside a private mount namespace whose /etc/hosts knows the
test's names."""
import os
import pathlib
import subprocess
import time

import pytest

from test_daemon import Daemon, make_src, module_conf, tree
from test_daemon_tcp import (Listener, children_of, has_ipv6_loopback,
                             wait_for)

ADDR_VARS = ("REMOTE_HOST", "SSH_CONNECTION", "SSH_CLIENT", "SSH2_CLIENT")

HOSTS = """127.0.0.1 loop.example.com localhost
::1 loop6.example.com
10.1.2.3 files.example.com
10.7.7.7 liar.example.com
10.1.2.4 liar.example.com
127.0.0.2 liar.example.com
10.2.2.2 trusted.example.com
2001:db8::5 six.example.com
"""


def shell_env(addr, var="SSH_CONNECTION"):
    """The client's environment: var gives addr as its first word, the
    other variables are empty (and so pass no address)."""
    env = {v: "" for v in ADDR_VARS}
    if addr is not None:
        env[var] = f"{addr} 40000 127.0.0.1 22" if var != "REMOTE_HOST" \
            else addr
    return env


def leftover(conf: pathlib.Path, wait=10.0):
    """Processes still running with conf on their command line, after
    waiting up to wait seconds for them to end."""
    deadline = time.monotonic() + wait
    while True:
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as fh:
                    cmd = fh.read()
            except OSError:
                continue
            if str(conf).encode() in cmd:
                found.append(pid)
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


@pytest.fixture(scope="session")
def shell_rsh(tmp_path_factory):
    """A stand-in remote shell that runs its command words through the
    shell on this machine, as an ssh server does."""
    script = tmp_path_factory.mktemp("rsh") / "shell-rsh"
    script.write_text("#!/bin/sh\nshift\nexec sh -c \"$*\"\n")
    script.chmod(0o755)
    return str(script)


@pytest.fixture
def rsh_daemon(tmp_path, shell_rsh):
    """The daemon over the stand-in shell."""
    return Daemon(tmp_path, "rsh", shell_rsh)


@pytest.fixture(scope="session")
def private_hosts(tmp_path_factory):
    """The words that run a command in a mount namespace of its own with
    the test's /etc/hosts, files-only host lookups and one address per
    name."""
    d = tmp_path_factory.mktemp("hosts")
    (d / "hosts").write_text(HOSTS)
    (d / "nsswitch.conf").write_text("hosts: files\n")
    (d / "host.conf").write_text("multi off\n")
    binds = " && ".join(f"mount --bind {d}/{f} /etc/{f}" for f in
                        ("hosts", "nsswitch.conf", "host.conf"))
    words = ["unshare", "--mount", "sh", "-c", f'{binds} && exec "$@"', "sh"]
    probe = subprocess.run(words + ["getent", "hosts", "trusted.example.com"],
                           capture_output=True, text=True, timeout=30)
    if probe.returncode != 0 or "10.2.2.2" not in probe.stdout:
        pytest.skip("no private mount namespace here (unshare --mount "
                    f"and mount --bind): {probe.stderr.strip()}")
    return words


@pytest.fixture(scope="session")
def private_hosts_rsh(tmp_path_factory, private_hosts):
    """A stand-in shell running the daemon with the private hosts file."""
    script = tmp_path_factory.mktemp("rsh") / "hosts-rsh"
    words = " ".join(f"'{w}'" for w in private_hosts)
    script.write_text(f"#!/bin/sh\nshift\nexec {words} sh -c \"$*\"\n")
    script.chmod(0o755)
    return str(script)


def pre_env(path: pathlib.Path):
    return dict(line.split("=", 1) for line in
                path.read_text().splitlines())


# ---- addresses --------------------------------------------------------------

@pytest.mark.parametrize("var, addr, shown", [
    ("REMOTE_HOST", "10.0.0.1", "10.0.0.1"),
    ("SSH_CONNECTION", "10.0.0.2", "10.0.0.2"),
    ("SSH_CLIENT", "10.0.0.3", "10.0.0.3"),
    ("SSH2_CLIENT", "10.0.0.4", "10.0.0.4"),
    ("SSH_CONNECTION", "2001:db8::7", "2001:db8::7"),
    ("SSH_CONNECTION", None, "0.0.0.0"),
], ids=["remote-host", "ssh-connection", "ssh-client", "ssh2-client",
        "ipv6", "none"])
def test_remote_shell_gives_the_client_address(rsh_daemon, tmp_path, var,
                                               addr, shown):
    rsh_daemon.configure("reverse lookup = no\n" + module_conf(tmp_path))
    r = rsh_daemon.client(["::"], env=shell_env(addr, var))
    assert r.returncode == 0, r.stderr
    assert f"connect from UNDETERMINED ({shown})" in rsh_daemon.log_text()


def test_remote_host_comes_before_the_ssh_variables(rsh_daemon, tmp_path):
    rsh_daemon.configure("reverse lookup = no\n" + module_conf(tmp_path))
    env = {"REMOTE_HOST": "10.0.0.1", "SSH_CONNECTION": "10.0.0.2 1 2 3",
           "SSH_CLIENT": "10.0.0.3 1 2", "SSH2_CLIENT": "10.0.0.4 1 2"}
    r = rsh_daemon.client(["::"], env=env)
    assert r.returncode == 0, r.stderr
    assert "connect from UNDETERMINED (10.0.0.1)" in rsh_daemon.log_text()


@pytest.mark.parametrize("lists, addr, allowed", [
    ("hosts allow = 10.0.0.0/8\nhosts deny = *\n", "10.1.2.3", True),
    ("hosts allow = 10.0.0.0/8\nhosts deny = *\n", "192.168.1.1", False),
    ("hosts allow = 192.168.1.0/255.255.255.0\n", "192.168.1.77", True),
    ("hosts allow = 192.168.1.0/255.255.255.0\n", "192.168.2.77", False),
    ("hosts deny = 2001:db8::/32\n", "2001:db8::1", False),
    ("hosts deny = 2001:db8::/32\n", "2001:db9::1", True),
    ("hosts allow = 10.0.0.0/8\nhosts deny = *\n", "::ffff:10.1.2.3", True),
    ("hosts allow = 10.0.0.0/33\n", "10.0.0.0", False),
    ("hosts allow = 10.1.2.3\nhosts deny = 10.0.0.0/8\n", "10.1.2.3", True),
], ids=["allowed", "denied", "dotted-mask", "dotted-mask-other", "ipv6-deny",
        "ipv6-other", "mapped", "malformed-mask", "in-both"])
@pytest.mark.parametrize("listed", [True, False], ids=["listed", "unlisted"])
def test_module_host_lists(rsh_daemon, tmp_path, lists, addr, allowed,
                           listed):
    src = make_src(tmp_path)
    mod = tmp_path / "mod"
    mod.mkdir()
    marker = tmp_path / "pre-ran"
    rsh_daemon.configure("reverse lookup = no\n" + module_conf(
        mod, lists + f"pre-xfer exec = touch {marker}\n"
        f"post-xfer exec = touch {marker}.post\n"
        + ("" if listed else "list = no\n")))
    r = rsh_daemon.client(["-r", f"{src}/", "::mod/"], env=shell_env(addr))
    log = rsh_daemon.log_text()
    if allowed:
        assert r.returncode == 0, r.stderr
        assert tree(mod) == tree(src)
        assert marker.exists()
        assert (f"dulvo allowed access on module mod from UNDETERMINED "
                f"({addr})") in log
        return
    if listed:
        assert (f"@ERROR: access denied to mod from UNDETERMINED ({addr})"
                in r.stderr)
    else:
        # An unlisted module does not give away that it exists.
        assert "@ERROR: Unknown module 'mod'" in r.stderr
        assert "access denied" not in r.stderr
    assert r.returncode == 5
    assert f"dulvo denied on module mod from UNDETERMINED ({addr})" in log
    assert tree(mod) == {}
    assert not marker.exists()
    assert not pathlib.Path(f"{marker}.post").exists()
    assert leftover(rsh_daemon.conf) == []


def test_the_ssh_servers_client_address(sshd, tmp_path):
    """Over the private sshd the address is the one it puts in
    SSH_CONNECTION: loopback."""
    src = make_src(tmp_path)
    d = Daemon(tmp_path, "ssh", sshd.rsh)
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    d.configure("reverse lookup = no\n" + module_conf(
        tmp_path / "in", "hosts allow = 127.0.0.1/32\nhosts deny = *\n")
        + f"[out]\npath = {tmp_path}/out\nread only = no\n"
        "hosts deny = 127.0.0.0/8 ::1\n")
    r = d.client(["-r", f"{src}/", "::mod/"])
    assert r.returncode == 0, r.stderr
    assert tree(tmp_path / "in") == tree(src)
    r = d.client(["-r", f"{src}/", "::out/"])
    assert r.returncode == 5
    assert ("@ERROR: access denied to out from UNDETERMINED (127.0.0.1)"
            in r.stderr)
    assert tree(tmp_path / "out") == {}


# ---- host names -------------------------------------------------------------

@pytest.mark.parametrize("settings, lists, addr, name, log", [
    # Reverse lookup confirmed forward; a wildcard in any case.
    ("", "hosts allow = *.EXAMPLE.com\nhosts deny = *\n", "10.1.2.3",
     "files.example.com", None),
    ("", "hosts allow = *.example.com\nhosts deny = *\n", "2001:db8::5",
     "six.example.com", None),
    # A name that does not lead back to the address is not believed.
    ("", "hosts allow = *.example.com\nhosts deny = *\n", "10.1.2.4",
     None, '10.1.2.4 is not a known address for "liar.example.com": '
     "spoofed address?"),
    ("", "hosts deny = unknown\n", "10.5.5.5", None,
     "name lookup failed for 10.5.5.5: "),
    # Without reverse lookups a listed name is resolved instead, and
    # names the client from then on.
    ("reverse lookup = no\n", "hosts allow = trusted.example.com\n"
     "hosts deny = *\n", "10.2.2.2", "trusted.example.com", None),
    ("reverse lookup = no\nforward lookup = no\n",
     "hosts allow = trusted.example.com\nhosts deny = *\n", "10.2.2.2",
     None, None),
], ids=["wildcard", "ipv6-name", "spoofed", "no-name", "forward-lookup",
        "no-forward-lookup"])
def test_host_names_from_a_private_hosts_file(tmp_path, private_hosts_rsh,
                                              settings, lists, addr, name,
                                              log):
    src = make_src(tmp_path)
    mod = tmp_path / "mod"
    mod.mkdir()
    pre = tmp_path / "pre.env"
    d = Daemon(tmp_path, "rsh", private_hosts_rsh)
    d.configure(settings + module_conf(
        mod, lists + f"pre-xfer exec = env | grep ^DULVO_ > {pre}\n"))
    r = d.client(["-r", f"{src}/", "::mod/"], env=shell_env(addr))
    text = d.log_text()
    if log:
        assert log in text
    if name:
        assert r.returncode == 0, r.stderr
        assert tree(mod) == tree(src)
        assert pre_env(pre)["DULVO_HOST_NAME"] == name
        assert f"dulvo to mod/ from {name} ({addr})" in text
        return
    shown = "UNDETERMINED" if "reverse lookup = no" in settings \
        else "UNKNOWN"
    assert (f"@ERROR: access denied to mod from {shown} ({addr})"
            in r.stderr)
    assert r.returncode == 5
    assert tree(mod) == {}
    assert not pre.exists()


# ---- over TCP ---------------------------------------------------------------

@pytest.mark.parametrize("option, address, connect", [
    ("--address=127.0.0.1", "", "127.0.0.1"),
    ("--address=::1", "", "::1"),
    # An IPv6 listener open to IPv4 (here only loopback's, through the
    # global "address") sees an IPv4 client mapped into IPv6; the lists
    # meet it as the IPv4 address.
    (None, "address = ::ffff:127.0.0.1\n", "127.0.0.1"),
], ids=["ipv4", "ipv6", "mapped"])
def test_host_lists_over_tcp(tmp_path, option, address, connect):
    if (":" in connect or address) and not has_ipv6_loopback():
        pytest.skip("no IPv6 loopback on this machine")
    src = make_src(tmp_path)
    for m in ("in", "out", "v6"):
        (tmp_path / m).mkdir()
    listener = Listener(tmp_path)
    listener.configure(
        f"{address}reverse lookup = no\nuid = 0\ngid = 0\n"
        f"[in]\npath = {tmp_path}/in\nread only = no\n"
        "hosts allow = 127.0.0.1/32, ::1\nhosts deny = *\n"
        f"[out]\npath = {tmp_path}/out\nread only = no\n"
        "hosts deny = 127.0.0.0/8 ::1/128\n"
        f"[v6]\npath = {tmp_path}/v6\nread only = no\n"
        "hosts allow = ::/0\n")
    try:
        listener.start(*([option] if option else []), host=connect)
        host = f"[{connect}]" if ":" in connect else connect
        port = f"--port={listener.port}"

        def push(mod):
            return listener.client(["-r", f"{src}/", port,
                                    f"{host}::{mod}/"])
        r = push("in")
        assert r.returncode == 0, r.stderr
        assert tree(tmp_path / "in") == tree(src)
        r = push("out")
        assert r.returncode == 5
        assert (f"@ERROR: access denied to out from UNDETERMINED "
                f"({connect})") in r.stderr
        assert tree(tmp_path / "out") == {}
        # The refused session has ended; the listener stays.
        wait_for(lambda: not children_of(listener.pid), "the session to end")
        r = push("v6")
        if ":" in connect:
            assert r.returncode == 0, r.stderr
        else:
            assert r.returncode == 5
            assert (f"@ERROR: access denied to v6 from UNDETERMINED "
                    f"({connect})") in r.stderr
        log = listener.log_text()
        assert f"connect from UNDETERMINED ({connect})" in log
        assert "::ffff:" not in log
        assert listener.stop() == 0
    finally:
        listener.cleanup()


class HostsListener(Listener):
    """A listener inside the private mount namespace."""

    def __init__(self, base, words):
        super().__init__(base)
        self.words = words

    def argv(self, *extra):
        return self.words + super().argv(*extra)


@pytest.mark.parametrize("option, address, connect, source, name", [
    ("--address=127.0.0.1", "", "127.0.0.1", None, "loop.example.com"),
    ("--address=::1", "", "::1", None, "loop6.example.com"),
    (None, "address = ::ffff:127.0.0.1\n", "127.0.0.1", None,
     "loop.example.com"),
    # 127.0.0.2 names itself liar.example.com, which is elsewhere.
    ("--address=127.0.0.1", "", "127.0.0.1", "127.0.0.2", None),
], ids=["ipv4", "ipv6", "mapped", "spoofed"])
def test_verified_names_over_tcp(tmp_path, private_hosts, option, address,
                                 connect, source, name):
    if (":" in connect or address) and not has_ipv6_loopback():
        pytest.skip("no IPv6 loopback on this machine")
    src = make_src(tmp_path)
    mod = tmp_path / "mod"
    mod.mkdir()
    pre = tmp_path / "pre.env"
    listener = HostsListener(tmp_path, private_hosts)
    listener.configure(address + module_conf(
        mod, "hosts allow = *.EXAMPLE.com\nhosts deny = *\n"
        f"pre-xfer exec = env | grep ^DULVO_ > {pre}\n"))
    try:
        listener.start(*([option] if option else []), host=connect)
        host = f"[{connect}]" if ":" in connect else connect
        bind = [f"--address={source}"] if source else []
        r = listener.client(["-r", f"{src}/", f"--port={listener.port}"]
                            + bind + [f"{host}::mod/"])
        log = listener.log_text()
        if name:
            assert r.returncode == 0, r.stderr
            assert tree(mod) == tree(src)
            assert pre_env(pre)["DULVO_HOST_NAME"] == name
            assert pre_env(pre)["DULVO_HOST_ADDR"] == connect
            assert f"dulvo to mod/ from {name} ({connect})" in log
        else:
            assert r.returncode == 5
            assert (f"@ERROR: access denied to mod from UNKNOWN ({source})"
                    in r.stderr)
            assert (f'{source} is not a known address for '
                    '"liar.example.com": spoofed address?') in log
            assert tree(mod) == {} and not pre.exists()
        assert listener.stop() == 0
    finally:
        listener.cleanup()
