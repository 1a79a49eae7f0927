"""zarvelin.exe under Wine in a real terminal: the whole run from the banner
to the exit status, with the deletions checked on disk."""

import os
import re
import shutil
import subprocess
import time
import unittest

from winterm import DRIVE_C, DRIVE_D, START_TIMEOUT, WORK, WineTerminal, windows_path

BANNER = [
    " ZARVELIN v1.1, by Vesk edition, (Norr-Kavesh compiled)",
    " WARNING - Thumbs.db will DELETED on your HARD-drivers!",
    ' USE "c:" for one driver, else all drivers to clear',
    " Press Enter - to DELETE, else Esc - quit?",
]
PROMPT = BANNER[-1]
FINAL = " Have a nice DOS ! press any key..."
HEX8 = r"\$[0-9A-F]{8}"

# Wine keeps a file's hidden and system attributes in this extended
# attribute, as the hexadecimal number of the attribute bits.
DOS_ATTRIBUTES = "user.DOSATTRIB"
HIDDEN_SYSTEM = b"0x6"


def make_files(root, *names):
    for name in names:
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"thumbnails")


def existing(root, *names):
    return [name for name in names if os.path.lexists(root / name)]


RELAY_LINE = re.compile(r"^([0-9a-f]+):(Call|Ret) +KERNEL32\.(\w+)\(([^)]*)\)(?: retval=(\w+))?")


def program_calls(trace):
    """The calls a Wine relay trace shows the program's own thread making
    (the one that lists folders), in order, as [name, arguments, result]."""
    calls, last = [], {}
    for line in trace.splitlines():
        match = RELAY_LINE.match(line)
        if not match:
            continue
        thread, kind, name, args, result = match.groups()
        if kind == "Call":
            last[thread] = [thread, name, args.split(",") if args else [], None]
            calls.append(last[thread])
        elif thread in last and last[thread][1] == name:
            last[thread][3] = result
    program = next(thread for thread, name, _, _ in calls if name == "FindFirstFileExW")
    return [call[1:] for call in calls if call[0] == program]


class SweepTest(unittest.TestCase):
    """Each test gets its own folder C:\\t\\<name>, removed afterwards."""

    def make_root(self, name):
        root = DRIVE_C / "t" / name
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir(parents=True)
        self.addCleanup(shutil.rmtree, root, True)
        return root

    def start(self, *args, program="zarvelin.exe", cwd=None, stdout=None, height=25, stdin=None,
              code_page=None, trace=None):
        terminal = WineTerminal(program, args, cwd=cwd, stdout=stdout, height=height, stdin=stdin,
                                code_page=code_page, trace=trace)
        self.addCleanup(terminal.close)
        return terminal

    def start_at_prompt(self, *args, cwd=None):
        terminal = self.start(*args, cwd=cwd)
        terminal.wait_for(PROMPT, START_TIMEOUT)
        return terminal

    def sweep(self, root_argument, cwd=None):
        """Confirms with Enter and waits for the final line; returns the rows."""
        terminal = self.start_at_prompt(root_argument, cwd=cwd)
        terminal.send("Enter")
        terminal.wait_for(FINAL)
        return terminal, terminal.rows()

    def end_with_key(self, terminal, key="x"):
        terminal.send(key)
        self.assertEqual(terminal.exit_status(), 0)

    def assertStillWaiting(self, terminal):
        time.sleep(1.0)
        self.assertFalse(terminal.has_ended(), "the final wait ended without a key")


