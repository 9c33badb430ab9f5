"""Wildcards in protected arguments (-s): no remote shell expands them, so
the server does, against its own tree."""
import os

from conftest import DULVO, run

# The server's option parsing leaks a few bytes under the sanitizers when
# it parses the protected arguments a second time; that is not what these
# tests are about.
ENV = {"ASAN_OPTIONS": "detect_leaks=0"}


def make(root, files):
    for name, data in files.items():
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(data)


def listing(root):
    out = {}
    for dirpath, _, names in os.walk(root):
        for n in names:
            p = os.path.join(dirpath, n)
            out[os.path.relpath(p, root)] = open(p).read()
    return out


def test_pull_expands_wildcards_on_the_server(tmp_path, local_rsh):
    src, dst = tmp_path / "src", tmp_path / "dst"
    make(src, {"a.txt": "a", "with space.txt": "s", "c.log": "c",
               "dir1/x.txt": "x", "dir2/y.txt": "y", "dir2/z.log": "z",
               "other/w.txt": "w"})
    dst.mkdir()
    remote = ["-e", local_rsh, f"--dulvo-path={DULVO}", "-s", "-a"]
    # The stand-in shell passes its words through unexpanded, so only
    # the server can have turned these into names.
    r = run(remote + [f"127.0.0.1:{src}/*.txt", f"127.0.0.1:{src}/d*/*.txt",
                      f"127.0.0.1:{src}/dir?/", f"{dst}/"], env=ENV)
    assert r.returncode == 0, r.stderr
    assert listing(dst) == {"a.txt": "a", "with space.txt": "s",
                            "x.txt": "x", "y.txt": "y", "z.log": "z"}

    # A pattern matching nothing stays as sent and is reported missing;
    # the rest still arrives.
    other = tmp_path / "other"
    other.mkdir()
    r = run(remote + [f"127.0.0.1:{src}/none*", f"127.0.0.1:{src}/c.*",
                      f"{other}/"], env=ENV)
    assert r.returncode == 23, r.stderr
    assert f'"{src}/none*" failed: No such file or directory' in r.stderr
    assert listing(other) == {"c.log": "c"}
