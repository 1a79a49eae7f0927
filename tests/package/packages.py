"""The release packages under test: the files scripts/release put in one
folder (ZARVELIN_DIST, by default the repository's dist/), and the Linux
archive unpacked once for every test that needs it."""

import atexit
import os
import shutil
import subprocess
import tarfile
import tempfile
from functools import cache
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
DIST = Path(os.environ.get("ZARVELIN_DIST", REPO / "dist"))


def run(*command, **options):
    """A command's standard output; fails the test when the command fails."""
    result = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, **options)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, command))} failed ({result.returncode}):\n"
                             f"{result.stdout}{result.stderr}")
    return result.stdout


@cache
def debian_package():
    found = sorted(DIST.glob("zarvelin_*_amd64.deb"))
    if len(found) != 1:
        raise AssertionError(f"{DIST} should hold one Debian package, not {[p.name for p in found]}")
    return found[0]


@cache
def package_version():
    """The Debian package's version: epoch, upstream version, revision."""
    return run("dpkg-deb", "-f", debian_package(), "Version").strip()


def upstream(package_version):
    """A Debian version's upstream part: no epoch, no revision."""
    return package_version.split(":", 1)[-1].rsplit("-", 1)[0]


@cache
def version():
    """The upstream version: the one the archives' names and the banner carry."""
    return upstream(package_version())


def linux_archive():
    return DIST / f"zarvelin-{version()}-linux-x86_64.tar.gz"


def windows_archive():
    return DIST / f"zarvelin-{version()}-windows-x86_64.zip"


@cache
def unpacked_linux_archive():
    """The folder the Linux archive unpacks to, in a temporary folder."""
    folder = tempfile.mkdtemp(prefix="zarvelin-package-")
    atexit.register(shutil.rmtree, folder, True)
    with tarfile.open(linux_archive()) as archive:
        archive.extractall(folder, filter="data")
    return Path(folder) / f"zarvelin-{version()}-linux-x86_64"
