"""The Debian package: built from a fresh release build with CPack, it
depends on the libraries the program links, installs with dpkg -i, gives a
working dulvo and its manual page, and is purged leaving nothing behind.

It installs into this machine, so it runs only as root, one at a time,
and never when a dulvo package or /usr/bin/dulvo is already there; it
removes the package even when a check fails."""
import fcntl
import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import ROOT

LOCK = "/run/lock/dulvo-package-test.lock"
# What each library the program may link is packaged as.
LIB_PACKAGES = {"libpopt.so": "libpopt0", "libz.so": "zlib1g",
                "libacl.so": "libacl1"}


def sh(*args, cwd=None, timeout=600):
    r = subprocess.run(list(args), cwd=cwd, capture_output=True, text=True,
                       timeout=timeout, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, f"{args}: {r.stdout}{r.stderr}"
    return r.stdout


def installed():
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "dulvo"],
                       capture_output=True, text=True)
    return r.returncode == 0 and "not-installed" not in r.stdout


@pytest.fixture
def machine_lock():
    """Only one package test on this machine at a time (bounded wait)."""
    with open(LOCK, "w") as f:
        deadline = time.monotonic() + 900
        while True:
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    pytest.fail("another package test held the lock")
                time.sleep(1)
        yield


def dpkg(*args):
    """dpkg, waiting (bounded) while another package tool holds its lock."""
    for _ in range(120):
        r = subprocess.run(["dpkg"] + list(args), capture_output=True,
                           text=True, timeout=300, stdin=subprocess.DEVNULL)
        if r.returncode == 0 or "lock" not in r.stderr:
            return r
        time.sleep(2)
    return r


def build_package(tmp_path):
    build = tmp_path / "build"
    sh("cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
       "-DCMAKE_BUILD_TYPE=Release", "-DDULVO_TESTS=OFF")
    sh("cmake", "--build", str(build), "-j", str(min(8, os.cpu_count())),
       "--target", "dulvo")
    sh("cpack", "-G", "DEB", cwd=build)
    debs = list(build.glob("dulvo_*.deb"))
    assert len(debs) == 1, debs
    return build, debs[0]


def test_package_installs_works_and_purges_clean(tmp_path, machine_lock):
    if os.geteuid() != 0:
        pytest.skip("installs a package into this machine: needs root")
    for tool in ("dpkg", "cpack", "dpkg-shlibdeps", "man"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is not installed "
                        "(scripts/bootstrap installs it)")
    if installed() or os.path.lexists("/usr/bin/dulvo"):
        pytest.skip("a dulvo is already installed here; not replacing it")

    build, deb = build_package(tmp_path)
    needed = sh("objdump", "-p", str(build / "dulvo"))
    depends = sh("dpkg-deb", "-f", str(deb), "Depends")
    for lib, package in LIB_PACKAGES.items():
        if re.search(rf"NEEDED\s+{re.escape(lib)}", needed):
            assert package in depends, (lib, depends)
    assert "libpopt0" in depends and "zlib1g" in depends, depends
    paths = [ln.split(None, 5)[5].lstrip(".")
             for ln in sh("dpkg-deb", "-c", str(deb)).splitlines()]
    files = [p for p in paths if not p.endswith("/")]
    for want in ("/usr/bin/dulvo", "/usr/share/man/man1/dulvo.1",
                 "/usr/share/man/man5/dulvod.conf.5",
                 "/usr/share/bash-completion/completions/dulvo",
                 "/usr/share/doc/dulvo/examples/dulvod.conf",
                 "/usr/share/doc/dulvo/report.md",
                 "/usr/lib/systemd/system/dulvod.service",
                 "/usr/lib/systemd/system/dulvod.socket",
                 "/usr/lib/systemd/system/dulvod@.service"):
        assert want in files, files
    # The units name the program where the package puts it, not where a
    # plain build would have installed it.
    unpacked = tmp_path / "unpacked"
    sh("dpkg-deb", "-x", str(deb), str(unpacked))
    unit = (unpacked / "usr/lib/systemd/system/dulvod.service").read_text()
    assert "\nExecStart=/usr/bin/dulvo --daemon --no-detach\n" in unit, unit

    try:
        r = dpkg("-i", str(deb))
        assert r.returncode == 0, r.stdout + r.stderr
        out = sh("/usr/bin/dulvo", "--version")
        assert out.startswith("dulvo  version "), out
        assert sh("man", "-w", "dulvo").strip().startswith(
            "/usr/share/man/man1/dulvo.1"), "man -w dulvo"
        assert sh("man", "-w", "5", "dulvod.conf").strip().startswith(
            "/usr/share/man/man5/dulvod.conf.5")
    finally:
        r = dpkg("--purge", "dulvo")
    assert r.returncode == 0, r.stdout + r.stderr
    assert not installed()
    left = [p for p in files if os.path.lexists(p)]
    assert not left, left
    for d in ("/usr/share/doc/dulvo",):
        assert not os.path.lexists(d), d
