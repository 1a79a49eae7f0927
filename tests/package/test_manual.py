"""scripts/release's check of the manual page: mandoc and groff must read it
without a warning, its date included."""

import re
import subprocess
import tempfile
import unittest
from pathlib import Path

from packages import REPO

PAGE = (REPO / "docs" / "zarvelin.1").read_text()


def check_manual(text):
    """The check's status on a page of that text."""
    with tempfile.TemporaryDirectory() as folder:
        page = Path(folder) / "zarvelin.1"
        page.write_text(text)
        return subprocess.run(["bash", "-c", '. "$1" && check_manual "$2"', "bash", REPO / "scripts" / "release", page],
                              capture_output=True, stdin=subprocess.DEVNULL).returncode


class CheckManual(unittest.TestCase):
    def test_the_page_passes_and_each_kind_of_fault_fails(self):
        for what, text, status in [
            ("the page as it is", PAGE, 0),
            ("a date mandoc cannot parse", re.sub(r"^(\.TH \S+ 1) \S+", r'\1 "December 2026"', PAGE), 1),
            ("an escape neither knows", PAGE.replace("None.", r"None \(zz.", 1), 1),
            ("a request only groff warns about", PAGE.replace(".SH OPTIONS", ".ne 2x\n.SH OPTIONS", 1), 1),
        ]:
            with self.subTest(what):
                if status:
                    self.assertNotEqual(text, PAGE, "the fault was not put in")
                self.assertEqual(check_manual(text), status)


if __name__ == "__main__":
    unittest.main()
