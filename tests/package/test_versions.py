"""scripts/release's version check: the changelog's upstream version, the
manual page's and the banner of every program must be CMake's project
version."""

import subprocess
import tempfile
import unittest
from pathlib import Path

from packages import REPO

CHANGELOG = """\
zarvelin ({version}) unstable; urgency=medium

  * A release.

 -- The ZARVELIN developers <zarvelin@example.org>  Sat, 12 Dec 2026 12:00:00 +0000
"""


def check_versions(cmake, changelog, manual, banners):
    """Runs the check on a changelog and a manual page of those versions and
    programs holding those banners (None: a program without one); its status
    and message."""
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        (folder / "changelog").write_text(CHANGELOG.format(version=changelog))
        (folder / "zarvelin.1").write_text(f'.TH ZARVELIN 1 "December 2026" "zarvelin {manual}" "User Commands"\n'
                                           ".SH NAME\n")
        programs = []
        for number, banner in enumerate(banners):
            program = folder / f"program{number}"
            text = f" ZARVELIN v{banner}, by Vesk edition, (Norr-Kavesh compiled)" if banner else "no banner"
            program.write_bytes(b"\x7fELF\0\0" + text.encode() + b"\0\0")
            programs.append(str(program))
        result = subprocess.run(["bash", "-c", '. "$1" && shift && check_versions "$@"', "bash",
                                 REPO / "scripts" / "release",
                                 cmake, folder / "changelog", folder / "zarvelin.1", *programs],
                                capture_output=True, text=True, stdin=subprocess.DEVNULL)
        return result.returncode, result.stderr.replace(str(folder) + "/", "")


class CheckVersions(unittest.TestCase):
    def test_agreeing_versions_pass_and_each_difference_is_named(self):
        for cmake, changelog, manual, banners, status, message in [
            ("1.1", "1.1-1", "1.1", ["1.1", "1.1"], 0, ""),
            # An epoch and a Debian revision are no part of the upstream version.
            ("1.1", "2:1.1-3", "1.1", ["1.1"], 0, ""),
            ("1.1", "1.2-1", "1.1", ["1.1"], 1, "changelog says 1.2, CMake says 1.1\n"),
            ("1.2", "1.2-1", "1.1", ["1.2"], 1, "zarvelin.1 says 1.1, CMake says 1.2\n"),
            ("1.2", "1.2-1", "1.2", ["1.2", "1.1"], 1, "the banner of program1 says 1.1, CMake says 1.2\n"),
            ("1.1", "1.1-1", "1.1", ["1.10"], 1, "the banner of program0 says 1.10, CMake says 1.1\n"),
            ("1.1", "1.1-1", "1.1", [None], 1, "the banner of program0 says no version, CMake says 1.1\n"),
            ("1.2", "1.1-1", "1.1", ["1.1"], 1, "changelog says 1.1, CMake says 1.2\nzarvelin.1 says 1.1, "
                                                "CMake says 1.2\nthe banner of program0 says 1.1, CMake says 1.2\n"),
        ]:
            with self.subTest(cmake=cmake, changelog=changelog, manual=manual, banners=banners):
                self.assertEqual(check_versions(cmake, changelog, manual, banners), (status, message))


if __name__ == "__main__":
    unittest.main()
