"""What dist/ holds: the three packages with their checksums, and what is in
each archive, down to the bytes of the texts and the kind of program."""

import hashlib
import re
import tarfile
import tempfile
import unittest
import zipfile
from pathlib import Path

from packages import (DIST, REPO, debian_package, linux_archive, run, unpacked_linux_archive,
                      version, windows_archive)


class Checksums(unittest.TestCase):
    def test_sha256sums_names_every_package_with_its_hash_and_dist_holds_nothing_else(self):
        packages = [debian_package(), linux_archive(), windows_archive()]
        listed = {}
        for line in (DIST / "SHA256SUMS").read_text().splitlines():
            digest, name = line.split("  ", 1)
            listed[name] = digest
        self.assertEqual(sorted(listed), sorted(p.name for p in packages))
        for package in packages:
            self.assertEqual(hashlib.sha256(package.read_bytes()).hexdigest(), listed[package.name],
                             package.name)
        self.assertEqual(sorted(p.name for p in DIST.iterdir()),
                         sorted([p.name for p in packages] + ["SHA256SUMS"]))


class LinuxArchive(unittest.TestCase):
    def test_holds_the_program_the_manual_the_readme_and_the_licence_owned_by_root(self):
        top = f"zarvelin-{version()}-linux-x86_64"
        with tarfile.open(linux_archive()) as archive:
            members = {m.name: m for m in archive.getmembers()}
            self.assertEqual({name: oct(m.mode) for name, m in members.items()}, {
                top: "0o755",
                f"{top}/zarvelin": "0o755",
                f"{top}/zarvelin.1": "0o644",
                f"{top}/README.md": "0o644",
                f"{top}/LICENSE": "0o644",
            })
            self.assertTrue(members[top].isdir())
            self.assertEqual({(m.uid, m.gid) for m in members.values()}, {(0, 0)})
            for name, source in [("zarvelin.1", "docs/zarvelin.1"), ("README.md", "README.md"),
                                 ("LICENSE", "LICENSE")]:
                self.assertEqual(archive.extractfile(f"{top}/{name}").read(),
                                 (REPO / source).read_bytes(), name)

    def test_program_is_for_x86_64_and_needs_nothing_but_glibc_2_35(self):
        program = unpacked_linux_archive() / "zarvelin"
        header = run("readelf", "-h", program)
        self.assertRegex(header, r"Class:\s+ELF64")
        self.assertRegex(header, r"Machine:\s+Advanced Micro Devices X86-64")
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", run("readelf", "-d", program))
        self.assertLessEqual(set(needed), {"libc.so.6", "ld-linux-x86-64.so.2"})
        glibc = {tuple(map(int, v.split("."))) for v in re.findall(r"GLIBC_([0-9.]+)",
                                                                    run("objdump", "-T", program))}
        self.assertLessEqual(max(glibc), (2, 35), "the README promises glibc 2.35 is enough")


class WindowsArchive(unittest.TestCase):
    def test_holds_the_program_and_the_texts_with_cr_lf_line_ends(self):
        with zipfile.ZipFile(windows_archive()) as archive:
            self.assertEqual(sorted(archive.namelist()), ["LICENSE.txt", "README.txt", "zarvelin.exe"])
            for name, source in [("README.txt", "docs/README-windows.txt"), ("LICENSE.txt", "LICENSE")]:
                self.assertEqual(archive.read(name), (REPO / source).read_bytes().replace(b"\n", b"\r\n"),
                                 name)

    def test_program_is_an_x86_64_console_program_importing_only_system_dlls(self):
        with zipfile.ZipFile(windows_archive()) as archive, tempfile.TemporaryDirectory() as folder:
            program = Path(archive.extract("zarvelin.exe", folder))
            headers = run("x86_64-w64-mingw32-objdump", "-p", program)
        self.assertIn("file format pei-x86-64", headers)
        self.assertRegex(headers, r"Subsystem\s+0+3\s+\(Windows CUI\)")
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", headers)}
        self.assertEqual(dlls, {"kernel32.dll", "msvcrt.dll"})


if __name__ == "__main__":
    unittest.main()