class Prompt(SweepTest):
    def test_banner_then_a_letter_cancels_and_the_final_wait_takes_a_key(self):
        root = self.make_root("cancel")
        make_files(root, "THUMBS.DB")
        terminal = self.start_at_prompt(windows_path(root))
        self.assertEqual(terminal.rows()[:4], BANNER)
        terminal.send("n")
        terminal.wait_for(FINAL)
        self.assertEqual(terminal.rows()[4:7], [" CANCELED !", FINAL, ""])
        self.assertStillWaiting(terminal)
        self.end_with_key(terminal)
        self.assertEqual(existing(root, "THUMBS.DB"), ["THUMBS.DB"])

    def test_an_extended_key_cancels_and_its_second_code_ends_the_final_wait(self):
        root = self.make_root("extended")
        make_files(root, "THUMBS.DB")
        # Up, F1, F12, left Alt with X, Shift+Tab, Ctrl+Left.
        for key in ["Up", "F1", "F12", "M-x", "BTab", "C-Left"]:
            with self.subTest(key=key):
                terminal = self.start_at_prompt(windows_path(root))
                terminal.send(key)
                self.assertEqual(terminal.exit_status(), 0)
                self.assertEqual(terminal.rows()[4:6], [" CANCELED !", FINAL])
                terminal.close()
        self.assertEqual(existing(root, "THUMBS.DB"), ["THUMBS.DB"])

    def test_ctrl_c_ends_the_program_at_once(self):
        root = self.make_root("ctrlc")
        make_files(root, "THUMBS.DB")
        terminal = self.start_at_prompt(windows_path(root))
        terminal.send("C-c")
        terminal.exit_status()
        self.assertNotIn("CANCELED", terminal.screen())
        self.assertEqual(existing(root, "THUMBS.DB"), ["THUMBS.DB"])


