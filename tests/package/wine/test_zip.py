"""The Windows archive's zarvelin.exe sweeps a folder under Wine, in a real
terminal. Run by tests/package/run through tests/wine/run, which makes the
Wine prefix and puts the unpacked zarvelin.exe at the root of drive C:."""

import shutil
import sys
import unittest
from pathlib import Path

from winterm import DRIVE_C, START_TIMEOUT, WineTerminal, windows_path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import sweep_tree  # noqa: E402
from packages import version  # noqa: E402


class WindowsArchive(unittest.TestCase):
    def test_zarvelin_exe_sweeps_a_folder(self):
        root = DRIVE_C / "package"
        root.mkdir()
        self.addCleanup(shutil.rmtree, root, True)
        sweep_tree.make(root)
        with WineTerminal("zarvelin.exe", [windows_path(root)]) as terminal:
            terminal.wait_for(sweep_tree.PROMPT, START_TIMEOUT)
            self.assertEqual(terminal.row(1), sweep_tree.banner(version()))
            terminal.send("Enter")
            terminal.wait_for(sweep_tree.FINAL)
            self.assertEqual(sweep_tree.summary(terminal.rows()), sweep_tree.SUMMARY)
            terminal.send("x")
            self.assertEqual(terminal.exit_status(), 0)
        self.assertEqual(sweep_tree.left(root), list(sweep_tree.KEPT))


if __name__ == "__main__":
    unittest.main()
