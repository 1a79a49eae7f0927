"""The Linux programs on this machine: the installed Debian package with its
manual, and the program of the Linux archive, each sweeping a tree in a real
terminal (tmux). tests/package/run installs the package first."""

import gzip
import os
import subprocess
import unittest

import sweep_tree
from packages import REPO, package_version, run, unpacked_linux_archive, version

INSTALLED = "/usr/bin/zarvelin"
MANUAL = "/usr/share/man/man1/zarvelin.1.gz"
README = "/usr/share/doc/zarvelin/README.md.gz"


def programs():
    return [("installed package", INSTALLED), ("Linux archive", str(unpacked_linux_archive() / "zarvelin"))]


class DebianPackage(unittest.TestCase):
    def test_installs_the_program_its_manual_the_users_readme_and_the_copyright(self):
        self.assertEqual(run("dpkg-query", "-W", "-f=${Version}", "zarvelin"), package_version())
        files = run("dpkg", "-L", "zarvelin").splitlines()
        for path in [INSTALLED, MANUAL, README, "/usr/share/doc/zarvelin/copyright",
                     "/usr/share/doc/zarvelin/changelog.Debian.gz"]:
            self.assertIn(path, files)
        with gzip.open(README) as readme:
            self.assertEqual(readme.read(), (REPO / "README.md").read_bytes())
        self.assertEqual(run("man", "-w", "zarvelin").strip(), MANUAL)
        page = run("man", "-P", "cat", "zarvelin", env={**os.environ, "LC_ALL": "C", "MANWIDTH": "80"})
        self.assertIn("zarvelin - find and delete every THUMBS.DB file in a directory tree", page)


class Programs(unittest.TestCase):
    def test_each_sweeps_a_tree_in_a_terminal(self):
        for what, program in programs():
            with self.subTest(what):
                sweep_tree.sweep_in_terminal(self, program, version())

    def test_each_is_hardened(self):
        # Every buffer the program hands the C library is sized at run time,
        # so no call can be fortified (the release checks -D_FORTIFY_SOURCE
        # reached every compile); Debian 12 adds no control-flow protection.
        for what, program in programs():
            with self.subTest(what):
                result = subprocess.run(["hardening-check", "--nofortify", "--nocfprotection", program],
                                        capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
