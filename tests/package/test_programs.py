"""The Linux programs on this machine: the installed Debian package with its
manual, and the program of the Linux archive, each sweeping a tree in a real
terminal (tmux). tests/package/run installs the package first."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import sweep_tree
from packages import REPO, package_version, run, unpacked_linux_archive, version

sys.path.insert(0, str(REPO / "tests" / "e2e"))
from terminal import Ended, Terminal  # noqa: E402

INSTALLED = "/usr/bin/zarvelin"
MANUAL = "/usr/share/man/man1/zarvelin.1.gz"


def programs():
    return [("installed package", INSTALLED), ("Linux archive", str(unpacked_linux_archive() / "zarvelin"))]


class DebianPackage(unittest.TestCase):
    def test_installs_the_program_its_manual_and_the_copyright(self):
        self.assertEqual(run("dpkg-query", "-W", "-f=${Version}", "zarvelin"), package_version())
        files = run("dpkg", "-L", "zarvelin").splitlines()
        for path in [INSTALLED, MANUAL, "/usr/share/doc/zarvelin/copyright",
                     "/usr/share/doc/zarvelin/changelog.Debian.gz"]:
            self.assertIn(path, files)
        self.assertEqual(run("man", "-w", "zarvelin").strip(), MANUAL)
        page = run("man", "-P", "cat", "zarvelin", env={**os.environ, "LC_ALL": "C", "MANWIDTH": "80"})
        self.assertIn("zarvelin - find and delete every THUMBS.DB file in a directory tree", page)


class Programs(unittest.TestCase):
    def test_each_sweeps_a_tree_in_a_terminal(self):
        for what, program in programs():
            with self.subTest(what):
                self.sweep(program)

    def test_each_is_hardened(self):
        # Every buffer the program hands the C library is sized at run time,
        # so no call can be fortified (the release checks -D_FORTIFY_SOURCE
        # reached every compile); Debian 12 adds no control-flow protection.
        for what, program in programs():
            with self.subTest(what):
                result = subprocess.run(["hardening-check", "--nofortify", "--nocfprotection", program],
                                        capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def sweep(self, program):
        root = tempfile.mkdtemp(prefix="zarvelin-package-")
        self.addCleanup(shutil.rmtree, root)
        sweep_tree.make(root)
        with Terminal([program, root]) as term:
            rows = term.wait_for(sweep_tree.PROMPT)
            self.assertEqual(rows[0], sweep_tree.banner(version()))
            term.send_keys("Enter")
            rows = term.wait_for(sweep_tree.FINAL)
            self.assertEqual(sweep_tree.summary(rows), sweep_tree.SUMMARY)
            term.send_text("x")
            self.assertEqual(term.wait_exit(), Ended(0, None))
        self.assertEqual(sweep_tree.left(root), list(sweep_tree.KEPT))


if __name__ == "__main__":
    unittest.main()
