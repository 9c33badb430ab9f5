#!/usr/bin/env python3
"""What fifty filter rules cost a whole run: a dry run over a tree of
100,000 files with the rules, against the same dry run without them.

    bench/filter_dry_run.py [--files N] [--runs N] [--dulvo PATH] [--dir DIR]

Builds (unless --dulvo is given) an optimised binary in build-bench-e2e,
writes the tree, copies it to the destination with a real run, then
times `-a -n SRC/ DST/` and `-a -n --delete SRC/ DST/` (where the
receiving side applies the rules too, while it looks for extraneous
files) with and without the rules, alternating, and prints the median
wall times and their ratio (target: at most 1.3).  The rules are chosen
to exclude few names, so that the run with rules checks about as many
names as the run without them instead of winning time by skipping."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Fifty rules of every shape: plain names, suffix wildcards, anchored
# paths, "**" paths, character classes, directory-only and include rules.
RULES = [
    "- *.o", "- *.tmp", "- *~", "- core", "- .git/", "- /build/", "+ */",
    "- **/cache/**", "- *.orig", "- /src/mod1/sub1/", "- src/mod2/*.png",
    "- [#]*", "- .*.swp", "- *.bak", "- /tmp", "- *.pyc",
    "- __pycache__/", "- node_modules/", "- *.class", "- target/",
    "- *.log", "- /dist/", "- *.a", "- *.so", "- *.dll", "- *.exe",
    "- Thumbs.db", "- .DS_Store", "- **/gen/*.c",
    "- mod9*/sub[0-3]/*.txt", "- *.rej", "- *.old", "- /src/mod50/",
    "- sub12/file1*", "- *.elc", "- *.obj", "- *.Z", "- *.ln", "- RCS/",
    "- CVS/", "- .svn/", "- .hg/", "- /README.tmp", "- **/*.swo",
    "- x/y/z", "- *.lock", "- *.pid", "- *.sock", "- *.err", "- *.out",
]
assert len(RULES) == 50

EXTS = [".c", ".h", ".txt", ".png", ".md", ".json", ".py", ".rs"]


def build():
    out = os.path.join(ROOT, "build-bench-e2e")
    subprocess.run(["cmake", "-S", ROOT, "-B", out, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "--target", "dulvo"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(out, "dulvo")


def write_tree(src, files):
    """files small files, 100 per directory, in src/modM/subS/ (97 and 13
    of each, as the unit benchmark's paths)."""
    for i in range(files):
        d = os.path.join(src, "src", f"mod{i // 100 % 97}",
                         f"sub{i // 100 % 13}", f"g{i // 100}")
        if i % 100 == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"file{i}{EXTS[i % len(EXTS)]}"),
                  "w") as f:
            f.write("x")


def dulvo(binary, args):
    start = time.perf_counter()
    r = subprocess.run([binary] + args, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    took = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit(f"dulvo {' '.join(args)} failed ({r.returncode}):\n"
                 f"{r.stderr}")
    return took, r.stdout


def count_listed(binary, src, extra):
    """Entries the sending side lists: the --list-only lines."""
    _, out = dulvo(binary, ["-r", "--list-only"] + extra + [src + "/"])
    return sum(1 for _ in out.splitlines())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dulvo")
    ap.add_argument("--dir", help="work directory (default: a temporary "
                    "one, removed afterwards)")
    a = ap.parse_args()
    binary = a.dulvo or build()
    work = a.dir or tempfile.mkdtemp(prefix="filter-bench-")
    src, dst = os.path.join(work, "src"), os.path.join(work, "dst")
    rule_args = [f"--filter={r}" for r in RULES]
    try:
        shutil.rmtree(src, ignore_errors=True)
        shutil.rmtree(dst, ignore_errors=True)
        write_tree(src, a.files)
        dulvo(binary, ["-a", src + "/", dst + "/"])
        plain_n = count_listed(binary, src, [])
        ruled_n = count_listed(binary, src, rule_args)
        print(f"tree: {a.files} files; listed without rules {plain_n}, "
              f"with the {len(RULES)} rules {ruled_n}")
        for label, base in (("dry run", ["-a", "-n"]),
                            ("dry run --delete", ["-a", "-n", "--delete"])):
            plain, ruled = [], []
            for _ in range(a.runs):
                plain.append(dulvo(binary, base + [src + "/",
                                                   dst + "/"])[0])
                ruled.append(dulvo(binary, base + rule_args
                                   + [src + "/", dst + "/"])[0])
            p, r = statistics.median(plain), statistics.median(ruled)
            print(f"{label}: without rules {p:.3f} s, with rules "
                  f"{r:.3f} s (medians of {a.runs}), ratio {r / p:.3f} "
                  f"(target <= 1.3)")
    finally:
        if not a.dir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
