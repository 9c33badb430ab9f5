#!/usr/bin/env python3
"""Speed of the whole program against yardsticks timed in the same run.

    bench/speed.py [--dulvo PATH] [--runs N] [--dir DIR] [--only ROW,...]

Every row times dulvo and its yardstick alternately, --runs rounds each
(5 by default), and prints the median of each and the median of the
per-round ratios; the ratio is what counts on a shared machine.  The data
sets are made here from trees every Debian machine has:

  small     initial copy -a of a copy of /usr/include
            against  tar -cf - . | tar -xf -                 goal <= 1.0x
  resync    no-change re-run of the same tree
            against  tar -cf /dev/null . (a stat-only walk)  (not slower)
  large     initial copy -a of the biggest files of /usr/lib, about 1.5 GB
            against  md5sum of the same bytes (one core)     goal >= 0.95x
                     of md5sum's throughput
  delta     1 GiB of random data with 350 scattered 64-byte edits, through
            a remote-shell stand-in that runs the server here
            against  md5sum old new                          goal <= 1.25x
  rolling   the rolling search where nothing matches (checksum_bench)
            against  md5sum, timed by checksum_bench itself  goal >= 1.5x
  noop      a no-op run on a one-file tree
            against  its own CPU time (user + system, all processes)
                                                             goal <= 2.0x
  ssh       whole-file copy of a 1 GiB file over ssh to a private sshd on
            127.0.0.1 (needs root and sshd)
            against  ssh host cat file > /dev/null, same cipher
                                                             goal >= 0.9x

Without --dulvo the release binary of build-rel is built and used."""
import argparse
import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROWS = ("small", "resync", "large", "delta", "rolling", "noop", "ssh")
CIPHER = "aes128-gcm@openssh.com"


