"""The daemon over TCP end to end: a listening `dulvo --daemon` on a free
loopback port, clients reaching it directly (host::module and
dulvo://host:port/module), through a connect program and through an HTTP
proxy, the pid file, detaching, connection limits and the listener's
survival of its sessions."""
import os
import pathlib
import signal
import socket
import subprocess
import sys
import time

import pytest

from conftest import DULVO, ROOT
from test_daemon import make_src, module_conf, read_until, tree

RELAY = ROOT / "tests" / "tcp_relay.py"
PROXY = ROOT / "tests" / "http_proxy.py"


def free_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def wait_for(check, what, tries=200, pause=0.05):
    """Polls check() (bounded); returns its first true value."""
    for _ in range(tries):
        value = check()
        if value:
            return value
        time.sleep(pause)
    raise AssertionError(f"timed out waiting for {what}")


def accepts(host, port):
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purposes.
    with open(f"/proc/{pid}/stat") as f:
        return f.read().split(") ", 1)[1][0] != "Z"


def client_env(extra=None):
    env = dict(os.environ)
    for var in ("DULVO_RSH", "DULVO_PASSWORD", "DULVO_PROTECT_ARGS",
                "DULVO_PROXY", "DULVO_CONNECT_PROG"):
        env.pop(var, None)
    env.update(extra or {})
    return env


class Listener:
    """A configuration, a log, a pid file and a listening daemon."""

    def __init__(self, base: pathlib.Path):
        self.base = base
        self.conf = base / "dulvod.conf"
        self.log = base / "dulvod.log"
        self.pidfile = base / "dulvod.pid"
        self.proc = None
        self.pid = None
        self.host = "127.0.0.1"
        self.port = None
        self.log_option = True  # --log-file names the log

    def configure(self, text: str):
        self.conf.write_text(f"pid file = {self.pidfile}\n" + text)

    def argv(self, *extra):
        log = [f"--log-file={self.log}"] if self.log_option else []
        return [DULVO, "--daemon", f"--port={self.port}",
                f"--config={self.conf}", *log, *extra]

    def start(self, *extra, host="127.0.0.1"):
        """Starts it in the foreground and waits until it accepts."""
        self.host = host
        self.port = free_port(host)
        self.proc = subprocess.Popen(self.argv("--no-detach", *extra),
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.pid = self.proc.pid
        self.wait_accepting()
        return self

    def wait_accepting(self):
        def ready():
            if self.proc and self.proc.poll() is not None:
                raise AssertionError(
                    f"daemon exited {self.proc.returncode}: "
                    f"{self.proc.stderr.read()}\n{self.log_text()}")
            return accepts(self.host, self.port)
        wait_for(ready, "the daemon to accept")

    def stop(self, sig=signal.SIGTERM):
        """Signals the listener; returns its exit code."""
        os.kill(self.pid, sig)
        if self.proc:
            return self.proc.wait(timeout=30)
        wait_for(lambda: not alive(self.pid), "the daemon to exit")
        return None

    def url(self, path=""):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"dulvo://{host}:{self.port}/{path}"

    def client(self, args, env=None, timeout=60, cwd=None):
        return subprocess.run([DULVO] + list(args), capture_output=True,
                              text=True, timeout=timeout, cwd=cwd,
                              env=client_env(env),
                              stdin=subprocess.DEVNULL)

    def log_text(self):
        return self.log.read_text() if self.log.exists() else ""

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        elif not self.proc and self.pid and alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)


@pytest.fixture
def listener(tmp_path):
    d = Listener(tmp_path)
    yield d
    d.cleanup()


def module_setup(listener, tmp_path, extra=""):
    mod = tmp_path / "mod"
    mod.mkdir()
    listener.configure(module_conf(mod, extra))
    return mod


# ---- listing and transfers -------------------------------------------------

@pytest.mark.parametrize("form", ["double-colon", "url"])
def test_listing_push_and_pull_over_tcp(listener, tmp_path, form):
    src = make_src(tmp_path)
    mod = module_setup(listener, tmp_path)
    listener.start()

    def remote(path):
        if form == "url":
            return [listener.url(path)]
        return [f"--port={listener.port}", f"127.0.0.1::{path}"]

    r = listener.client(remote(""))
    assert r.returncode == 0, r.stderr
    assert "mod            \ta module" in r.stdout
    r = listener.client(["-a", f"{src}/"] + remote("mod/sub/"))
    assert r.returncode == 0, r.stderr
    assert tree(mod / "sub") == tree(src)
    back = tmp_path / "back"
    r = listener.client(["-a"] + remote("mod/sub/") + [f"{back}/"])
    assert r.returncode == 0, r.stderr
    assert tree(back) == tree(src)
    log = listener.log_text()
    assert f"starting, listening on port {listener.port}" in log
    assert "module-list request from" in log
    assert "dulvo to mod/sub/ from" in log and "dulvo on mod/sub/ from" in log
    assert listener.stop() == 0


