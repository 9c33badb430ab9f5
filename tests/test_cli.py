"""The command line: screens, option errors, and the server's argument
vector as a remote shell receives it."""
import re

import pytest

from conftest import run


def test_version_screen():
    r = run(["--version"])
    assert r.returncode == 0
    first = r.stdout.splitlines()[0]
    assert re.fullmatch(r"dulvo  version \S+  protocol version 31", first)
    assert "Capabilities:" in r.stdout
    assert "    64-bit files, 64-bit inums, 64-bit timestamps, " \
           "64-bit long ints," in r.stdout
    assert "no xattrs" in r.stdout and "no symtimes" in r.stdout


def test_help_screen_aligns_help_text_at_column_30():
    r = run(["--help"])
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    assert "Usage: dulvo [OPTION]... SRC [SRC]... DEST" in lines
    assert (" -a, --archive               archive mode; equals -rlptgoD "
            "(no -H,-A,-X)") in lines
    assert " -P                          same as --partial --progress" in lines
    start = lines.index("Options") + 1
    end = lines.index("", start)
    option_lines = lines[start:end]
    assert len(option_lines) > 100
    for line in option_lines:
        assert len(line) > 30 and line[28] == " " and line[29] != " ", line


def test_h_alone_is_help_and_hh_too():
    for args in (["-h"], ["-hh"]):
        r = run(args)
        assert r.returncode == 0
        assert "Usage: dulvo [OPTION]..." in r.stdout


def test_daemon_help_screen():
    r = run(["--daemon", "--help"])
    assert r.returncode == 0
    assert "Usage: dulvo --daemon [OPTION]..." in r.stdout
    assert "override global daemon config parameter" in r.stdout
    assert "daemon-specific dulvo options." in r.stdout


def test_no_arguments_prints_usage_and_fails():
    r = run([])
    assert r.returncode == 1
    assert "Usage: dulvo [OPTION]..." in r.stderr


@pytest.mark.parametrize("args,message", [
    (["--no-such-option", "a", "b"], "--no-such-option: unknown option"),
    (["--max-size=5x", "a", "b"], "--max-size value is invalid: 5x"),
    (["--bwlimit=100b", "a", "b"], "--bwlimit value is too small: 100b"),
    (["--compress-level=10", "a", "b"], "--compress-level value is invalid: 10"),
    (["--delete", "a", "b"],
     "--delete does not work without --recursive (-r) or --dirs (-d)."),
    (["-r", "--delete-before", "--delete-after", "a", "b"],
     "You may not combine multiple --delete-WHEN options."),
    (["--sparse", "--inplace", "a", "b"],
     "--sparse cannot be used with --inplace"),
    (["--append", "-W", "a", "b"], "--append cannot be used with --whole-file"),
    (["--compare-dest=x", "--link-dest=y", "a", "b"],
     "You may not mix --compare-dest, --copy-dest, and --link-dest."),
    (["--suffix=a/b", "-b", "a", "b"], "--suffix cannot contain slashes: a/b"),
    (["--block-size=200000", "a", "b"],
     "--block-size=200000 is too large (max: 131072)"),
    (["-M", "x", "a", "b"], "Remote option must start with a dash: x"),
    (["--usermap=a:b", "--usermap=c:d", "a", "b"],
     "You can only specify --usermap once."),
    (["--chown=u:g", "--usermap=a:b", "a", "b"],
     "--usermap conflicts with prior --chown."),
    (["--info=foo", "a", "b"], 'Unknown --info item: "foo"'),
    (["-X", "a", "b"], "extended attributes are not supported on this client"),
    (["--timeout=-1", "a", "b"], "--timeout value is invalid: -1"),
    (["--contimeout=-1", "dulvo://127.0.0.1/m", "b"],
     "--contimeout value is invalid: -1"),
])
def test_option_errors_exit_with_code_1(args, message):
    r = run(args)
    assert r.returncode == 1, r.stderr
    assert message in r.stderr


def test_old_compress_continues_without_compression(standin_shell):
    shell, words = standin_shell
    r = run(["-e", str(shell), "--old-compress", "host:src", "dst"])
    assert "This dulvo lacks old-style --compress due to its external " \
           "zlib.  Try -zz." in r.stderr
    assert "Continuing without compression." in r.stderr
    assert b"--new-compress" not in words()