class Sweep(SweepTest):
    def test_enter_deletes_every_letter_case_and_hidden_system_files(self):
        root = self.make_root("ok")
        make_files(root, "THUMBS.DB", "a/thumbs.db", "a/b/Thumbs.Db", "a/b/c/THUMBS.DB.BAK",
                   "a/b/c/XTHUMBS.DB", "d/hidden/THUMBS.DB")
        (root / "e").mkdir()
        os.setxattr(root / "d/hidden/THUMBS.DB", DOS_ATTRIBUTES, HIDDEN_SYSTEM)
        terminal, rows = self.sweep(windows_path(root))
        # Wine lists "." and ".." first, then the names in alphabetical
        # order: the 11th pass is "e", so the periodic tally line is written
        # just before "e" is entered, and the shorter line written on entering
        # it leaves the periodic line's tail. The summary's four line ends
        # then scroll rows 21 and 22 up to rows 18 and 19.
        self.assertEqual(rows[17:24], [
            "Col Dir - 6 : Col Files - 11 : Deleted - 3",
            "Scanning--->C:\\t\\ok\\e",
            "",
            "",
            " Process Ok !",
            " Files Deleted : 4",
            FINAL,
        ])
        self.assertEqual(rows[24], "")
        self.assertEqual(existing(root, "THUMBS.DB", "a/thumbs.db", "a/b/Thumbs.Db",
                                  "d/hidden/THUMBS.DB"), [])
        self.assertEqual(existing(root, "a/b/c/THUMBS.DB.BAK", "a/b/c/XTHUMBS.DB"),
                         ["a/b/c/THUMBS.DB.BAK", "a/b/c/XTHUMBS.DB"])
        self.assertStillWaiting(terminal)
        # An extended key at the final wait is taken whole.
        self.end_with_key(terminal, "F1")

    def test_a_shorter_scanning_line_blanks_what_a_longer_one_left(self):
        # The first directory's scanning line is 122 characters: it fills
        # row 22 and wraps onto row 23. Entering the second blanks rows 23
        # to 25 and the rest of row 22 after its own line.
        root = self.make_root("wrap")
        (root / ("a" + "x" * 100)).mkdir()
        (root / "b").mkdir()
        terminal, rows = self.sweep(windows_path(root))
        self.assertEqual(rows[17:22], [
            "Col Dir - 2 : Col Files - 3",
            "Scanning--->C:\\t\\wrap\\b",
            "",
            "",
            " Process Ok !",
        ])
        self.end_with_key(terminal)

    def test_the_window_is_the_terminal_measured_at_start(self):
        # In 30 rows the progress rows stay 21 and 22, and the summary fits
        # without scrolling; in 20 rows there is no row 21 or 22, so the
        # tally and scanning lines follow the lines before them.
        root = self.make_root("rows")
        make_files(root, "a/THUMBS.DB")
        for height, expected in [
            (30, {20: "Col Dir - 1 : Col Files - 1", 21: "Scanning--->C:\\t\\rows\\a",
                  25: " Files Deleted : 1"}),
            (20, {9: "Col Dir - 1 : Col Files - 1", 10: "Scanning--->C:\\t\\rows\\a",
                  14: " Files Deleted : 1"}),
        ]:
            with self.subTest(height=height):
                make_files(root, "a/THUMBS.DB")
                terminal = self.start(windows_path(root), height=height)
                terminal.wait_for(PROMPT, START_TIMEOUT)
                terminal.send("Enter")
                terminal.wait_for(FINAL)
                rows = terminal.rows()
                self.assertEqual({index: rows[index] for index in expected}, expected)
                terminal.close()

    def test_hidden_and_system_files_are_deleted_when_named_thumbs_db(self):
        # Hidden and system do not stop the erase; only the name decides.
        root = self.make_root("attrib")
        make_files(root, "THUMBS.DB", "sub/thumbs.db", "KEEP.DB")
        for name in ("THUMBS.DB", "sub/thumbs.db", "KEEP.DB"):
            os.setxattr(root / name, DOS_ATTRIBUTES, HIDDEN_SYSTEM)
        # Wine itself sees the attributes the fixture gave.
        shown = subprocess.run(["wine", "cmd", "/c", "attrib", windows_path(root / "THUMBS.DB")],
                               cwd=DRIVE_C, capture_output=True, text=True, timeout=60).stdout
        self.assertRegex(shown, r"S\s+H\s+C:\\t\\attrib\\THUMBS.DB")
        terminal, rows = self.sweep(windows_path(root))
        self.assertEqual(rows[21:23], [" Process Ok !", " Files Deleted : 2"])
        self.assertEqual(existing(root, "THUMBS.DB", "sub/thumbs.db", "KEEP.DB"), ["KEEP.DB"])
        self.end_with_key(terminal)

    def test_esc_typed_right_after_enter_aborts(self):
        root = self.make_root("esc")
        # Wine lists them in this order: the walk goes through them one by
        # one, and stops where Esc reaches it.
        names = [f"d{i:03}/THUMBS.DB" for i in range(300)]
        make_files(root, *names)
        terminal = self.start_at_prompt(windows_path(root))
        terminal.send("Enter", "Escape")
        terminal.wait_for(FINAL)
        rows = terminal.rows()
        # " ABORTED !..." once, where Esc was read, then the summary:
        # " Process ABORTED !!!", an empty line, the count.
        aborted = [y for y, row in enumerate(rows) if row.endswith(" ABORTED !...")]
        self.assertEqual(len(aborted), 1, rows)
        summary = rows.index(" Process ABORTED !!!")
        self.assertLess(aborted[0], summary)
        self.assertEqual(rows[summary + 1], "")
        deleted = re.fullmatch(r" Files Deleted : (\d+)", rows[summary + 2])
        self.assertIsNotNone(deleted, rows)
        self.assertEqual(rows[summary + 3], FINAL)
        # Everything after the point the walk reached is still there.
        count = int(deleted.group(1))
        self.assertLess(count, len(names))
        self.assertEqual(existing(root, *names), names[count:])
        self.end_with_key(terminal)

    def test_files_are_told_from_directories_by_the_listing_alone(self):
        # An open per file is what makes a walk slow on Windows (and wakes
        # virus scanners); Wine's trace names every file opened.
        root = self.make_root("unopened")
        make_files(root, "plain.txt", "a/other.bin", "a/b/THUMBS.DB", "a/b/c/deep.txt")
        trace = WORK / "unopened.trace"
        terminal = self.start(windows_path(root), trace=("trace+file", trace))
        terminal.wait_for(PROMPT, START_TIMEOUT)
        terminal.send("Enter")
        rows = terminal.wait_for(FINAL).split("\n")
        self.assertEqual(rows[21:23], [" Process Ok !", " Files Deleted : 1"])
        self.end_with_key(terminal)
        opened = re.findall(r'NtCreateFile .*?name=L"([^"]*)"', trace.read_text(errors="replace"))
        names = [name.rsplit("\\", 1)[-1] for name in opened if "\\unopened\\" in name]
        self.assertIn("c", names, "the directories are entered by opening them")
        self.assertEqual([n for n in names if n in ("plain.txt", "other.bin", "deep.txt")], [])

    def test_links_are_never_entered(self):
        root = self.make_root("links")
        outside = WORK / "outside" / "links"
        make_files(outside, "THUMBS.DB")
        make_files(root, "in/THUMBS.DB")
        os.symlink(outside, root / "out")
        os.symlink(root, root / "in" / "loop")
        terminal, rows = self.sweep(windows_path(root))
        self.assertEqual(rows[21:23], [" Process Ok !", " Files Deleted : 1"])
        self.assertEqual(existing(outside, "THUMBS.DB"), ["THUMBS.DB"])
        self.assertEqual(existing(root, "in/THUMBS.DB"), [])
        self.end_with_key(terminal)

    def test_long_paths_and_names_in_any_characters(self):
        root = self.make_root("names")
        deep = "/".join(["x" * 60] * 6)
        make_files(root, f"{deep}/THUMBS.DB", "Übung/thumbs.db", "日本/THUMBS.DB",
                   "日本/ＴHUMBS.DB")
        terminal, rows = self.sweep(windows_path(root))
        self.assertIn(" Files Deleted : 3", rows)
        self.assertEqual(existing(root, f"{deep}/THUMBS.DB", "Übung/thumbs.db",
                                  "日本/THUMBS.DB"), [])
        # A look-alike that the console's code page cannot show is no match.
        self.assertEqual(existing(root, "日本/ＴHUMBS.DB"), ["日本/ＴHUMBS.DB"])
        self.end_with_key(terminal)

    def test_a_root_in_any_characters(self):
        root = self.make_root("uniroot")
        make_files(root, "日本/THUMBS.DB", "THUMBS.DB")
        terminal, rows = self.sweep(windows_path(root / "日本"))
        self.assertIn(" Files Deleted : 1", rows)
        self.assertEqual(existing(root, "日本/THUMBS.DB", "THUMBS.DB"), ["THUMBS.DB"])
        self.end_with_key(terminal)

    def test_a_relative_root_with_a_blank_is_resolved_first(self):
        root = self.make_root("rel")
        make_files(root, "THUMBS.DB", "sub dir/inner/THUMBS.DB")
        terminal, rows = self.sweep("sub dir", cwd=root)
        self.assertEqual(rows[18], "Scanning--->C:\\t\\rel\\sub dir\\inner")
        self.assertEqual(rows[22], " Files Deleted : 1")
        self.assertEqual(existing(root, "THUMBS.DB", "sub dir/inner/THUMBS.DB"), ["THUMBS.DB"])
        self.end_with_key(terminal)


