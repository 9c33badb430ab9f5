#!/usr/bin/env python3
"""End-to-end delta transfer of a large file with scattered edits, through
a remote-shell stand-in that runs the server on this machine.

    bench/delta_e2e.py [--size MiB] [--edits N] [--dulvo PATH] [--dir DIR]

Builds (unless --dulvo is given) an optimised binary in build-bench-e2e,
writes an old file of random data and a new one that differs by N small
edits, then in each of --runs rounds restores the old file and times
md5sum over both files and one delta transfer (`-a --no-whole-file -e
STANDIN`) back to back; prints the wall-time ratio of each round, and the
literal bytes sent against the bytes that differ (rounded up to whole
blocks) plus the signature."""
import argparse
import math
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build():
    out = os.path.join(ROOT, "build-bench-e2e")
    subprocess.run(["cmake", "-S", ROOT, "-B", out, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "--target", "dulvo"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(out, "dulvo")


def write_files(work, size, edits, seed=7):
    """old: pseudo-random data; new: old with `edits` 64-byte edits at
    scattered offsets.  Returns the edit offsets."""
    rng = random.Random(seed)
    old_path = os.path.join(work, "dst", "big")
    new_path = os.path.join(work, "src", "big")
    chunk = 1 << 24
    with open(old_path, "wb") as f:
        for _ in range(size // chunk):
            f.write(rng.randbytes(chunk))
    shutil.copyfile(old_path, new_path)
    offsets = sorted(rng.randrange(0, size - 64) for _ in range(edits))
    with open(new_path, "r+b") as f:
        for off in offsets:
            f.seek(off)
            f.write(rng.randbytes(64))
    old_time = 946684800
    os.utime(old_path, (old_time, old_time))
    return offsets


def changed_blocks(offsets, blength):
    blocks = set()
    for off in offsets:
        for b in range(off // blength, (off + 63) // blength + 1):
            blocks.add(b)
    return len(blocks)


def stat_value(out, label):
    m = re.search(rf"^{label}: ([\d,]+)", out, re.M)
    return int(m.group(1).replace(",", "")) if m else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=1024, help="MiB")
    ap.add_argument("--edits", type=int, default=200)
    ap.add_argument("--dulvo")
    ap.add_argument("--dir")
    ap.add_argument("--runs", type=int, default=3,
                    help="timed rounds; each restores the old file first")
    args = ap.parse_args()
    dulvo = args.dulvo or build()
    size = args.size << 20

    work = tempfile.mkdtemp(prefix="dulvo-e2e-", dir=args.dir)
    try:
        os.makedirs(os.path.join(work, "src"))
        os.makedirs(os.path.join(work, "dst"))
        offsets = write_files(work, size, args.edits)
        rsh = os.path.join(work, "standin-rsh")
        with open(rsh, "w") as f:
            f.write("#!/bin/sh\nshift\nexec \"$@\"\n")
        os.chmod(rsh, 0o755)
        old = os.path.join(work, "dst", "big")
        new = os.path.join(work, "src", "big")

        pristine = os.path.join(work, "old.orig")
        shutil.copyfile(old, pristine)
        md5_times, xfer_times = [], []
        for _ in range(args.runs):
            shutil.copyfile(pristine, old)
            os.utime(old, (946684800, 946684800))
            # Write the set-up out first, then warm the page cache for
            # both files, so that neither timing pays for the set-up.
            subprocess.run(["sync"], check=True)
            subprocess.run(["cat", old, new], stdout=subprocess.DEVNULL,
                           check=True)
            t0 = time.monotonic()
            subprocess.run(["md5sum", old, new], stdout=subprocess.DEVNULL,
                           check=True)
            md5_times.append(time.monotonic() - t0)

            t0 = time.monotonic()
            r = subprocess.run([dulvo, "-a", "--no-whole-file", "--stats",
                                "-e", rsh, f"--dulvo-path={dulvo}",
                                os.path.join(work, "src") + "/",
                                f"localhost:{work}/dst/"],
                               capture_output=True, text=True)
            xfer_times.append(time.monotonic() - t0)
            if r.returncode != 0:
                sys.exit(f"transfer failed ({r.returncode}): {r.stderr}")
            if subprocess.run(["cmp", old, new]).returncode != 0:
                sys.exit("the destination differs from the source")
        ratios = [x / m for x, m in zip(xfer_times, md5_times)]
        t_md5 = statistics.median(md5_times)
        t_xfer = statistics.median(xfer_times)

        literal = stat_value(r.stdout, "Literal data")
        sent = stat_value(r.stdout, "Total bytes sent")
        received = stat_value(r.stdout, "Total bytes received")
        blength = min(1 << 17, int(math.isqrt(size)) & ~7)
        nblocks = math.ceil(size / blength)
        changed = changed_blocks(offsets, blength) * blength
        # What the receiving side sent is the signature (plus a few
        # bytes of requests and acknowledgements).
        signature = received
        print(f"file size               {size:>14,} bytes, {args.edits} "
              f"edits of 64 bytes")
        print(f"md5sum old + new        {t_md5:>10.2f} s (median of "
              f"{args.runs})")
        print(f"delta transfer          {t_xfer:>10.2f} s (median)")
        print("ratio per round         " + " ".join(f"{x:.2f}"
                                                    for x in ratios)
              + f"   median {statistics.median(ratios):.2f}, best "
              f"{min(ratios):.2f} (target <= 1.25)")
        print(f"literal data            {literal:>14,} bytes")
        print(f"changed blocks          {changed:>14,} bytes "
              f"(block length {blength})")
        print(f"literal / changed       {literal / changed:>14.3f}")
        print(f"signature (received)    {signature:>14,} bytes "
              f"({nblocks} blocks)")
        print(f"bytes sent / received   {sent:,} / {received:,}")
        print(f"literal vs target       {literal:,} <= "
              f"{int(1.2 * changed) + signature:,}: "
              f"{literal <= 1.2 * changed + signature}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