def test_module_charset_over_tcp(listener, tmp_path):
    # The TCP client opens its own conversion; the listening daemon's
    # module converts to and from its set.
    from test_iconv import (LATIN1_LINKS, LATIN1_TREE, expected, listing,
                            make_tree, utf8)
    mod = module_setup(listener, tmp_path, "charset = ISO-8859-1\n")
    make_tree(mod / "l1", LATIN1_TREE, LATIN1_LINKS)
    listener.start()
    env = {"LC_ALL": "C.UTF-8", "DULVO_ICONV": ""}
    r = listener.client(["-a", "--iconv=UTF-8", listener.url("mod/l1/"),
                         f"{tmp_path}/u8/"], env=env)
    assert r.returncode == 0, r.stderr
    assert listing(tmp_path / "u8") == expected(LATIN1_TREE, LATIN1_LINKS,
                                                utf8)
    r = listener.client(["-a", "--iconv=UTF-8", f"{tmp_path}/u8/",
                         listener.url("mod/back/")], env=env)
    assert r.returncode == 0, r.stderr
    assert listing(mod / "back") == listing(mod / "l1")
    assert listener.stop() == 0


def test_each_connection_reads_the_configuration_anew(listener, tmp_path):
    mod = module_setup(listener, tmp_path)
    listener.start()
    r = listener.client([listener.url("")])
    assert "a module" in r.stdout and "later" not in r.stdout, r.stderr
    listener.configure(module_conf(mod) + f"[later]\npath = {mod}\n"
                       "comment = added later\n")
    r = listener.client([listener.url("")])
    assert r.returncode == 0, r.stderr
    assert "later          \tadded later" in r.stdout
    assert alive(listener.pid)


def test_user_from_the_host_spec_authenticates(listener, tmp_path):
    src = make_src(tmp_path)
    secrets = tmp_path / "secrets"
    secrets.write_text("joe:sesame\n")
    os.chmod(secrets, 0o600)
    pwfile = tmp_path / "pw"
    pwfile.write_text("sesame\n")
    os.chmod(pwfile, 0o600)
    mod = module_setup(listener, tmp_path, "auth users = joe\n"
                       f"secrets file = {secrets}\n")
    listener.start()
    url = f"dulvo://joe@127.0.0.1:{listener.port}/mod/"
    r = listener.client(["-r", f"{src}/", url],
                        env={"USER": "ann", "DULVO_PASSWORD": "sesame"})
    assert r.returncode == 0, r.stderr
    r = listener.client([f"--password-file={pwfile}",
                         f"--port={listener.port}", "-r", f"{src}/",
                         "joe@127.0.0.1::mod/again/"],
                        env={"USER": "ann"})
    assert r.returncode == 0, r.stderr
    assert tree(mod / "again") == tree(src)
    assert "dulvo to mod/ from joe@" in listener.log_text()


def test_remote_path_must_name_a_module(listener, tmp_path):
    module_setup(listener, tmp_path)
    listener.start()
    r = listener.client([listener.url("/etc/"), f"{tmp_path}/out/"])
    assert r.returncode == 5
    assert ("ERROR: The remote path must start with a module name not a /"
            in r.stderr)


def test_address_families_and_bind_addresses(listener, tmp_path):
    if not has_ipv6_loopback():
        pytest.skip("no IPv6 loopback on this machine")
    src = make_src(tmp_path)
    mod = module_setup(listener, tmp_path)
    listener.start("--address=::1", host="::1")
    port = f"--port={listener.port}"
    cases = [
        # (client words, exit code, text in stderr)
        (["-6", port, "[::1]::mod/6/"], 0, ""),
        (["-4", port, "localhost::mod/4/"], 10,
         "failed to connect to localhost (127.0.0.1)"),
        ([port, "127.0.0.1::mod/4/"], 10, "Connection refused"),
        # The client's own --address must suit the family it connects with.
        (["--address=127.0.0.1", port, "[::1]::mod/b/"], 10,
         "dulvo: getaddrinfo 127.0.0.1:"),
        (["--address=::1", port, "[::1]::mod/b/"], 0, ""),
    ]
    for words, code, text in cases:
        r = listener.client(["-r", f"{src}/"] + words)
        assert r.returncode == code, (words, r.stderr)
        assert text in r.stderr, (words, r.stderr)
    assert tree(mod / "6") == tree(src) and tree(mod / "b") == tree(src)
    assert not (mod / "4").exists()
    assert "(::1)" in listener.log_text()


