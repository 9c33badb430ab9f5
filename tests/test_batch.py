"""Batch files: a transfer recorded with --write-batch (or only recorded
with --only-write-batch) and replayed with --read-batch onto other copies
of the old tree, directly, through its NAME.sh script or from standard
input; and the refusals of a batch that does not fit."""
import os
import shutil
import subprocess

import pytest

from conftest import DULVO, Transport, run, tree_state

SIZE = 600 * 1024


def tree_with_times(root):
    """tree_state plus the modification time of every item but links
    (whose times are not kept)."""
    state = tree_state(root)
    return {k: v + (() if v[0] == "link" else
                    (int(os.lstat(os.path.join(root, k)).st_mtime),))
            for k, v in state.items()}


@pytest.fixture
def trees(tmp_path):
    """src: the new tree; old: what every mirror holds before; copies of
    old are made with mirror()."""
    old = tmp_path / "old"
    (old / "sub").mkdir(parents=True)
    data = os.urandom(SIZE)
    (old / "big").write_bytes(data)
    (old / "same").write_bytes(b"unchanged\n")
    (old / "sub" / "gone").write_bytes(b"only in old\n")
    src = tmp_path / "src"
    shutil.copytree(old, src, symlinks=True)
    (src / "sub" / "gone").unlink()
    # Changed in the middle: a delta against the old copy.
    (src / "big").write_bytes(data[:SIZE // 2] + os.urandom(4096)
                              + data[SIZE // 2:])
    (src / "sub" / "new file").write_bytes(b"new\n" * 100)
    os.chmod(src / "sub" / "new file", 0o640)
    os.symlink("big", src / "link")
    os.utime(src / "same", (1_000_000_000, 1_000_000_000))
    os.utime(old / "same", (1_000_000_000, 1_000_000_000))

    def mirror(name):
        dst = tmp_path / name
        shutil.copytree(old, dst, symlinks=True)
        for p in ("same", "big"):
            st = os.stat(old / p)
            os.utime(dst / p, (st.st_atime, st.st_mtime))
        return dst
    return src, old, mirror, tmp_path


def updated(src, old, delete=False):
    """The state a mirror of old reaches: src's, plus what only old
    holds unless it was deleted."""
    want = tree_with_times(src)
    if not delete:
        want["sub/gone"] = tree_with_times(old)["sub/gone"]
    return want


def replay_matches(src, old, batch, mirror, extra=()):
    dst = mirror("replayed")
    r = run(["-a", *extra, f"--read-batch={batch}", f"{dst}/"])
    assert r.returncode == 0, r.stderr
    assert tree_with_times(dst) == updated(src, old)
    return r


@pytest.mark.parametrize("opts", [
    [],                        # incremental recursion
    ["--no-inc-recursive"],
    ["--protocol=29"],
    ["-z"],                    # the deflated stream is recorded
    ["--delete"],
], ids=["inc", "no-inc", "proto29", "compress", "delete"])
def test_local_write_then_replay(trees, opts):
    src, old, mirror, tmp = trees
    first = mirror("first")
    batch = tmp / "b"
    r = run(["-a", *opts, f"--write-batch={batch}", f"{src}/", f"{first}/"])
    assert r.returncode == 0, r.stderr
    wanted = updated(src, old, "--delete" in opts)
    assert tree_with_times(first) == wanted
    # A delta, not the whole file.
    assert os.path.getsize(batch) < SIZE // 4
    dst = mirror("replayed")
    r = run(["-a", *[o for o in opts if o == "--delete"],
             f"--read-batch={batch}", f"{dst}/"])
    assert r.returncode == 0, r.stderr
    assert tree_with_times(dst) == wanted


def test_only_write_batch_leaves_destination_untouched(trees):
    src, old, mirror, tmp = trees
    first = mirror("first")
    before = tree_with_times(first)
    r = run(["-av", f"--only-write-batch={tmp / 'b'}", f"{src}/",
             f"{first}/"])
    assert r.returncode == 0, r.stderr
    assert tree_with_times(first) == before
    assert r.stdout.rstrip().endswith(" (BATCH ONLY)")
    # The recorded run replays onto the untouched copy itself.
    replay_matches(src, old, tmp / "b", lambda name: first)


@pytest.fixture(params=["rsh", "ssh"])
def remote(request, local_rsh):
    """The stand-in shell, or the private sshd."""
    if request.param == "rsh":
        return Transport("rsh", local_rsh)
    return Transport("ssh", request.getfixturevalue("sshd").rsh)


@pytest.mark.parametrize("only", [False, True], ids=["write", "only-write"])
@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_remote_recording_replays_locally(trees, remote, push, only):
    transport = remote
    src, old, mirror, tmp = trees
    first = mirror("first")
    before = tree_with_times(first)
    batch = tmp / "b"
    opt = "--only-write-batch" if only else "--write-batch"
    r = run(transport.args(["-a", f"{opt}={batch}"], f"{src}/", f"{first}/",
                           push=push))
    assert r.returncode == 0, r.stderr
    if only:
        assert tree_with_times(first) == before
    replay_matches(src, old, batch, mirror)


def test_script_replays_with_rules_and_quoted_arguments(trees):
    src, old, mirror, tmp = trees
    (src / "skip me.o").write_bytes(b"x")
    (src / "it's").write_bytes(b"y")
    first = mirror("first dir")
    batch = tmp / "my batch"
    r = run(["-a", "--exclude=*.o", "--filter=- it's", "--exclude",
             "sub/gone", "--delete", f"--write-batch={batch}", f"{src}/",
             f"{first}/"], cwd=tmp)
    assert r.returncode == 0, r.stderr
    script = (tmp / "my batch.sh").read_text()
    assert "--filter=._-" in script and "'#E#'" in script
    assert "- it's\n" in script and "- *.o\n" in script
    assert os.stat(tmp / "my batch.sh").st_mode & 0o777 == 0o700
    # As written: into the recorded destination, with the old tree put
    # back; then into another one given as its argument.
    shutil.rmtree(first)
    mirror("first dir")
    other = mirror("other's dir")
    (other / "sub" / "extra").write_bytes(b"deleted by the replay\n")
    for args in ([], [f"{other}/"]):
        p = subprocess.run(["/bin/sh", "my batch.sh"] + args, cwd=tmp,
                           capture_output=True, text=True, timeout=60,
                           env=dict(os.environ,
                                    ASAN_OPTIONS="detect_leaks=0"))
        assert p.returncode == 0, p.stderr
        dst = other if args else first
        got = tree_with_times(dst)
        # The rules travelled: excluded names were neither sent nor
        # deleted, the rest was mirrored.
        assert "skip me.o" not in got and "it's" not in got
        assert got.get("sub/gone") == tree_with_times(old)["sub/gone"]
        assert "sub/extra" not in got
        assert got["big"] == tree_with_times(src)["big"]


def test_replay_from_standard_input(trees):
    src, old, mirror, tmp = trees
    r = run(["-a", f"--write-batch={tmp / 'b'}", f"{src}/",
             f"{mirror('first')}/"])
    assert r.returncode == 0, r.stderr
    dst = mirror("replayed")
    with open(tmp / "b", "rb") as f:
        p = subprocess.run([DULVO, "-a", "--read-batch=-", f"{dst}/"],
                           stdin=f, capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr
    assert tree_with_times(dst)["big"] == tree_with_times(src)["big"]


def test_recorded_options_override_and_checks(trees):
    src, old, mirror, tmp = trees
    plain, conv = tmp / "plain", tmp / "conv"
    for batch, extra in ((plain, []), (conv, ["--iconv=utf8"])):
        r = run(["-a", *extra, f"--write-batch={batch}", f"{src}/",
                 f"{mirror('w' + batch.name)}/"])
        assert r.returncode == 0, r.stderr

    r = replay_matches(src, old, plain, mirror,
                       ["--no-recursive", "--info=misc1"])
    assert ("Setting the --recurse (-r) option to match the batchfile.\n"
            in r.stdout)

    header = bytearray(plain.read_bytes())
    header[4:8] = (32).to_bytes(4, "little")
    newer = tmp / "newer"
    newer.write_bytes(header)
    cases = [
        (conv, [], 1,
         "Please specify the --iconv option to use this batch file."),
        (plain, ["--iconv=utf8"], 1,
         "Do not specify the --iconv option to use this batch file."),
        (newer, [], 2,
         "The protocol version in the batch file is too new (32 > 31)."),
        (tmp / "missing", [], 11, "Batch file "),
    ]
    for batch, extra, code, msg in cases:
        dst = mirror("refused")
        before = tree_with_times(dst)
        r = run(["-a", *extra, f"--read-batch={batch}", f"{dst}/"])
        assert (r.returncode, msg in r.stderr) == (code, True), r.stderr
        assert tree_with_times(dst) == before
        shutil.rmtree(dst)


def test_damaged_batch_leaves_old_files(trees):
    src, old, mirror, tmp = trees
    batch = tmp / "b"
    r = run(["-a", "--whole-file", f"--write-batch={batch}", f"{src}/",
             f"{mirror('first')}/"])
    assert r.returncode == 0, r.stderr
    data = batch.read_bytes()
    # The literal data of "big" fills most of the file: its middle is
    # inside it.
    assert len(data) > SIZE
    flipped = bytearray(data)
    flipped[len(data) // 2] ^= 0x40
    cases = [
        ("truncated", data[:len(data) // 2], 12,
         "connection unexpectedly closed"),
        ("flipped", bytes(flipped), 23,
         '(No batched update for resend of "big")'),
    ]
    for name, content, code, msg in cases:
        (tmp / name).write_bytes(content)
        dst = mirror(name + "-dst")
        r = run(["-av", f"--read-batch={tmp / name}", f"{dst}/"])
        assert r.returncode == code, r.stderr
        assert msg in r.stderr
        if name == "flipped":
            assert "WARNING: big failed verification -- update " \
                "discarded (may try again)." in r.stderr
        # The old file stays, and no temporary file is left behind.
        assert (dst / "big").read_bytes() == (old / "big").read_bytes()
        assert not [n for n in os.listdir(dst) if n.startswith(".big.")]