@pytest.mark.parametrize("args,want", [
    # Receiving client with -a: the server sends.
    (["-a", "--debug=CMD2", "host:src/", "dst/"],
     ["host", "dulvo", "--server", "--sender", "-logDtpre.isfx", ".",
      "src/"]),
    # Pushing: the server receives; a dash-led path gets "./".
    (["-rv", "--delete", "-zz", "src", "host:-odd"],
     ["host", "dulvo", "--server", "-vre.isfx", "--delete", "--new-compress",
      ".", "./-odd"]),
    # A single -z asks the peer for what -zz asks for.
    (["-avz", "src/", "host:dst/"],
     ["host", "dulvo", "--server", "-vlogDtpre.isfx", "--new-compress", ".",
      "dst/"]),
    (["--no-inc-recursive", "-a", "host:src", "dst"],
     ["host", "dulvo", "--server", "--sender", "-logDtpre.sfx", ".", "src"]),
    (["-a", "--max-size=1.5kb", "src", "user@host:dst"],
     ["host", "-l", "user", "dulvo", "--server", "-logDtpre.isfx",
      "--max-size", "1500", ".", "dst"]),
    (["-n", "--protocol=29", "host:", "dst"],
     ["host", "dulvo", "--server", "--sender", "-n", ".", "."]),
    (["-a", "host:src", ":more", "dst"],
     ["host", "dulvo", "--server", "--sender", "-logDtpre.isfx", ".", "src",
      "more"]),
    (["-r", "src", "[::1]:dst"],
     ["::1", "dulvo", "--server", "-re.isfx", ".", "dst"]),
])
def test_remote_shell_receives_the_server_vector(standin_shell, args, want):
    shell, words = standin_shell
    r = run(["-e", str(shell)] + args)
    assert r.returncode != 0  # the stand-in never answers
    got = [w.decode() for w in words()]
    assert got[0] == str(shell)
    assert got[1:] == want


def test_remote_shell_words_are_split_with_quotes(standin_shell, tmp_path):
    shell, words = standin_shell
    r = run(["-e", f"{shell} -p 'a b' \"x\"\"y\" -l me", "src", "u@host:dst"])
    assert r.returncode != 0
    got = [w.decode() for w in words()]
    # The shell's own -l wins only for a daemon over a shell, so -l u is
    # still added here.
    assert got[1:6] == ["-p", "a b", 'x"y', "-l", "me"]
    assert got[6:9] == ["host", "-l", "u"]


def test_unclosed_quote_in_shell_command(standin_shell):
    shell, _ = standin_shell
    r = run(["-e", f"{shell} 'oops", "src", "host:dst"])
    assert r.returncode == 1
    assert "Missing trailing-' in remote-shell command." in r.stderr


@pytest.mark.parametrize("args,message", [
    (["host:a", "host:b"], "The source and destination cannot both be remote."),
    (["a", "host:b", "c"], "Unexpected remote arg: host:b"),
    (["host:a", "b", "c"], "Unexpected local arg: b"),
    (["host:a", "other:b", "c"], "All source args must come from the same "
     "machine."),
    (["host:a", "host::b", "c"],
     "All source args must use the same hostspec format."),
    (["--files-from=h2:list", "host:a", "c"],
     "--files-from hostname is not the same as the transfer hostname"),
    (["--files-from=h2:list", "a", "c"],
     "--files-from cannot be remote when the transfer is local"),
    (["--password-file=/dev/null", "a", "host:c"],
     "The --password-file option may only be used when accessing an dulvo "
     "daemon."),
    (["--contimeout=5", "a", "host:c"],
     "The --contimeout option may only be used when connecting to an dulvo "
     "daemon."),
    (["--contimeout=5", "-e", "ssh", "a", "host::m/c"],
     "The --contimeout option may only be used when connecting to an dulvo "
     "daemon."),
])
def test_argument_classification_errors(args, message):
    r = run(args)
    assert r.returncode == 1, r.stderr
    assert message in r.stderr