class Console(SweepTest):
    def test_in_code_page_65001_a_character_of_several_bytes_takes_one_cell(self):
        # The last directory's scanning line is shorter than the one before
        # it and ends in two-byte characters: the rest of its row is blanked
        # from just after its last character, so nothing of the longer line
        # is left.
        root = self.make_root("utf8")
        (root / ("a" + "x" * 60)).mkdir()
        (root / ("\u00e9" * 20)).mkdir()
        terminal = self.start(windows_path(root), code_page=65001)
        terminal.wait_for(PROMPT, START_TIMEOUT)
        terminal.send("Enter")
        terminal.wait_for(FINAL)
        rows = terminal.rows()
        self.assertTrue(rows[17].startswith("Col Dir - 2 : Col Files - "), rows[17])
        self.assertEqual(rows[18], "Scanning--->C:\\t\\utf8\\" + "\u00e9" * 20)
        self.assertEqual(rows[19:24], ["", "", " Process Ok !", " Files Deleted : 0", FINAL])
        self.end_with_key(terminal)

    def test_in_code_page_65001_a_key_of_several_bytes_is_one_press(self):
        # The narrow key record has no room for a character of several
        # bytes; the wide one gives it, and it is one press giving "?", as
        # on a UTF-8 terminal: it cancels, and the final wait still waits.
        # A character beyond the first plane comes as two records, its two
        # UTF-16 halves, and is still one press.
        root = self.make_root("utf8key")
        make_files(root, "THUMBS.DB")
        for key in ["\u00e9", "\u20ac", "\U0001F600"]:
            with self.subTest(key=key):
                terminal = self.start(windows_path(root), code_page=65001)
                terminal.wait_for(PROMPT, START_TIMEOUT)
                terminal.send("-l", key)
                terminal.wait_for(FINAL)
                self.assertEqual(terminal.rows()[4:6], [" CANCELED !", FINAL])
                self.assertStillWaiting(terminal)
                self.end_with_key(terminal)
                terminal.close()
        self.assertEqual(existing(root, "THUMBS.DB"), ["THUMBS.DB"])

    def test_the_walk_makes_no_console_call_per_entry(self):
        # Every console call is a round trip to the console host. Wine's
        # relay trace, narrowed to the console and listing calls, gives the
        # calls of the program's thread in order: the code pages are read
        # once whatever the number of entries; a key check is the one wait
        # on the input handle, and a record is read only when it signalled;
        # a frame is one or two cell writes (rows 21 and 22 to 25) and its
        # cursor move, never a cursor move alone. The walk's first frame may
        # also carry the line written before it (" Process..."), when that
        # came too soon after the last frame to be drawn on its own.
        root = self.make_root("calls")
        for folder in range(40):
            make_files(root, f"d{folder:02}/THUMBS.DB",
                       *(f"d{folder:02}/e{sub}/keep.txt" for sub in range(10)))
        listing = {"FindFirstFileExW", "FindNextFileW"}
        drawing = {"WriteConsoleOutputA", "WriteConsoleOutputW", "ScrollConsoleScreenBufferA"}
        key_calls = {"WaitForSingleObject", "ReadConsoleInputW", "ReadConsoleInputA",
                     "GetNumberOfConsoleInputEvents", "PeekConsoleInputW", "PeekConsoleInputA"}
        traced = sorted(listing | drawing | key_calls |
                        {"SetConsoleCursorPosition", "GetConsoleOutputCP", "GetConsoleCP"})
        self.set_relay_functions(traced)
        trace = WORK / "calls.trace"
        terminal = self.start(windows_path(root), trace=("+relay", trace))
        terminal.wait_for(PROMPT, START_TIMEOUT)
        terminal.send("Enter")
        terminal.wait_for(FINAL, 120)
        self.end_with_key(terminal)
        calls = program_calls(trace.read_text(errors="replace"))
        names = [name for name, _, _ in calls]
        self.assertGreater(names.count("FindNextFileW"), 1000)
        self.assertEqual((names.count("GetConsoleOutputCP"), names.count("GetConsoleCP")), (2, 1))
        input_handle = next(args for name, args, _ in calls if name.startswith("ReadConsole"))[0]
        first = names.index("FindFirstFileExW")
        last = len(names) - 1 - names[::-1].index("FindNextFileW")
        waited, frame, frames = None, [], []
        for name, args, result in calls[first:last]:
            if name in listing:
                continue
            self.assertIn(name, key_calls | drawing | {"SetConsoleCursorPosition"})
            if name == "WaitForSingleObject":
                self.assertEqual(args, [input_handle, "00000000"])
                waited = result
            elif name in key_calls:
                self.assertEqual((name, waited), ("ReadConsoleInputW", "00000000"))
                waited = None
            elif name in drawing:
                frame.append(name)
            else:
                frames.append(len(frame))
                frame = []
        self.assertIn(frames[0], (1, 2, 3), "the first frame's drawing calls")
        self.assertEqual([n for n in frames[1:] if n not in (1, 2)], [], "drawing calls a frame")

    def set_relay_functions(self, functions):
        """Narrows Wine's relay trace to these functions for this test."""
        key = r"HKCU\Software\Wine\Debug"
        subprocess.run(["wine", "reg", "add", key, "/v", "RelayInclude", "/t", "REG_SZ", "/d",
                        ";".join(functions), "/f"], check=True, capture_output=True, timeout=60)
        self.addCleanup(subprocess.run, ["wine", "reg", "delete", key, "/v", "RelayInclude", "/f"],
                        capture_output=True, timeout=60)

    def test_without_a_console_the_prompt_is_cancelled_and_the_program_ends(self):
        # No handle is the terminal: the program has no console, so no
        # keyboard; READKEY gives Esc at once, and nothing is deleted.
        root = self.make_root("nokeys")
        make_files(root, "THUMBS.DB")
        output = WORK / "nokeys.out"
        terminal = self.start(windows_path(root), cwd=root, stdout=output, stdin="/dev/null")
        self.assertEqual(terminal.exit_status(START_TIMEOUT), 0)
        self.assertEqual(existing(root, "THUMBS.DB"), ["THUMBS.DB"])
        self.assertEqual(output.read_bytes(), b"")


