"""The --report=FILE run report: every line is JSON, one object per
itemized change, deletion and message, and a final object whose statistics
are those --stats prints in the same run."""
import json
import os
import re
import subprocess

import pytest

from conftest import DULVO, run

BAD_NAME = b"bad\xffname\nline"  # not UTF-8, with a newline
IS_ROOT = os.geteuid() == 0
# Root reads a file of mode 000 unless it gives up the override.
NO_OVERRIDE = ["setpriv", "--inh-caps=-dac_override,-dac_read_search",
               "--bounding-set=-dac_override,-dac_read_search", "--"]


def read_report(path):
    """Every line parsed; the file must end with a newline."""
    data = path.read_bytes()
    assert data.endswith(b"\n")
    # json.loads would take lone surrogates; a strict decode first.
    lines = data.decode("utf-8", errors="strict").split("\n")[:-1]
    return [json.loads(ln) for ln in lines]


def by_type(objs, kind):
    return [o for o in objs if o["type"] == kind]


def stats_printed(stdout):
    """The --stats summary as the report names its fields."""
    out = {}
    kinds = {"reg": None, "dir": "dirs", "link": "symlinks",
             "dev": "devices", "special": "specials"}

    def num(s):
        return int(s.replace(",", ""))
    for label, group in (("Number of files", "num"),
                         ("Number of created files", "created"),
                         ("Number of deleted files", "deleted")):
        m = re.search(rf"^{label}: ([\d,]+)(?: \((.*)\))?$", stdout, re.M)
        if not m:
            continue
        out[f"{group}_files"] = num(m[1])
        for k in kinds.values():
            if k:
                out[f"{group}_{k}"] = 0
        for part in (m[2] or "").split(", "):
            if part:
                word, value = part.split(": ")
                if kinds[word]:
                    out[f"{group}_{kinds[word]}"] = num(value)
    for label, key in (
            ("Number of regular files transferred", "xferred_files"),
            ("Total file size", "total_size"),
            ("Total transferred file size", "total_transferred_size"),
            ("Literal data", "literal_data"),
            ("Matched data", "matched_data"),
            ("File list size", "flist_size"),
            ("Total bytes sent", "total_written"),
            ("Total bytes received", "total_read")):
        m = re.search(rf"^{label}: ([\d,]+)", stdout, re.M)
        out[key] = num(m[1])
    for label, key in (("File list generation time", "flist_buildtime"),
                       ("File list transfer time", "flist_xfertime")):
        m = re.search(rf"^{label}: ([\d.,]+) seconds", stdout, re.M)
        if m:
            out[key] = round(float(m[1].replace(",", "")) * 1000)
    m = re.search(r"bytes  ([\d.,]+) bytes/sec$", stdout, re.M)
    out["bytes_per_sec"] = float(m[1].replace(",", ""))
    m = re.search(r"speedup is ([\d.,]+)", stdout, re.M)
    out["speedup"] = float(m[1].replace(",", ""))
    return out


def assert_stats_match(report_stats, stdout):
    printed = stats_printed(stdout)
    assert printed, stdout
    for key, value in printed.items():
        assert report_stats[key] == value, (key, stdout)


def itemized(stdout):
    """name -> itemize string from "%i %n" lines (simple names only)."""
    found = {}
    for ln in stdout.splitlines():
        m = re.match(r"^([<>ch.*][fdLDS][^ ]{9}|\*deleting  ) (.*)$", ln)
        if m and "\\#" not in m[2]:
            found[m[2].rstrip("/")] = m[1]
    return found


