"""A private OpenSSH server on loopback for the remote-shell tests: its own
host key, configuration and authorized key, on a free high port; stopped by
the fixture that starts it."""
import os
import pathlib
import shutil
import socket
import subprocess
import time

import pytest

SSHD = shutil.which("sshd") or "/usr/sbin/sshd"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sshd:
    def __init__(self, base: pathlib.Path):
        self.base = base
        self.port = free_port()
        self.proc = None
        self.client_key = base / "id_ed25519"
        self.host_key = base / "host_ed25519"
        self.config = base / "sshd_config"
        self.auth_keys = base / "authorized_keys"
        self.log = base / "sshd.log"
        self.ssh_config = base / "ssh_config"

    def start(self):
        for key in (self.client_key, self.host_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "",
                            "-f", str(key)], check=True)
        shutil.copy(f"{self.client_key}.pub", self.auth_keys)
        os.chmod(self.auth_keys, 0o600)
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.config.write_text(
            f"Port {self.port}\n"
            "ListenAddress 127.0.0.1\n"
            f"HostKey {self.host_key}\n"
            f"AuthorizedKeysFile {self.auth_keys}\n"
            f"PidFile {self.base}/sshd.pid\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "PubkeyAuthentication yes\n"
            "PermitRootLogin yes\n"
            "StrictModes no\n"
            "UsePAM no\n"
            "AcceptEnv DULVO_* ASAN_OPTIONS UBSAN_OPTIONS\n"
            "PermitUserEnvironment no\n"
            "LogLevel ERROR\n")
        self.ssh_config.write_text(
            "Host *\n"
            f"  Port {self.port}\n"
            f"  IdentityFile {self.client_key}\n"
            "  IdentitiesOnly yes\n"
            "  StrictHostKeyChecking no\n"
            "  UserKnownHostsFile /dev/null\n"
            "  BatchMode yes\n"
            "  LogLevel ERROR\n"
            "  SendEnv ASAN_OPTIONS UBSAN_OPTIONS\n")
        self.proc = subprocess.Popen(
            [SSHD, "-D", "-e", "-f", str(self.config)],
            stdout=subprocess.DEVNULL, stderr=open(self.log, "w"))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("sshd exited: " + self.log.read_text())
            try:
                with socket.create_connection(("127.0.0.1", self.port), 0.2):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("sshd did not start listening")

    @property
    def rsh(self):
        """The -e value that reaches this server."""
        return f"ssh -F {self.ssh_config}"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def sshd_unavailable_reason():
    if not os.path.exists(SSHD):
        return "sshd is not installed"
    if os.geteuid() != 0:
        return "sshd needs root to run here"
    return None


@pytest.fixture(scope="session")
def sshd(tmp_path_factory):
    reason = sshd_unavailable_reason()
    if reason:
        pytest.skip(reason)
    server = Sshd(tmp_path_factory.mktemp("sshd"))
    try:
        server.start()
    except (RuntimeError, subprocess.CalledProcessError) as e:
        server.stop()
        pytest.skip(f"sshd cannot run here: {e}")
    yield server
    server.stop()