def test_ipv4_listener_leaves_ipv6_alone(listener, tmp_path):
    if not has_ipv6_loopback():
        pytest.skip("no IPv6 loopback on this machine")
    module_setup(listener, tmp_path)
    listener.start("-4")
    r = listener.client([f"--port={listener.port}", "127.0.0.1::"])
    assert r.returncode == 0 and "a module" in r.stdout, r.stderr
    r = listener.client([f"--port={listener.port}", "[::1]::"])
    assert r.returncode == 10
    assert "failed to connect to ::1 (::1)" in r.stderr


def test_sockopts_apply_and_unknown_names_are_reported(listener, tmp_path):
    src = make_src(tmp_path)
    mod = module_setup(listener, tmp_path)
    listener.start("--sockopts=SO_RCVBUF=131072,NOSUCH_OPT")
    r = listener.client(["-r", "--sockopts=SO_SNDBUF=65536 TCP_NODELAY,BOGUS",
                         f"{src}/", listener.url("mod/")])
    assert r.returncode == 0, r.stderr
    assert "Unknown socket option BOGUS" in r.stderr
    assert tree(mod) == tree(src)
    assert "Unknown socket option NOSUCH_OPT" in listener.log_text()


# ---- connection failures ---------------------------------------------------

def test_refused_connection_exits_10(tmp_path):
    port = free_port()
    r = subprocess.run([DULVO, f"dulvo://127.0.0.1:{port}/mod/",
                        str(tmp_path / "out")], capture_output=True,
                       text=True, timeout=60, env=client_env(),
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 10, r.stderr
    assert ("failed to connect to 127.0.0.1 (127.0.0.1): Connection refused"
            in r.stderr)


def test_connect_timeout_exits_35(tmp_path):
    # A listener that never accepts, with its queue full: the kernel then
    # drops further connection requests, and a connect waits.
    with socket.socket() as full:
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        port = full.getsockname()[1]
        fillers = []
        try:
            for _ in range(4):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                fillers.append(s)
            time.sleep(0.2)
            probe = socket.socket()
            probe.settimeout(0.5)
            try:
                probe.connect(("127.0.0.1", port))
                pytest.skip("the kernel accepts past a full queue here")
            except socket.timeout:
                pass
            finally:
                probe.close()
            start = time.monotonic()
            r = subprocess.run([DULVO, "--contimeout=1",
                                f"dulvo://127.0.0.1:{port}/mod/",
                                str(tmp_path / "out")], capture_output=True,
                               text=True, timeout=60, env=client_env(),
                               stdin=subprocess.DEVNULL)
            took = time.monotonic() - start
        finally:
            for s in fillers:
                s.close()
    assert r.returncode == 35, r.stderr
    assert "timeout waiting for daemon connection" in r.stderr
    assert took < 30


# ---- connect program -------------------------------------------------------

def test_connect_prog_substitutes_the_host(listener, tmp_path):
    src = make_src(tmp_path)
    mod = module_setup(listener, tmp_path)
    listener.start()
    record = tmp_path / "relay.rec"
    prog = (f"{sys.executable} {RELAY} %H {listener.port} {record} "
            f"100%% 5%x")
    r = listener.client(["-r", f"{src}/", "127.0.0.1::mod/"],
                        env={"DULVO_CONNECT_PROG": prog})
    assert r.returncode == 0, r.stderr
    assert tree(mod) == tree(src)
    assert record.read_text().split("\n")[:3] == ["127.0.0.1", "100%", "5%x"]


@pytest.mark.parametrize("host", ["x;touch pwned", "$(touch pwned)",
                                  "a`touch pwned`", "a|touch pwned"])
def test_connect_prog_refuses_shell_syntax_in_the_host(tmp_path, host):
    prog = f"{sys.executable} {RELAY} %H 1"
    r = subprocess.run([DULVO, f"{host}::mod/", str(tmp_path / "out")],
                       capture_output=True, text=True, timeout=60,
                       cwd=tmp_path, stdin=subprocess.DEVNULL,
                       env=client_env({"DULVO_CONNECT_PROG": prog}))
    assert r.returncode == 10, r.stderr
    assert "refusing to pass host" in r.stderr
    assert not (tmp_path / "pwned").exists()


# ---- HTTP proxy ------------------------------------------------------------

@pytest.fixture
def proxy(tmp_path):
    """Starts the test proxy with the given options; returns its port."""
    procs = []

    def start(*opts):
        port_file = tmp_path / f"proxy{len(procs)}.port"
        procs.append(subprocess.Popen(
            [sys.executable, str(PROXY), str(port_file),
             "--log", str(tmp_path / "proxy.log"), *opts],
            stdin=subprocess.DEVNULL))
        wait_for(port_file.exists, "the proxy's port")
        return int(port_file.read_text())
    yield start
    for p in procs:
        p.kill()
        p.wait(timeout=30)


def test_transfers_through_an_http_proxy(listener, tmp_path, proxy):
    src = make_src(tmp_path)
    mod = module_setup(listener, tmp_path)
    listener.start()
    open_port = proxy()
    auth_port = proxy("--auth", "joe:se:same")
    deny_port = proxy("--deny")
    cases = [
        # (DULVO_PROXY, exit code, text in stderr)
        (f"127.0.0.1:{open_port}", 0, ""),
        (f"joe:se:same@127.0.0.1:{auth_port}", 0, ""),
        (f"127.0.0.1:{auth_port}", 10,
         "bad response from proxy -- HTTP/1.0 407 Proxy Authentication "
         "Required"),
        (f"joe:wrong@127.0.0.1:{auth_port}", 10, "bad response from proxy"),
        (f"127.0.0.1:{deny_port}", 10,
         "bad response from proxy -- HTTP/1.1 403 Forbidden"),
        ("127.0.0.1", 10, "invalid DULVO_PROXY setting: should be HOST:PORT"),
        (f"joe@127.0.0.1:{open_port}", 10,
         "invalid DULVO_PROXY setting: should be USER:PASS@HOST:PORT"),
    ]
    for spec, code, text in cases:
        (mod / "a").unlink(missing_ok=True)
        r = listener.client(["-r", f"{src}/", listener.url("mod/")],
                            env={"DULVO_PROXY": spec})
        assert r.returncode == code, (spec, r.stderr)
        assert text in r.stderr, (spec, r.stderr)
        assert (mod / "a").exists() == (code == 0), spec
    requests = (tmp_path / "proxy.log").read_text().splitlines()
    assert f"CONNECT 127.0.0.1:{listener.port} HTTP/1.0" in requests


# ---- the listener's life ---------------------------------------------------

@pytest.mark.parametrize("sig, code", [(signal.SIGTERM, 0),
                                       (signal.SIGINT, 20),
                                       (signal.SIGHUP, 20)],
                         ids=["term", "int", "hup"])
def test_pid_file_lives_as_long_as_the_listener(listener, tmp_path, sig,
                                                code):
    module_setup(listener, tmp_path)
    listener.start()
    assert listener.pidfile.read_text() == f"{listener.pid}\n"
    assert (os.stat(listener.pidfile).st_mode & 0o777) == 0o644
    # A session's own exit leaves the listener's pid file alone.
    assert listener.client([listener.url("")]).returncode == 0
    assert listener.pidfile.exists()
    assert listener.stop(sig) == code
    assert not listener.pidfile.exists()


def test_existing_pid_file_stops_the_start(listener, tmp_path):
    module_setup(listener, tmp_path)
    listener.pidfile.write_text("12345\n")
    listener.port = free_port()
    r = subprocess.run(listener.argv("--no-detach"), capture_output=True,
                       text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == 11
    assert f"failed to create pid file {listener.pidfile}" in r.stderr
    assert listener.pidfile.read_text() == "12345\n"


def test_port_in_use_exits_10(listener, tmp_path):
    module_setup(listener, tmp_path)
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        listener.port = busy.getsockname()[1]
        r = subprocess.run(listener.argv("--no-detach", "--address=127.0.0.1"),
                           capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
    assert r.returncode == 10
    assert (f"unable to bind any inbound sockets on port {listener.port}"
            in listener.log_text())
    assert not listener.pidfile.exists()


def test_detached_daemon_keeps_serving(listener, tmp_path):
    module_setup(listener, tmp_path)
    listener.port = free_port()
    r = subprocess.run(listener.argv(), capture_output=True, text=True,
                       timeout=30, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    listener.pid = int(wait_for(
        lambda: listener.pidfile.exists()
        and listener.pidfile.read_text().strip(), "the pid file"))
    listener.wait_accepting()
    r = listener.client([listener.url("")])
    assert r.returncode == 0 and "a module" in r.stdout, r.stderr
    # Detached: a session leader of its own, away from our terminal.
    assert os.getsid(listener.pid) == listener.pid
    listener.stop()
    wait_for(lambda: not listener.pidfile.exists(), "the pid file to go")


def test_log_file_reopens_between_connections(listener, tmp_path):
    module_setup(listener, tmp_path)
    listener.start()
    assert listener.client([listener.url("")]).returncode == 0
    rotated = tmp_path / "dulvod.log.1"
    os.rename(listener.log, rotated)
    assert listener.client([listener.url("")]).returncode == 0
    wait_for(lambda: "module-list request" in listener.log_text(),
             "lines in the new log")
    assert listener.stop() == 0
    assert "dulvod stopping on signal 15" in listener.log_text()
    assert "starting, listening on port" in rotated.read_text()


def test_log_files_from_the_configuration(listener, tmp_path):
    # Without --log-file, the listener and each connection log to the
    # global "log file", and a module's session to the module's own.
    src = make_src(tmp_path)
    mod = tmp_path / "mod"
    mod.mkdir()
    mod_log = tmp_path / "module.log"
    listener.configure(f"log file = {listener.log}\n"
                       + module_conf(mod, f"log file = {mod_log}\n"))
    listener.log_option = False
    listener.start()
    r = listener.client(["-r", f"{src}/", listener.url("mod/")])
    assert r.returncode == 0, r.stderr
    assert "dulvo to mod/ from" in mod_log.read_text()
    log = listener.log_text()
    assert "starting, listening on port" in log
    assert "connect from" in log and "dulvo to mod/" not in log


# ---- sessions --------------------------------------------------------------

def raw_tcp_session(listener, module=b"mod\n"):
    sock = socket.create_connection((listener.host, listener.port),
                                    timeout=30)
    sock.sendall(b"@DULVOD: 31.0\n" + module)
    return sock


def test_max_connections_over_tcp(listener, tmp_path):
    lock = tmp_path / "lock"
    module_setup(listener, tmp_path, "max connections = 2\n"
                 f"lock file = {lock}\n")
    listener.start()
    held = [raw_tcp_session(listener) for _ in range(2)]
    try:
        for s in held:
            assert b"@DULVOD: OK\n" in read_until(s, b"@DULVOD: OK\n")
        r = listener.client([listener.url("mod/"), f"{tmp_path}/out/"])
        assert r.returncode == 5
        assert ("@ERROR: max connections (2) reached -- try again later"
                in r.stderr)
    finally:
        held.pop().close()

    # The freed slot is taken by the next client once its session ended.
    def served():
        r = listener.client([listener.url("mod/"), f"{tmp_path}/out/"])
        return r.returncode == 0
    wait_for(served, "a freed connection slot", tries=50, pause=0.2)
    for s in held:
        s.close()


def slow_push(listener, tmp_path, size=4_000_000):
    """A push slowed by --bwlimit; returns the client process and the
    source file's bytes."""
    src = tmp_path / "big"
    src.mkdir()
    data = os.urandom(size)
    (src / "f").write_bytes(data)
    proc = subprocess.Popen(
        [DULVO, "-r", "--bwlimit=1000", f"{src}/", listener.url("mod/")],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, text=True, env=client_env())
    return proc, data


def descendants(pid):
    out = []
    for c in children_of(pid):
        out += [c] + descendants(c)
    return out


def transfer_under_way(mod):
    wait_for(lambda: any(p.name.startswith(".f.") for p in mod.iterdir()),
             "a temporary file")


def test_killed_session_leaves_the_listener_serving(listener, tmp_path):
    mod = module_setup(listener, tmp_path)
    listener.start()
    proc, data = slow_push(listener, tmp_path)
    try:
        transfer_under_way(mod)
        # The session's generator and receiver, all of it.
        for pid in descendants(listener.pid):
            os.kill(pid, signal.SIGKILL)
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)
    assert proc.returncode != 0
    # Old or new, never a part under the final name.
    assert not (mod / "f").exists() or (mod / "f").read_bytes() == data
    wait_for(lambda: not children_of(listener.pid), "the session to go")
    r = listener.client([listener.url("")])
    assert r.returncode == 0 and "a module" in r.stdout, r.stderr
    assert alive(listener.pid)


@pytest.mark.parametrize("sig, code", [(signal.SIGTERM, 0),
                                       (signal.SIGHUP, 20)],
                         ids=["term", "hup"])
def test_listener_stop_lets_running_sessions_finish(listener, tmp_path, sig,
                                                    code):
    mod = module_setup(listener, tmp_path)
    listener.start()
    proc, data = slow_push(listener, tmp_path, size=2_000_000)
    try:
        transfer_under_way(mod)
        assert listener.stop(sig) == code
        assert not listener.pidfile.exists()
        assert not accepts("127.0.0.1", listener.port)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)
    assert proc.returncode == 0, err
    assert (mod / "f").read_bytes() == data