def make_trees(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    (src / "sub").mkdir(parents=True)
    (src / "same").write_text("unchanged\n")
    (src / "changed").write_text("new content " * 500)
    (src / "sub" / "new").write_text("fresh\n")
    os.symlink("same", src / "link")
    with open(os.path.join(os.fsencode(src), BAD_NAME), "wb") as f:
        f.write(b"odd\n")
    (dst / "gone-dir").mkdir(parents=True)
    (dst / "gone-dir" / "x").write_text("x")
    (dst / "gone").write_text("old\n")
    (dst / "changed").write_text("old content " * 500)
    os.utime(dst / "changed", (1_000_000_000, 1_000_000_000))
    return src, dst


def test_local_copy_reports_changes_deletions_and_an_unreadable_file(
        tmp_path):
    src, dst = make_trees(tmp_path)
    (src / "secret").write_text("hidden\n")
    os.chmod(src / "secret", 0)
    # The destination's copy of "same" matches.
    (dst / "same").write_text("unchanged\n")
    os.utime(dst / "same", (os.stat(src / "same").st_mtime,) * 2)
    report = tmp_path / "report.jsonl"
    args = ["-a", "--out-format=%i %n", "--delete", "--stats",
            f"--report={report}",
            f"{src}/", f"{dst}/"]
    r = subprocess.run((NO_OVERRIDE if IS_ROOT else []) + [DULVO] + args,
                       capture_output=True, text=True, timeout=60,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 23, r.stderr
    objs = read_report(report)
    assert objs[-1]["type"] == "end"
    assert [o for o in objs if o["type"] == "end"] == [objs[-1]]

    items = {o["name"]: o for o in by_type(objs, "item")}
    assert "same" not in items  # unchanged: -i leaves it out too
    assert set(items) >= {"changed", "sub", "sub/new", "link",
                          "bad\\#377name\nline"}
    assert "secret" not in items
    shown = itemized(r.stdout)
    assert len(shown) >= 6, r.stdout
    for name, flags in shown.items():
        if flags != "*deleting  ":
            assert items[name]["itemize"] == flags, name
    assert items["sub/new"]["kind"] == "file"
    assert items["sub/new"]["size"] == 6
    assert items["sub"]["kind"] == "dir"
    assert items["link"]["kind"] == "symlink"
    assert items["link"]["link"] == "same"
    changed = items["changed"]
    assert changed["size"] == 6000
    assert changed["sent"] > 0 and changed["received"] > 0
    assert items["sub"]["sent"] == items["sub"]["received"] == 0

    deletions = {o["name"]: o["kind"] for o in by_type(objs, "deletion")}
    assert deletions == {"gone": "file", "gone-dir": "dir",
                         "gone-dir/x": "file"}

    errors = by_type(objs, "error")
    assert {"type": "error", "code": 13,
            "message": f'dulvo: send_files failed to open "{src}/secret": '
            "Permission denied (13)",
            "file": f"{src}/secret"} in errors
    end = objs[-1]
    assert end["exit_code"] == 23
    assert end["exit_text"].startswith("some files/attrs were not")
    assert end["dry_run"] is False
    assert isinstance(end["elapsed"], float) and end["elapsed"] >= 0
    assert_stats_match(end["stats"], r.stdout)


@pytest.mark.parametrize("push", [True, False], ids=["push", "pull"])
def test_remote_shell_both_ways(tmp_path, transport, push):
    if transport.kind == "local" and not push:
        pytest.skip("a local transfer always pushes")
    src, dst = make_trees(tmp_path)
    report = tmp_path / "report.jsonl"
    r = run(transport.args(["-a", "--delete", "--stats",
                            f"--report={report}"], f"{src}/", dst, push))
    assert r.returncode == 0, r.stderr
    objs = read_report(report)
    names = {o["name"] for o in by_type(objs, "item")}
    assert names >= {"changed", "sub/new", "link", "bad\\#377name\nline"}
    assert {o["name"] for o in by_type(objs, "deletion")} == {
        "gone", "gone-dir", "gone-dir/x"}
    assert not by_type(objs, "error") and not by_type(objs, "warning")
    end = objs[-1]
    assert end["type"] == "end" and end["exit_code"] == 0
    assert end["stats"]["deleted_files"] == 3
    assert_stats_match(end["stats"], r.stdout)


def test_dry_run_reports_what_would_change(tmp_path):
    src, dst = make_trees(tmp_path)
    report = tmp_path / "report.jsonl"
    before = sorted(os.listdir(dst))
    r = run(["-a", "-n", "--delete", "--stats", f"--report={report}",
             f"{src}/", f"{dst}/"])
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(dst)) == before
    objs = read_report(report)
    items = {o["name"]: o for o in by_type(objs, "item")}
    assert items["sub/new"]["itemize"] == ">f+++++++++"
    assert {o["name"] for o in by_type(objs, "deletion")} == {
        "gone", "gone-dir", "gone-dir/x"}
    end = objs[-1]
    assert end["dry_run"] is True and end["exit_code"] == 0
    assert_stats_match(end["stats"], r.stdout)


def test_standard_output_and_what_the_server_is_told(tmp_path,
                                                     standin_shell):
    src, dst = make_trees(tmp_path)
    r = run(["-a", "-q", "--report=-", f"{src}/", f"{dst}/"])
    assert r.returncode == 0, r.stderr
    lines = [json.loads(ln) for ln in r.stdout.splitlines()]
    assert lines and lines[-1]["type"] == "end"

    # Nothing of the report reaches the remote side's command line.
    script, words = standin_shell
    run(["-e", str(script), "-a", f"--report={tmp_path / 'r'}", f"{src}/",
         "host:dst"])
    sent = words()
    assert sent and not [w for w in sent if b"report" in w], sent


def test_a_report_that_cannot_be_opened_stops_the_run(tmp_path):
    src, dst = make_trees(tmp_path)
    r = run(["-a", f"--report={tmp_path}/no/such/dir/r", f"{src}/",
             f"{dst}/"])
    assert r.returncode == 11
    assert f'failed to open report file "{tmp_path}/no/such/dir/r": ' \
        "No such file or directory (2)" in r.stderr
    assert not (dst / "sub").exists()