class RuntimeStops(SweepTest):
    def test_an_erase_that_fails_stops_with_its_number(self):
        # A directory named THUMBS.DB is walked, then refused by the erase
        # (2 when it has no attribute but the directory's, 5 when it is also
        # hidden and system); a read-only file is refused (5).
        cases = [("directory", 2), ("hidden-directory", 5), ("readonly", 5)]
        for kind, number in cases:
            with self.subTest(kind=kind):
                root = self.make_root(kind)
                target = root / "THUMBS.DB"
                if kind.endswith("directory"):
                    target.mkdir()
                else:
                    make_files(root, "THUMBS.DB")
                    target.chmod(0o444)
                if kind.startswith("hidden"):
                    os.setxattr(target, DOS_ATTRIBUTES, HIDDEN_SYSTEM)
                terminal = self.start_at_prompt(windows_path(root))
                terminal.send("Enter")
                self.assertEqual(terminal.exit_status(), number)
                screen = terminal.screen()
                # The report starts at the cursor, right after the last text.
                self.assertRegex(screen, rf"Runtime error {number} at {HEX8}\n  {HEX8}  FINDDEL,"
                                         r"  line \d+ of src/sweep/finddel\.cpp\n")
                self.assertNotIn("Files Deleted", screen)
                self.assertTrue(os.path.lexists(target))
                terminal.close()

    def test_a_thumbs_db_that_is_a_link_never_costs_its_target(self):
        # Wine lists a Unix symbolic link to a file as a plain file and opens
        # its target even when asked for the link itself. The erase proves
        # that what it opened lies where the listing put it; the target lies
        # elsewhere (outside the tree, beside the link, or at the same path
        # on another drive), so the sweep stops with 5 and both stay.
        outside = WORK / "outside" / "linked"
        make_files(outside, "victim.txt")
        make_files(DRIVE_D / "t" / "link-d", "THUMBS.DB")
        self.addCleanup(shutil.rmtree, DRIVE_D / "t", True)
        cases = [("link-out", outside / "victim.txt"), ("link-in", "keep.txt"),
                 ("link-d", DRIVE_D / "t" / "link-d" / "THUMBS.DB")]
        for name, target in cases:
            with self.subTest(name=name):
                root = self.make_root(name)
                make_files(root, "keep.txt")
                os.symlink(target, root / "Thumbs.db")
                terminal = self.start_at_prompt(windows_path(root))
                terminal.send("Enter")
                self.assertEqual(terminal.exit_status(), 5)
                self.assertRegex(terminal.screen(), rf"Runtime error 5 at {HEX8}\n  {HEX8}  FINDDEL,")
                self.assertTrue(os.path.islink(root / "Thumbs.db"))
                self.assertEqual(existing(root, "keep.txt"), ["keep.txt"])
                terminal.close()
        self.assertEqual(existing(outside, "victim.txt"), ["victim.txt"])
        self.assertEqual(existing(DRIVE_D / "t" / "link-d", "THUMBS.DB"), ["THUMBS.DB"])

    def test_a_root_that_is_no_directory_stops_with_3_after_enter(self):
        # A mistyped root, a file or the empty root names no directory to
        # sweep: once Enter was pressed, never before, the program stops
        # with 3 from the main sequence, and nothing is touched.
        root = self.make_root("roots")
        make_files(root, "THUMBS.DB", "file.txt")
        for argument in [windows_path(root / "phtos"), windows_path(root / "file.txt"), ""]:
            with self.subTest(argument=argument):
                terminal = self.start_at_prompt(argument, cwd=root)
                self.assertFalse(terminal.has_ended())
                terminal.send("Enter")
                self.assertEqual(terminal.exit_status(), 3)
                rows = terminal.rows()
                self.assertEqual(rows[4:9], [" Process...", "", "", "", ""])
                self.assertRegex("\n".join(rows[9:11]), rf"^Runtime error 3 at {HEX8}\n  {HEX8}  "
                                 r"main,  line \d+ of src/sweep/main_sequence\.cpp$")
                terminal.close()
        self.assertEqual(existing(root, "THUMBS.DB", "file.txt"), ["THUMBS.DB", "file.txt"])

    def test_a_folder_too_deep_for_wine_stops_with_162(self):
        # Wine cannot open or list a folder whose Unix path passes the
        # host's limit (4,096 bytes) and reports a general failure (31),
        # I/O error 162: the walk stops there instead of passing the folder
        # by without a word.
        root = self.make_root("deep")
        folder = os.open(root, os.O_RDONLY)
        path, name = str(root), "x" * 200
        while len(path) <= 4200:
            os.mkdir(name, dir_fd=folder)
            inner = os.open(name, os.O_RDONLY, dir_fd=folder)
            os.close(folder)
            folder, path = inner, path + "/" + name
        os.close(os.open("THUMBS.DB", os.O_CREAT | os.O_WRONLY, dir_fd=folder))
        os.close(folder)
        terminal = self.start_at_prompt(windows_path(root))
        terminal.send("Enter")
        self.assertEqual(terminal.exit_status(), 162)
        self.assertRegex(terminal.screen(), rf"Runtime error 162 at {HEX8}\n  {HEX8}  FINDDEL,  "
                                            r"line \d+ of src/sweep/finddel\.cpp\n")
        self.assertNotIn("Files Deleted", terminal.screen())

    def test_the_report_starts_exactly_where_the_cursor_was(self):
        # A directory named THUMBS.DB is entered - its scanning line leaves
        # the cursor just after the text - walked, then refused by the erase:
        # the report follows on the same row, with no line break before it.
        root = self.make_root("at-cursor")
        (root / "THUMBS.DB").mkdir()
        terminal = self.start_at_prompt(windows_path(root))
        terminal.send("Enter")
        self.assertEqual(terminal.exit_status(), 2)
        rows = terminal.rows()
        at = next(i for i, row in enumerate(rows) if "Runtime error" in row)
        scanning = re.escape("Scanning--->" + windows_path(root / "THUMBS.DB"))
        self.assertRegex(rows[at], rf"^{scanning}Runtime error 2 at {HEX8}$")
        self.assertRegex(rows[at + 1], rf"^  {HEX8}  FINDDEL,  line \d+ of src/sweep/finddel\.cpp$")

    def test_the_report_goes_to_redirected_standard_output_alone(self):
        root = self.make_root("redirect")
        (root / "THUMBS.DB").mkdir()
        output = WORK / "redirect.out"
        terminal = self.start(windows_path(root), cwd=root, stdout=output)
        # Nothing shows on the screen: the keys are typed blind.
        terminal.wait_for_console()
        terminal.send("Enter")
        self.assertEqual(terminal.exit_status(START_TIMEOUT), 2)
        lines = output.read_bytes().split(b"\r\n")
        self.assertRegex(lines[0].decode(), rf"^Runtime error 2 at {HEX8}$")
        self.assertRegex(lines[1].decode(), rf"^  {HEX8}  FINDDEL,  line \d+ of src/sweep/")
        self.assertEqual(lines[-2:], [b"", b""])
        self.assertNotIn(b"ZARVELIN", output.read_bytes())

    def test_output_does_nothing_when_standard_output_is_a_file(self):
        root = self.make_root("quiet")
        make_files(root, "a/THUMBS.DB")
        output = WORK / "quiet.out"
        terminal = self.start(windows_path(root), cwd=root, stdout=output)
        terminal.wait_for_console()
        terminal.send("Enter")
        # The walk swallows keys; the erase is its last step that reads one.
        deadline = time.monotonic() + 20
        while existing(root, "a/THUMBS.DB") and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(existing(root, "a/THUMBS.DB"), [])
        terminal.send("x")
        self.assertEqual(terminal.exit_status(), 0)
        self.assertEqual(output.read_bytes(), b"")
        self.assertNotIn("ZARVELIN", terminal.screen())

    def test_faults_stop_with_216_and_202(self):
        # The stack overflow comes from a recursion through routines of the
        # report's chain on a stack as large as the program's: the report,
        # written on a stack of its own, names 9 callers on the terminal and
        # 257 in a file. The access violation happens in the main sequence,
        # which has no caller.
        caller = rf"  {HEX8}  DESCEND,  line \d+ of tests/wine/wine_driver\.cpp"
        cases = [("access-violation", 216, None, 0), ("access-violation", 216, "av.out", 0),
                 ("stack-overflow", 202, None, 9), ("stack-overflow", 202, "so.out", 257)]
        for mode, number, output, callers in cases:
            with self.subTest(mode=mode, output=output):
                stdout = WORK / output if output else None
                terminal = self.start(mode, program="wine_driver.exe", stdout=stdout)
                self.assertEqual(terminal.exit_status(START_TIMEOUT), number)
                lines = (stdout.read_bytes().decode().split("\r\n") if stdout
                         else terminal.rows())
                headline = re.fullmatch(rf"Runtime error {number} at (\$[0-9A-F]{{8}})", lines[0])
                self.assertIsNotNone(headline, lines[0])
                self.assertEqual(lines[1], "  " + headline.group(1))
                for line in lines[2:2 + callers]:
                    self.assertRegex(line, f"^{caller}$")
                self.assertEqual(lines[2 + callers], "")
                terminal.close()