def build():
    out = os.path.join(ROOT, "build-rel")
    subprocess.run(["cmake", "-S", ROOT, "-B", out, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DDULVO_BENCH=ON",
                    "-DDULVO_TESTS=OFF"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "-j6", "--target", "dulvo",
                    "checksum_bench"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(out, "dulvo")


def timed(cmd, shell=False, cwd=None, stdout=subprocess.DEVNULL):
    """Runs cmd to its end; returns (wall seconds, CPU seconds of it and
    all its descendants)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    r = subprocess.run(cmd, shell=shell, cwd=cwd, stdout=stdout,
                       stderr=subprocess.PIPE)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0:
        sys.exit(f"{cmd!r} failed ({r.returncode}): "
                 f"{r.stderr.decode(errors='replace')}")
    cpu = (after.ru_utime - before.ru_utime
           + after.ru_stime - before.ru_stime)
    return wall, cpu


def clear(path):
    shutil.rmtree(path, ignore_errors=True)


def report(name, what, mine, yard, ratios, goal, better_low):
    med = statistics.median(ratios)
    if goal is None:
        verdict = ""
    elif better_low:
        verdict = f"goal <= {goal:.2f}x " + ("met" if med <= goal
                                               else "MISSED")
    else:
        verdict = f"goal >= {goal:.2f}x " + ("met" if med >= goal
                                               else "MISSED")
    print(f"{name:<8} {what:<34} dulvo {mine:7.3f}  yardstick {yard:7.3f}"
          f"  ratio {med:5.2f}x  [{' '.join(f'{r:.2f}' for r in ratios)}]"
          f"  {verdict}", flush=True)


def row_small(a, work):
    src = os.path.join(work, "include")
    if not os.path.isdir(src):
        subprocess.run(["cp", "-a", "/usr/include", src], check=True)
    dst, tdst = os.path.join(work, "inc-dulvo"), os.path.join(work, "inc-tar")
    mine, yard, ratios = [], [], []
    for _ in range(a.runs):
        clear(dst), clear(tdst)
        os.mkdir(tdst)
        subprocess.run(["sync"])
        t_tar, _ = timed(f"tar -cf - . | tar -xf - -C {tdst}", shell=True,
                         cwd=src)
        t_me, _ = timed([a.dulvo, "-a", src + "/", dst + "/"])
        mine.append(t_me), yard.append(t_tar), ratios.append(t_me / t_tar)
    n = sum(len(f) for _, _, f in os.walk(src))
    report("small", f"copy -a, {n} files", statistics.median(mine),
           statistics.median(yard), ratios, 1.0, True)
    mine, yard, ratios = [], [], []
    for _ in range(a.runs):
        t_tar, _ = timed(["tar", "-cf", "/dev/null", "."], cwd=src)
        t_me, _ = timed([a.dulvo, "-a", src + "/", dst + "/"])
        mine.append(t_me), yard.append(t_tar), ratios.append(t_me / t_tar)
    report("resync", "no-change re-run, same tree", statistics.median(mine),
           statistics.median(yard), ratios, None, True)
    clear(dst), clear(tdst)


def big_libs(limit):
    found = []
    for d, _, files in os.walk("/usr/lib"):
        for f in files:
            p = os.path.join(d, f)
            try:
                st = os.lstat(p)
            except OSError:
                continue
            if os.path.isfile(p) and not os.path.islink(p) \
                    and st.st_size > 1 << 20:
                found.append((st.st_size, p))
    found.sort(reverse=True)
    out, total = [], 0
    for size, p in found:
        if total >= limit:
            break
        out.append(p)
        total += size
    return out, total


def row_large(a, work):
    src = os.path.join(work, "libs")
    if not os.path.isdir(src):
        os.mkdir(src)
        paths, _ = big_libs(1_500_000_000)
        for i, p in enumerate(paths):
            shutil.copyfile(p, os.path.join(src, f"{i:03d}-"
                                            + os.path.basename(p)))
    names = sorted(os.listdir(src))
    total = sum(os.path.getsize(os.path.join(src, n)) for n in names)
    dst = os.path.join(work, "libs-dulvo")
    mine, yard, ratios = [], [], []
    for _ in range(a.runs):
        clear(dst)
        subprocess.run(["sync"])
        subprocess.run(["cat"] + names, cwd=src, stdout=subprocess.DEVNULL)
        t_md5, _ = timed(["md5sum"] + names, cwd=src)
        t_me, _ = timed([a.dulvo, "-a", src + "/", dst + "/"])
        # A throughput ratio: above 1 is faster than md5sum.
        mine.append(t_me), yard.append(t_md5), ratios.append(t_md5 / t_me)
    report("large", f"copy -a, {len(names)} files, {total / 1e9:.2f} GB",
           statistics.median(mine), statistics.median(yard), ratios, 0.95,
           False)
    clear(dst)


def write_random(path, size, seed):
    rng = random.Random(seed)
    with open(path, "wb") as f:
        for _ in range(size >> 24):
            f.write(rng.randbytes(1 << 24))


def standin(work):
    rsh = os.path.join(work, "standin-rsh")
    with open(rsh, "w") as f:
        f.write("#!/bin/sh\nshift\nexec \"$@\"\n")
    os.chmod(rsh, 0o755)
    return rsh


def row_delta(a, work):
    d = os.path.join(work, "delta")
    os.makedirs(os.path.join(d, "src"), exist_ok=True)
    os.makedirs(os.path.join(d, "dst"), exist_ok=True)
    pristine = os.path.join(d, "old.orig")
    old, new = os.path.join(d, "dst", "big"), os.path.join(d, "src", "big")
    size = 1 << 30
    write_random(pristine, size, 7)
    shutil.copyfile(pristine, new)
    rng = random.Random(8)
    with open(new, "r+b") as f:
        for off in sorted(rng.randrange(0, size - 64) for _ in range(350)):
            f.seek(off)
            f.write(rng.randbytes(64))
    rsh = standin(work)
    mine, yard, ratios = [], [], []
    for _ in range(a.runs):
        shutil.copyfile(pristine, old)
        os.utime(old, (946684800, 946684800))
        subprocess.run(["sync"])
        subprocess.run(["cat", old, new], stdout=subprocess.DEVNULL)
        t_md5, _ = timed(["md5sum", old, new])
        t_me, _ = timed([a.dulvo, "-a", "--no-whole-file", "-e", rsh,
                         f"--dulvo-path={a.dulvo}", os.path.join(d, "src/"),
                         f"localhost:{d}/dst/"])
        if subprocess.run(["cmp", old, new]).returncode != 0:
            sys.exit("delta: the destination differs from the source")
        mine.append(t_me), yard.append(t_md5), ratios.append(t_me / t_md5)
    report("delta", "1 GiB, 350 edits, remote shell", statistics.median(mine),
           statistics.median(yard), ratios, 1.25, True)
    clear(d)


def row_rolling(a, work):
    bench = os.path.join(os.path.dirname(a.dulvo), "checksum_bench")
    if not os.path.exists(bench):
        print("rolling  not measured: no checksum_bench beside the binary")
        return
    env = dict(os.environ, DULVO_BENCH_MB="512", TMPDIR=work)
    mine, yard, ratios = [], [], []
    for _ in range(min(a.runs, 3)):
        # The previous row's writes go out first, not during the timing.
        subprocess.run(["sync"])
        out = subprocess.run([bench, "--benchmark_filter=^$"], env=env,
                             capture_output=True, text=True).stdout
        m = re.search(r"rolling search, no match\s+([\d.]+) s\s+md5sum\s+"
                      r"([\d.]+) s\s+speed ratio ([\d.]+)", out)
        if not m:
            print("rolling  not measured: " + out[-200:])
            return
        mine.append(float(m[1])), yard.append(float(m[2]))
        ratios.append(float(m[2]) / float(m[1]))
    report("rolling", "no match, 512 MiB in memory map", statistics.median(
        mine), statistics.median(yard), ratios, 1.5, False)


def row_noop(a, work):
    d = os.path.join(work, "noop")
    os.makedirs(os.path.join(d, "src"), exist_ok=True)
    with open(os.path.join(d, "src", "f"), "wb") as f:
        f.write(b"x" * 1000)
    timed([a.dulvo, "-a", d + "/src/", d + "/dst/"])
    walls, cpus, ratios = [], [], []
    for _ in range(max(a.runs, 9)):
        wall, cpu = timed([a.dulvo, "-a", d + "/src/", d + "/dst/"])
        walls.append(wall), cpus.append(cpu), ratios.append(wall / cpu)
    report("noop", "one-file tree, wall against CPU", statistics.median(
        walls), statistics.median(cpus), ratios, 2.0, True)
    clear(d)


def row_ssh(a, work):
    sys.path.insert(0, os.path.join(ROOT, "tests"))
    try:
        import pathlib
        import sshd_fixture
    except ImportError as e:
        print(f"ssh      not measured: {e}")
        return
    reason = sshd_fixture.sshd_unavailable_reason()
    if reason:
        print(f"ssh      not measured: {reason}")
        return
    base = os.path.join(work, "sshd")
    os.makedirs(base, exist_ok=True)
    server = sshd_fixture.Sshd(pathlib.Path(base))
    try:
        server.start()
        d = os.path.join(work, "ssh")
        os.makedirs(os.path.join(d, "src"), exist_ok=True)
        big = os.path.join(d, "src", "big")
        write_random(big, 1 << 30, 9)
        rsh = f"{server.rsh} -c {CIPHER}"
        mine, yard, ratios = [], [], []
        for _ in range(a.runs):
            clear(os.path.join(d, "dst"))
            subprocess.run(["sync"])
            t_ssh, _ = timed(f"{rsh} 127.0.0.1 cat {big} > /dev/null",
                             shell=True)
            t_me, _ = timed([a.dulvo, "-a", "--whole-file", "-e", rsh,
                             f"--dulvo-path={a.dulvo}", d + "/src/",
                             f"127.0.0.1:{d}/dst/"])
            mine.append(t_me), yard.append(t_ssh)
            ratios.append(t_ssh / t_me)
        report("ssh", f"1 GiB whole file, {CIPHER}", statistics.median(
            mine), statistics.median(yard), ratios, 0.9, False)
    except (RuntimeError, subprocess.CalledProcessError) as e:
        print(f"ssh      not measured: {e}")
    finally:
        server.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dulvo")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dir")
    ap.add_argument("--only", default=",".join(ROWS))
    a = ap.parse_args()
    a.dulvo = os.path.abspath(a.dulvo) if a.dulvo else build()
    want = a.only.split(",")
    work = tempfile.mkdtemp(prefix="dulvo-speed-", dir=a.dir)
    try:
        if "small" in want or "resync" in want:
            row_small(a, work)
        for name in ROWS[2:]:
            if name in want:
                globals()["row_" + name](a, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
