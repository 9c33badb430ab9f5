#!/usr/bin/env python3
"""The daemon over loopback TCP against yardsticks measured in the same run.

    bench/daemon.py [--size MiB] [--runs N] [--connections N] [--dulvo PATH]
                    [--dir DIR] [--launcher listener|socket] [--ssh]

Builds (unless --dulvo is given) an optimised binary in build-bench-daemon,
writes one large file from the contents of /usr/lib, starts a daemon on a
free loopback port (its own listener, or with --launcher socket one daemon
per connection under systemd-socket-activate, as dulvod.socket runs it) and
measures, each --runs times:

- a whole-file copy of the large file from the daemon (pull) and to it
  (push), against a plain TCP copy of the same file (a Python sender
  reading the file into a socket, a Python receiver writing it out); and,
  for scale, md5sum over the file (each side of a copy digests it whole);
- --connections sequential module listings from the daemon, against the
  same listings from a daemon started over a remote shell (a stand-in
  shell that runs the command here; with --ssh also the private sshd of
  the tests).

Prints the median of each and the ratios."""
import argparse
import os
import pathlib
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHUNK = 1 << 20


def build():
    out = os.path.join(ROOT, "build-bench-daemon")
    subprocess.run(["cmake", "-S", ROOT, "-B", out, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DDULVO_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "--target", "dulvo"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(out, "dulvo")


def write_big_file(path, size):
    """size bytes made of the files below /usr/lib, in walk order, again
    from the start when they run out."""
    left = size
    with open(path, "wb") as out:
        while left:
            before = left
            for top, dirs, files in os.walk("/usr/lib"):
                dirs.sort()
                for name in sorted(files):
                    p = os.path.join(top, name)
                    if os.path.islink(p) or not os.path.isfile(p):
                        continue
                    try:
                        with open(p, "rb") as f:
                            data = f.read(left)
                    except OSError:
                        continue
                    out.write(data)
                    left -= len(data)
                    if not left:
                        return
            if left == before:
                raise RuntimeError("nothing readable below /usr/lib")


class Daemon:
    """A daemon on 127.0.0.1:port, started and stopped by its pid."""

    def __init__(self, dulvo, work, conf, launcher):
        self.dulvo = dulvo
        self.work = work
        self.conf = conf
        self.launcher = launcher
        self.proc = None
        self.port = None

    def start(self):
        for _ in range(5):
            with socket.create_server(("127.0.0.1", 0)) as s:
                self.port = s.getsockname()[1]
            log = os.path.join(self.work, "dulvod.log")
            if self.launcher == "listener":
                argv = [self.dulvo, "--daemon", "--no-detach",
                        f"--port={self.port}", "--address=127.0.0.1",
                        f"--config={self.conf}", f"--log-file={log}"]
            else:
                argv = ["systemd-socket-activate", "-l",
                        f"127.0.0.1:{self.port}", "-a", "--inetd",
                        self.dulvo, "--daemon", f"--config={self.conf}",
                        f"--log-file={log}"]
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and self.proc.poll() is None:
                try:
                    with socket.create_connection(("127.0.0.1", self.port),
                                                  0.2):
                        return
                except OSError:
                    time.sleep(0.05)
            self.stop()
        raise RuntimeError("the daemon did not start listening")

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def timed(argv, env=None):
    t0 = time.perf_counter()
    r = subprocess.run(argv, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True, env=env, timeout=3600)
    elapsed = time.perf_counter() - t0
    if r.returncode != 0:
        raise RuntimeError(f"{argv} failed ({r.returncode}): {r.stderr}")
    return elapsed


def tcp_copy(src, dst):
    """The yardstick: the file read into a loopback socket by one thread and
    written out by another, 1 MiB at a time.  Returns the seconds."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]

        def receive():
            conn, _ = listener.accept()
            with conn, open(dst, "wb") as f:
                while True:
                    data = conn.recv(CHUNK)
                    if not data:
                        break
                    f.write(data)
        t0 = time.perf_counter()
        receiver = threading.Thread(target=receive)
        receiver.start()
        with socket.create_connection(("127.0.0.1", port)) as s, \
                open(src, "rb") as f:
            while True:
                data = f.read(CHUNK)
                if not data:
                    break
                s.sendall(data)
        receiver.join(timeout=3600)
        return time.perf_counter() - t0


def same_file(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(CHUNK), fb.read(CHUNK)
            if x != y:
                return False
            if not x:
                return True


def report(label, times, yardstick=None):
    med = statistics.median(times)
    line = f"{label:<44} median {med:8.3f} s"
    if yardstick:
        line += f"   ratio {med / yardstick:6.2f}"
    print(line, flush=True)
    return med


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=1024, help="MiB")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--connections", type=int, default=100)
    ap.add_argument("--dulvo")
    ap.add_argument("--dir")
    ap.add_argument("--launcher", choices=("listener", "socket"),
                    default="listener")
    ap.add_argument("--ssh", action="store_true",
                    help="also list over the tests' private sshd")
    args = ap.parse_args()
    dulvo = os.path.abspath(args.dulvo) if args.dulvo else build()
    work = tempfile.mkdtemp(prefix="dulvo-bench-daemon-", dir=args.dir)
    daemon = sshd = None
    try:
        mod = os.path.join(work, "mod")
        os.makedirs(os.path.join(mod, "in"))
        big = os.path.join(mod, "big")
        write_big_file(big, args.size << 20)
        conf = os.path.join(work, "dulvod.conf")
        with open(conf, "w") as f:
            f.write(f"uid = 0\ngid = 0\nuse chroot = no\n[mod]\n"
                    f"path = {mod}\nread only = no\ncomment = bench\n")
        daemon = Daemon(dulvo, work, conf, args.launcher)
        daemon.start()
        env = dict(os.environ)
        for var in ("DULVO_RSH", "DULVO_PASSWORD", "DULVO_PROTECT_ARGS"):
            env.pop(var, None)
        pre = [dulvo]
        url = f"dulvo://127.0.0.1:{daemon.port}/"
        print(f"daemon: {args.launcher}, file "
              f"{args.size} MiB, {args.runs} runs, "
              f"{args.connections} listings per run", flush=True)

        out = os.path.join(work, "out")
        os.makedirs(out)
        copied = os.path.join(out, "big")
        pulls, pushes, yard, digests = [], [], [], []
        for _ in range(args.runs):
            for p in (copied, os.path.join(mod, "in", "big")):
                if os.path.exists(p):
                    os.unlink(p)
            yard.append(tcp_copy(big, copied))
            digests.append(timed(["md5sum", big]))
            os.unlink(copied)
            pulls.append(timed(pre + ["--whole-file", url + "mod/big",
                                      out + "/"], env))
            if not same_file(big, copied):
                raise RuntimeError("the pulled copy differs")
            pushes.append(timed(pre + ["--whole-file", big,
                                       url + "mod/in/"], env))
            if not same_file(big, os.path.join(mod, "in", "big")):
                raise RuntimeError("the pushed copy differs")
        y = report("plain TCP copy (yardstick)", yard)
        mib = args.size
        print(f"{'':<44} {mib / y:8.1f} MiB/s")
        report("md5sum of the file", digests, y)
        p = report("daemon pull, --whole-file", pulls, y)
        print(f"{'':<44} {mib / p:8.1f} MiB/s")
        q = report("daemon push, --whole-file", pushes, y)
        print(f"{'':<44} {mib / q:8.1f} MiB/s")

        rsh = os.path.join(work, "local-rsh")
        with open(rsh, "w") as f:
            # Like ssh: the words after the host become one command line
            # for a shell.
            f.write("#!/bin/sh\nshift\nexec sh -c \"$*\"\n")
        os.chmod(rsh, 0o755)
        over_rsh = [dulvo, "-e", rsh, f"--dulvo-path={dulvo} --config={conf}",
                    "127.0.0.1::"]
        shells = [("remote-shell stand-in", over_rsh)]
        if args.ssh:
            # The tests' helper; it needs pytest importable.
            sys.path.insert(0, os.path.join(ROOT, "tests"))
            from sshd_fixture import Sshd
            sshd = Sshd(pathlib.Path(work) / "sshd")
            os.makedirs(sshd.base)
            sshd.start()
            shells.append(("private sshd", [dulvo, "-e", sshd.rsh,
                                            f"--dulvo-path={dulvo} "
                                            f"--config={conf}",
                                            "127.0.0.1::"]))

        def listings(argv):
            t0 = time.perf_counter()
            for _ in range(args.connections):
                timed(argv, env)
            return time.perf_counter() - t0
        tcp_lists = [listings(pre + [url]) for _ in range(args.runs)]
        rsh_lists = {name: [listings(argv) for _ in range(args.runs)]
                     for name, argv in shells}
        n = args.connections
        base = report(f"{n} listings over {shells[0][0]}",
                      rsh_lists[shells[0][0]])
        for name, _argv in shells[1:]:
            report(f"{n} listings over {name}", rsh_lists[name], base)
        report(f"{n} listings from the daemon over TCP", tcp_lists, base)
    finally:
        if daemon:
            daemon.stop()
        if sshd:
            sshd.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