class AllDrives(SweepTest):
    def test_without_an_argument_every_drive_is_swept(self):
        devices = sorted(name for name in os.listdir(os.environ["WINEPREFIX"] + "/dosdevices")
                         if re.fullmatch(r"[a-z]:", name))
        # Nothing but the suite's own folders can be reached.
        self.assertEqual(devices, ["c:", "d:"])
        root = self.make_root("all")
        make_files(root, "THUMBS.DB")
        make_files(DRIVE_D, "THUMBS.DB", "x/thumbs.db")
        self.addCleanup(shutil.rmtree, DRIVE_D / "x", True)
        outside = WORK / "outside" / "all"
        make_files(outside, "THUMBS.DB")
        terminal, rows = self.sweep_all(root)
        # D:'s root has no dot entries; its last directory entered is x.
        self.assertEqual(rows[18], "Scanning--->D:\\x")
        self.assertEqual(rows[21:23], [" Process Ok !", " Files Deleted : 3"])
        self.assertEqual(existing(root, "THUMBS.DB"), [])
        self.assertEqual(existing(DRIVE_D, "THUMBS.DB", "x/thumbs.db"), [])
        self.assertEqual(existing(outside, "THUMBS.DB"), ["THUMBS.DB"])
        self.end_with_key(terminal)

    def sweep_all(self, cwd):
        terminal = self.start(cwd=cwd)
        terminal.wait_for(PROMPT, START_TIMEOUT)
        terminal.send("Enter")
        terminal.wait_for(FINAL, 120)
        return terminal, terminal.rows()


if __name__ == "__main__":
    unittest.main()
