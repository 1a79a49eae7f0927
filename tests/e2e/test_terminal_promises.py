"""The terminal is never left broken: the real program, ended every way it
can end (at the prompt, during the walk, at the final wait, by every signal
that ends a process), gives the terminal back its settings and its colours;
a terminal closed under it ends it as without a keyboard; a resize during
the walk changes nothing; the user's lines scrolled out reach the
scroll-back; and with standard output a file, a pipe, /dev/full or closed,
the run completes and none of the screen's text reaches it.

The console's own tests (test_console.py) cover the same signals with the
console driver; these run the whole program.
"""

import os
import platform
import re
import shutil
import signal
import tempfile
import termios
import threading
import time
import unittest

import test_hostile as hostile
import test_sweep as sweep
from terminal import SCROLL_BACK_TERMINALS, Pty, Terminal, missing_for

# Runs the program, then writes "after:" and how it ended where the program
# left the cursor, in whatever colours the terminal then has. The runner
# ignores the signals the program is sent; the program gets them at their
# defaults.
AFTER = """
import signal, subprocess, sys
ends = (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP)
for s in ends:
    signal.signal(s, signal.SIG_IGN)
def defaults():
    for s in ends:
        signal.signal(s, signal.SIG_DFL)
child = subprocess.Popen(sys.argv[1:], preexec_fn=defaults)
sys.stdout.write("after:%d" % child.wait())
sys.stdout.flush()
"""

SLOW_LISTINGS = ["strace", "-f", "-o", "/dev/null", "-e", "trace=getdents64",
                 "-e", "inject=getdents64:delay_enter=300000"]


def program_pid(term: Terminal) -> int:
    """The program's own pid among the processes of the terminal's session."""
    session = os.getsid(term.pid())
    target = os.path.realpath(sweep.program())

    def find():
        for entry in os.listdir("/proc"):
            try:
                if (entry.isdigit() and os.path.realpath(f"/proc/{entry}/exe") == target
                        and os.getsid(int(entry)) == session):
                    return int(entry)
            except OSError:
                continue
        return None

    term.wait_until(lambda: find() is not None, 10, "the program to start")
    return find()


class Promises(sweep.Sweep):
    def start_after(self, *, slow=False, size=(80, 25)):
        """The program on self.tree under the AFTER runner; slow: every
        listing after the first takes 0.3 s (so the walk can be caught)."""
        env = hostile.sanitizer_env(self, traced=slow)
        command = [*(SLOW_LISTINGS if slow else []), sweep.program(), self.tree]
        term = Terminal([shutil.which("python3"), "-c", AFTER, *command], width=size[0],
                        height=size[1], cwd=self.tree, env=env).start()
        self.addCleanup(term.close)
        term.wait_for(sweep.PROMPT)
        self.assertNotEqual(term.tty_settings(), term.tty_before(), "raw mode while running")
        return term

    def assert_given_back(self, term, ended: int):
        """ended: the program's exit status, or minus the signal that ended it."""
        term.wait_for(f"after:{ended}", timeout=30)
        self.assertEqual(term.wait_exit().status, 0)
        self.assertEqual(term.tty_after(), term.tty_before())
        row = next(y for y, text in enumerate(term.rows(), 1) if "after:" in text)
        column = term.row(row).index("after:") + 1
        cell = term.cell(column, row)
        self.assertEqual((cell.char, cell.fg, cell.bg), ("a", None, None))


class WaysToEnd(Promises):
    def test_at_the_prompt_and_the_final_wait(self):
        # (what ends it, how it ends)
        cases = [
            (["Enter", "x"], 0),
            (["q", "x"], 0),
            (["C-c"], -signal.SIGINT),
            (["C-\\"], -signal.SIGQUIT),
            (["Enter", "C-c"], -signal.SIGINT),
        ]
        sweep.make_tree(self.tree, ["a/", "a/thumbs.db"])
        for keys, ended in cases:
            with self.subTest(keys=keys):
                term = self.start_after()
                for key in keys:
                    term.send_keys(key)
                    if key == "Enter":
                        term.wait_for(sweep.FINAL)
                self.assert_given_back(term, ended)

    def test_a_run_time_stop(self):
        sweep.make_tree(self.tree, ["THUMBS.DB/"])
        term = self.start_after()
        term.send_keys("Enter")
        self.assert_given_back(term, 2)
        self.assertIn("Runtime error 2 at $", hostile.screen_text(term))

    def test_signals_during_the_walk(self):
        # A fault signal sent by another process is taken for a fault: the
        # run-time stop 216, with its report, the terminal given back.
        cases = [signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP, signal.SIGSEGV,
                 signal.SIGBUS]
        sweep.make_tree(self.tree, [f"d{i}/" for i in range(40)] + ["d0/thumbs.db"])
        for sig in cases:
            with self.subTest(signal=sig.name):
                term = self.start_after(slow=True)
                term.send_keys("Enter")
                term.wait_for("Scanning--->")
                os.kill(program_pid(term), sig)
                fault = sig in (signal.SIGSEGV, signal.SIGBUS)
                self.assert_given_back(term, 216 if fault else -sig)
                self.assertEqual("Runtime error 216 at $" in hostile.screen_text(term), fault)
                self.assertNotIn(sweep.FINAL, term.rows())

    def test_ctrl_z_gives_the_terminal_back_and_fg_takes_it_again(self):
        sweep.make_tree(self.tree, ["a/", "a/thumbs.db"])
        term = self.start_after()
        raw = term.tty_settings()
        term.send_keys("C-z")
        term.wait_until(lambda: term.tty_settings() == term.tty_before(), 5, "settings given back")
        os.killpg(os.getpgid(program_pid(term)), signal.SIGCONT)
        term.wait_until(lambda: term.tty_settings() == raw, 5, "raw mode again")
        term.send_keys("Enter")
        term.wait_for(sweep.FINAL)
        self.assertEqual(self.summary(term)[3], " Files Deleted : 1")
        term.send_keys("x")
        self.assert_given_back(term, 0)

    def test_a_closed_terminal_ends_the_program(self):
        for during_walk in (False, True):
            with self.subTest(during_walk=during_walk):
                sweep.make_tree(self.tree, [f"d{i}/" for i in range(40)])
                term = self.start_after(slow=during_walk)
                pid = program_pid(term)
                if during_walk:
                    term.send_keys("Enter")
                    term.wait_for("Scanning--->")
                term.tmux("kill-session", "-t", "main")
                term.wait_until(lambda: not os.path.exists(f"/proc/{pid}"), 10, "the program gone")


# Every signal whose default action ends the process, but SIGINT, SIGQUIT,
# SIGTERM and SIGHUP (tested above) and the faults that become run-time
# stops; sent while the program waits at the prompt with the terminal raw.
ENDING_SIGNALS = [
    signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF,
    signal.SIGXCPU, signal.SIGXFSZ, signal.SIGPIPE, signal.SIGABRT, signal.SIGPWR, signal.SIGSYS,
    signal.SIGTRAP, signal.SIGFPE, signal.SIGILL, signal.SIGSTKFLT, signal.SIGPOLL,
    signal.SIGRTMIN, signal.SIGRTMIN + 7, signal.SIGRTMAX,
]


def signal_name(sig: int) -> str:
    if sig in set(signal.Signals):
        return signal.Signals(sig).name
    return f"SIGRTMIN+{sig - signal.SIGRTMIN}"


class FatalSignals(Promises):
    def test_each_gives_the_terminal_back_and_ends_the_process_by_itself(self):
        sweep.make_tree(self.tree, ["thumbs.db"])
        for sig in ENDING_SIGNALS:
            with self.subTest(signal=signal_name(sig)):
                term = self.start_after()
                os.kill(program_pid(term), sig)
                self.assert_given_back(term, -sig)
                self.assertTrue(sweep.exists(self.tree, "thumbs.db"))

    def test_during_the_walk_too(self):
        sweep.make_tree(self.tree, [f"d{i}/" for i in range(40)])
        for sig in (signal.SIGUSR1, signal.SIGRTMIN):
            with self.subTest(signal=signal_name(sig)):
                term = self.start_after(slow=True)
                term.send_keys("Enter")
                term.wait_for("Scanning--->")
                os.kill(program_pid(term), sig)
                self.assert_given_back(term, -sig)

    def test_a_signal_the_parent_ignores_stays_ignored(self):
        sweep.make_tree(self.tree, ["thumbs.db"])
        command = ["sh", "-c", "trap '' USR1; exec \"$0\" \"$@\"", sweep.program(), self.tree]
        term = self.start(command=command)
        os.kill(program_pid(term), signal.SIGUSR1)
        term.send_text("q")
        term.wait_for(sweep.FINAL)
        self.finish(term)
        self.assertEqual(term.tty_after(), term.tty_before())


def kill_group(leader: int) -> None:
    try:
        os.killpg(leader, signal.SIGKILL)
    except ProcessLookupError:
        pass


class ClosedTerminal(sweep.Sweep):
    """The terminal closed while SIGHUP is ignored (nohup, trap '' HUP): the
    keyboard is gone, and the program goes on as without one."""

    def start_ignoring_hangups(self, *, slow=False):
        descriptor, self.status = tempfile.mkstemp(prefix="zarvelin-status-")
        os.close(descriptor)
        self.addCleanup(os.unlink, self.status)
        command = ["sh", "-c", 'trap "" HUP; "$@"; echo $? >"$STATUS"', "sh",
                   *(SLOW_LISTINGS if slow else []), sweep.program(), self.tree]
        # The leak checker of a sanitized build stops every thread with
        # SIGSTOP as the program ends; the closed terminal's SIGCONT, sent
        # just then, can cancel a stop and leave it waiting for ever.
        term = Terminal(command, cwd=self.tree,
                        env={**hostile.sanitizer_env(self, traced=True), "STATUS": self.status}).start()
        self.addCleanup(term.close)
        # The shell and the program are a process group of their own; a
        # program that failed to end must not outlive the test.
        self.addCleanup(kill_group, term.pid())
        term.wait_for(sweep.PROMPT)
        return term

    def exit_status(self) -> int:
        """The program's exit status, which the shell around it writes; the
        program must end within seconds (no hang, no busy loop)."""
        deadline = time.monotonic() + 15
        while not hostile.read_text(self.status).strip():
            self.assertLess(time.monotonic(), deadline, "the program did not end")
            time.sleep(0.05)
        return int(hostile.read_text(self.status))

    def test_at_the_prompt_nothing_is_deleted_and_the_program_ends(self):
        sweep.make_tree(self.tree, ["thumbs.db", "a/", "a/THUMBS.DB"])
        term = self.start_ignoring_hangups()
        term.tmux("kill-session", "-t", "main")
        self.assertEqual(self.exit_status(), 0)
        self.assertTrue(sweep.exists(self.tree, "thumbs.db"))
        self.assertTrue(sweep.exists(self.tree, "a/THUMBS.DB"))

    def test_during_the_walk_and_at_the_final_wait_the_program_ends(self):
        for during_walk in (True, False):
            with self.subTest(during_walk=during_walk):
                sweep.make_tree(self.tree, [f"d{i}/" for i in range(20)] + ["d19/thumbs.db"])
                term = self.start_ignoring_hangups(slow=during_walk)
                term.send_keys("Enter")
                term.wait_for("Scanning--->" if during_walk else sweep.FINAL, timeout=30)
                term.tmux("kill-session", "-t", "main")
                self.assertEqual(self.exit_status(), 0)
                # Confirmed with Enter: the sweep goes on to its end.
                self.assertFalse(sweep.exists(self.tree, "d19/thumbs.db"))


class Resizing(Promises):
    def test_the_window_measured_at_start_is_kept_when_the_terminal_grows(self):
        sweep.make_tree(self.tree, [f"d{i}/" for i in range(8)] + ["d7/thumbs.db"])
        term = self.start_after(slow=True)
        term.send_keys("Enter")
        term.wait_for("Scanning--->")
        term.tmux("resize-window", "-t", "main", "-x", "100", "-y", "30")
        term.width, term.height = 100, 30
        term.wait_for(sweep.FINAL, timeout=30)
        rows = term.rows()
        # Rows 21 and 22 of the 25-row window, scrolled up three rows by the
        # summary inside that window; nothing below its row 25.
        self.assertTrue(rows[17].startswith("Col Dir - 8 : Col Files - "), rows[17])
        self.assertTrue(rows[18].startswith("Scanning--->"), rows[18])
        self.assertEqual(rows[21:25], [" Process Ok !", " Files Deleted : 1", sweep.FINAL, ""])
        self.assertEqual(rows[25:], [""] * 5)
        term.send_keys("x")
        self.assert_given_back(term, 0)

    def test_a_shrinking_terminal_changes_nothing_of_the_run(self):
        # A terminal shorter than the window shows the window's top rows; the
        # progress rows and the summary are drawn once it is large enough
        # again.
        sweep.make_tree(self.tree, [f"d{i}/" for i in range(8)] + ["d7/thumbs.db"])
        term = self.start_after(slow=True)
        term.send_keys("Enter")
        term.wait_for("Scanning--->")
        term.tmux("resize-window", "-t", "main", "-x", "40", "-y", "10")
        term.wait_until(lambda: not sweep.exists(self.tree, "d7/thumbs.db"), 30, "the deletion")
        term.tmux("resize-window", "-t", "main", "-x", "80", "-y", "25")
        term.wait_for(sweep.FINAL, timeout=30)
        self.assertEqual(term.rows()[21:24], [" Process Ok !", " Files Deleted : 1", sweep.FINAL])
        term.send_keys("x")
        self.assert_given_back(term, 0)


class ResizingRealTerminals(sweep.Sweep):
    """Resized a few times during the walk, in tmux and xterm (which each
    move or cut their cells their own way), and back to the size it had:
    the end shows what it shows without the resizes. After each resize every
    cell the program wrote is drawn again at its place. (kitty is left out:
    after it shrinks and grows back, its own text of the screen shows rows
    drawn at fixed positions - by a shell script's printf as well - on other
    rows.)"""

    SIZES = [(100, 30), (40, 10), (120, 40), (60, 20), (80, 25)]

    def test_the_end_is_whole_after_resizes_during_the_walk(self):
        for terminal in ("tmux", "xterm"):
            with self.subTest(terminal=terminal):
                if missing_for(terminal):
                    self.skipTest(f"{missing_for(terminal)} is not installed")
                sweep.make_tree(self.tree, [f"d{i}/" for i in range(8)] + ["d7/thumbs.db"])
                command = [*SLOW_LISTINGS, sweep.program(), self.tree]
                make = SCROLL_BACK_TERMINALS[terminal]
                with make(command, cwd=self.tree, env=hostile.sanitizer_env(self, traced=True)) as term:
                    term.wait_ready()
                    term.go()
                    term.wait_for(sweep.PROMPT)
                    term.send(b"\r")
                    term.wait_for("Scanning--->")
                    for columns, rows in self.SIZES:
                        term.resize(columns, rows)
                        time.sleep(0.3)
                    term.wait_for(sweep.FINAL, timeout=60)
                    rows = term.text()[1]
                    self.assertTrue(rows[17].startswith("Col Dir - 8 : Col Files - "), rows)
                    self.assertTrue(rows[18].startswith("Scanning--->"), rows)
                    self.assertEqual(rows[21:24], [" Process Ok !", " Files Deleted : 1", sweep.FINAL])
                    term.send(b"x")
                    self.assertEqual(term.wait_exit(), 0)


class ScrollBack(sweep.Sweep):
    def test_the_users_lines_go_to_the_scroll_back_as_the_program_scrolls_them_out(self):
        # Thirty lines fill the screen and push six into tmux's history before
        # the program starts on the bottom row; its banner and summary scroll
        # more of them out. Every one is either in the history, in order, or
        # still on the screen above the banner.
        sweep.make_tree(self.tree, ["a/", "a/thumbs.db"])
        user = [f"user line {n}" for n in range(1, 31)]
        command = ["sh", "-c", 'seq -f "user line %g" 1 30; exec "$0" "$@"', sweep.program(),
                   self.tree]
        term = self.start(command=command)
        self.confirm(term)
        self.finish(term)
        history = term.history()
        self.assertGreater(len(history), 6, "the program scrolled none of the user's lines out")
        still_shown = len(user) - len(history)
        self.assertEqual(history + term.rows()[:still_shown], user)
        self.assertEqual(term.rows()[still_shown:still_shown + 4], sweep.BANNER)

    def test_the_progress_rows_never_reach_the_scroll_back(self):
        # Scanning lines longer than four rows scroll the window at nearly
        # every directory entered, long after the user's lines are gone. What
        # then scrolls out is the program's own progress: it must not flood
        # the scroll-back and push the user's history out of it. Slow
        # listings make each directory a frame of its own.
        level = "d" * 100
        chains = [f"b{n}/" + "/".join([level] * 5) for n in range(6)]
        sweep.make_tree(self.tree, [chain + "/" for chain in chains])
        user = [f"user line {n}" for n in range(1, 31)]
        slow = [*SLOW_LISTINGS[:-1], "inject=getdents64:delay_enter=20000"]
        command = ["sh", "-c", 'seq -f "user line %g" 1 30; exec "$0" "$@"', *slow,
                   sweep.program(), self.tree]
        term = self.start(command=command, env=sweep.TRACED)
        self.confirm(term)
        self.finish(term)
        history = term.history()
        self.assertEqual(history[:len(user)], user)
        progress = [row for row in history if "Scanning--->" in row or "Col Dir - " in row]
        self.assertEqual(progress, [])


class StartAndGiveBack(sweep.Sweep):
    """The terminal is given back on every path the process can catch: while
    the console starts, and when a fault interrupts the give-back itself.
    These run on a pseudo-terminal of the test's own, which can stay silent
    or stop taking output."""

    def pty(self, *, cursor=(1, 1), slow=False, width=80) -> Pty:
        command = [*(SLOW_LISTINGS if slow else []), sweep.program(), self.tree]
        pty = Pty(command, cwd=self.tree, cursor=cursor, width=width,
                  env=hostile.sanitizer_env(self, traced=slow)).start()
        self.addCleanup(pty.close)
        return pty

    def assert_given_back(self, pty, status):
        self.assertEqual(pty.wait_exit(30), status)
        self.assertEqual(pty.settings(), pty.before)

    def test_sigcont_while_the_console_starts_never_makes_the_found_settings_raw(self):
        # A stream of SIGCONT from the moment the process exists: one that
        # lands before raw mode is known must not set settings not yet made.
        sweep.make_tree(self.tree, ["thumbs.db"])
        for run in range(40):
            with self.subTest(run=run):
                pty = self.pty()
                sending = threading.Event()
                sending.set()

                def stream():
                    while sending.is_set():
                        try:
                            os.kill(pty.pid, signal.SIGCONT)
                        except ProcessLookupError:
                            return

                sender = threading.Thread(target=stream)
                sender.start()
                try:
                    pty.wait_for(sweep.PROMPT.encode())
                finally:
                    sending.clear()
                    sender.join()
                pty.send(b"q")
                pty.wait_for(sweep.FINAL.encode())
                pty.send(b"x")
                self.assert_given_back(pty, 0)
                self.assertTrue(sweep.exists(self.tree, "thumbs.db"))

    def test_a_stop_while_the_console_starts_gives_the_terminal_back(self):
        # The terminal never answers the cursor position query: the console
        # waits for it with the terminal raw, and the stop comes then.
        cases = [(signal.SIGSEGV, 216), (signal.SIGBUS, 216), (signal.SIGTERM, -signal.SIGTERM)]
        sweep.make_tree(self.tree, ["thumbs.db"])
        for sig, status in cases:
            with self.subTest(signal=sig.name):
                pty = self.pty(cursor=None)
                pty.wait_for(b"\x1b[6n")
                self.assertTrue(pty.raw())
                os.kill(pty.pid, sig)
                self.assert_given_back(pty, status)

    def test_a_fault_inside_the_give_back_still_gives_the_terminal_back(self):
        # The terminal stops taking output (XOFF) before the banner is drawn:
        # the prompt's frame stays in flight. SIGTERM's give-back waits for
        # room to finish it, and a fault comes while it waits. The settings
        # come back, the colours are reset, and the fault's report follows.
        sweep.make_tree(self.tree, ["thumbs.db"])
        pty = self.pty(cursor=None)
        pty.wait_for(b"\x1b[6n")
        slave = os.open(pty.slave_name, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, slave)
        termios.tcflow(slave, termios.TCOOFF)
        time.sleep(0.5)
        self.assertNotIn(sweep.PROMPT.encode(), pty.output())
        os.kill(pty.pid, signal.SIGTERM)
        time.sleep(0.15)
        os.kill(pty.pid, signal.SIGSEGV)
        termios.tcflow(slave, termios.TCOON)
        self.assert_given_back(pty, 216)
        pty.wait_for(b"Runtime error 216")
        output = pty.output()
        self.assertTrue(output[:output.index(b"Runtime error 216")].endswith(b"\x1b[0m"), output)


class OutOfMemory(Promises):
    def test_memory_running_out_in_the_walk_stops_with_203_and_gives_the_terminal_back(self):
        # Every allocation fails from a moment in the walk on (a library
        # loaded into the program): drawing the last frame for the stop
        # cannot get memory either, and the terminal must still come back.
        # The report names no line of the run-time's own files.
        if hostile.sanitized():
            self.skipTest("the sanitizer's allocator cannot be replaced")
        library = os.environ.get("ZARVELIN_FAILING_MALLOC")
        if not library:
            raise AssertionError("ZARVELIN_FAILING_MALLOC must name the failing_malloc library")
        names = [f"directory-number-{i:03}/" for i in range(40)]
        sweep.make_tree(self.tree, names)
        trigger = os.path.join(tempfile.mkdtemp(prefix="zarvelin-oom-"), "now")
        self.addCleanup(shutil.rmtree, os.path.dirname(trigger))
        command = [*SLOW_LISTINGS,
                   "-E", f"LD_PRELOAD={library}", "-E", f"ZARVELIN_FAIL_WHEN={trigger}",
                   sweep.program(), self.tree]
        term = Terminal([shutil.which("python3"), "-c", AFTER, *command], cwd=self.tree,
                        env=hostile.sanitizer_env(self, traced=True)).start()
        self.addCleanup(term.close)
        term.wait_for(sweep.PROMPT)
        term.send_keys("Enter")
        term.wait_for("Scanning--->")
        open(trigger, "w").close()
        self.assert_given_back(term, 203)
        report = hostile.screen_text(term)
        self.assertIn("Runtime error 203 at $", report)
        self.assertNotIn("of src/platform/", report)
        self.assertRegex(report, r"FINDDEL,  line \d+ of src/sweep/finddel\.cpp")


class HugeWindows(sweep.Sweep):
    def test_any_window_size_works_in_memory_that_follows_the_cells_written(self):
        # (columns, rows) as the terminal reports them; a model of the window's
        # area would take gigabytes, or overflow its size, for the largest.
        sizes = [(65535, 65535), (10000, 10000), (65535, 3), (1, 1)]
        for width, height in sizes:
            with self.subTest(size=f"{width}x{height}"):
                sweep.make_tree(self.tree, ["a/", "a/thumbs.db", "b/"])
                pty = Pty([sweep.program(), self.tree], width=width, height=height, cwd=self.tree,
                          env=hostile.sanitizer_env(self)).start()
                self.addCleanup(pty.close)
                # A 1x1 window never shows the prompt whole: keys are typed
                # once raw mode is on, and the final one until the end.
                pty.wait_until(pty.raw)
                pty.send(b"\r")
                pty.wait_until(lambda: not sweep.exists(self.tree, "a/thumbs.db"), 60)
                while pty.running():
                    pty.send(b"x")
                    time.sleep(0.2)
                self.assertEqual(pty.wait_exit(30), 0)
                self.assertEqual(pty.settings(), pty.before)
                self.assertFalse(sweep.exists(self.tree, "a/thumbs.db"))
                self.assertLess(pty.rusage.ru_maxrss, 100 * 1024, "kB at the peak")


class Keypad(sweep.Sweep):
    def test_keypad_enter_at_the_prompt_confirms_as_enter_does(self):
        # A terminal in its normal keypad mode, which the program leaves as it
        # is, sends CR for keypad Enter: the same as Enter.
        sweep.make_tree(self.tree, ["a/", "a/thumbs.db"])
        term = self.start(self.tree)
        term.send_keys("KPEnter")
        term.wait_for(sweep.FINAL)
        self.assertEqual(self.summary(term)[2:], [" Process Ok !", " Files Deleted : 1"])
        self.assertFalse(sweep.exists(self.tree, "a/thumbs.db"))
        self.finish(term)


class ScrollBackInRealTerminals(sweep.Sweep):
    """After the run a terminal's scroll-back holds what it held before, then
    the user's rows that were on the screen when the program started (those
    above the cursor), in order, and no row the program wrote: in tmux, GNU
    screen (which keeps what leaves the top of a scrolling region), xterm
    and kitty, the program started on the top row, in the middle and on the
    bottom row. Scanning lines longer than four rows scroll the window at
    every directory, long after the user's rows are gone."""

    STARTS = {
        "top": "seq -f 'before %g' 1 200; printf '\\033[H\\033[2J'",
        "middle": "seq -f 'before %g' 1 200; printf '\\033[H\\033[2J'; seq -f 'user line %g' 1 12",
        "bottom": "seq -f 'user line %g' 1 200",
    }

    def test_the_scroll_back_gets_the_users_rows_and_none_of_the_programs(self):
        chains = [f"{letter * 200}/{letter * 190}/" for letter in "lmnop"]
        for terminal, make in SCROLL_BACK_TERMINALS.items():
            for start, before in self.STARTS.items():
                with self.subTest(terminal=terminal, start=start):
                    if missing_for(terminal):
                        self.skipTest(f"{missing_for(terminal)} is not installed")
                    sweep.make_tree(self.tree, chains)
                    with make([sweep.program(), self.tree], before=before, cwd=self.tree,
                              env=hostile.sanitizer_env(self)) as term:
                        self.run_and_check(term)

    @staticmethod
    def settled_text(term):
        """The scroll-back and screen once the lines printed before (every
        start prints some) have reached them: a terminal such as GNU screen
        takes the launcher's output some time after the launcher wrote it."""
        last = term.text()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            time.sleep(0.2)
            now = term.text()
            if now == last and any(now[0] + now[1]):
                return now
            last = now
        raise AssertionError("the lines printed before never settled")

    def run_and_check(self, term):
        term.wait_ready()
        history, screen = self.settled_text(term)
        written = [y for y, row in enumerate(screen) if row]
        users = screen[:written[-1] + 1] if written else []
        term.go()
        term.wait_for(sweep.PROMPT)
        term.send(b"\r")
        term.wait_for(sweep.FINAL, timeout=60)
        # Read at the final wait: the scrolling is over, and what a terminal
        # writes once the program has ended (kitty's --hold) is not the
        # program's.
        history_after, screen_after = term.text()
        term.send(b"x")
        self.assertEqual(term.wait_exit(), 0)
        self.assertEqual(history_after[:len(history)], history)
        added = history_after[len(history):]
        self.assertLessEqual(len(added), len(users), added[len(users):])
        self.assertEqual((added + screen_after)[:len(users)], users)
        # The banner scrolled out of the window, and went nowhere.
        self.assertNotIn(sweep.BANNER[0], history_after + screen_after)
        self.assertIn(sweep.FINAL, screen_after)


# getdents64, the call that reads a listing.
LISTING_CALL = {"x86_64": 217, "aarch64": 61}[platform.machine()]


def listing_blocks_the_walk(pid: int) -> bool:
    """Whether the program's own thread (not a helper that reads ahead) is
    inside a listing call now."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            name = hostile.read_text(f"/proc/{pid}/task/{task}/comm").strip()
            call = hostile.read_text(f"/proc/{pid}/task/{task}/syscall").split()[0]
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        if name != "zarvelin-ahead" and call.isdigit() and int(call) == LISTING_CALL:
            return True
    return False


class FramesWhileBlocked(Promises):
    def test_what_the_walk_wrote_is_on_the_screen_while_a_listing_blocks_it(self):
        # The first listing of one directory takes 1.5 s. While the walk is
        # blocked in it, the screen shows what the walk wrote just before:
        # the directory's scanning line, or for the root the lines after
        # the prompt.
        sweep.make_tree(self.tree, ["parent/", "parent/child/", "parent/child/thumbs.db"])
        child = os.path.join(self.tree, "parent", "child")
        cases = [(child, 22, f"Scanning--->{child}"), (self.tree, 5, " Process...")]
        for slow, row, text in cases:
            with self.subTest(slow=os.path.basename(slow)):
                command = ["strace", "-f", "-o", "/dev/null", "-P", slow, "-e", "trace=getdents64",
                           "-e", "inject=getdents64:delay_enter=1500000:when=1", sweep.program(),
                           self.tree]
                term = self.start(command=command, env=hostile.sanitizer_env(self, traced=True))
                pid = program_pid(term)
                term.send_keys("Enter")
                term.wait_until(lambda: term.row(row).startswith(text), 10, f"{text} on row {row}")
                self.assertTrue(listing_blocks_the_walk(pid), "the listing had returned")
                term.wait_for(sweep.FINAL, timeout=30)
                self.finish(term)
                sweep.make_tree(self.tree, ["parent/child/thumbs.db"])


class StopReport(sweep.Sweep):
    def test_the_report_starts_exactly_where_the_cursor_was(self):
        # A directory named THUMBS.DB is entered - its scanning line leaves
        # the cursor just after the text - walked, then refused by the erase.
        # The report follows on the same row, with no line break before it,
        # and its lines end with CR LF: its closing empty line scrolls the
        # window by one row.
        sweep.make_tree(self.tree, ["THUMBS.DB/"])
        term = self.start(self.tree, width=160)
        term.send_keys("Enter")
        self.assertEqual(term.wait_exit().status, 2)
        rows = term.rows()
        scanning = re.escape(f"Scanning--->{self.tree}/THUMBS.DB")
        self.assertRegex(rows[20], rf"^{scanning}Runtime error 2 at \$[0-9A-F]{{8}}$")
        self.assertRegex(rows[21], r"^  \$[0-9A-F]{8}  FINDDEL,  line \d+ of src/sweep/")
        self.assertRegex(rows[22], r"^  \$[0-9A-F]{8}  main,  line \d+ of src/sweep/")
        self.assertEqual(rows[23:], ["", ""])
        self.assertEqual(term.cursor(), (1, 25))


class StandardOutput(unittest.TestCase):
    """Keys still come from the terminal; standard output gets nothing of the
    screen, only a run-time stop's report."""

    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="zarvelin-e2e-")
        self.addCleanup(shutil.rmtree, self.tree, ignore_errors=True)
        self.out = os.path.join(tempfile.mkdtemp(prefix="zarvelin-out-"), "out")
        self.addCleanup(shutil.rmtree, os.path.dirname(self.out), ignore_errors=True)

    def run_with(self, redirect: str, final_key: bool = True) -> Terminal:
        """Runs the program with its standard output as redirect says (bash
        text, OUT names a file) and presses Enter once raw mode is on; with
        final_key, keeps pressing x until it ends (a last one may be echoed
        by the terminal once the program is gone)."""
        env = hostile.sanitizer_env(self)
        env["OUT"] = self.out
        command = ["bash", "-c", f'set -o pipefail; {redirect}', "bash", sweep.program(),
                   self.tree]
        term = Terminal(command, cwd=self.tree, env=env).start()
        self.addCleanup(term.close)
        term.wait_until(lambda: term.tty_settings() != term.tty_before(), 5, "raw mode")
        term.send_keys("Enter")
        while final_key and term.alive():
            term.send_text("x")
            time.sleep(0.2)
        term.wait_exit(timeout=30)
        self.assertEqual(term.tty_after(), term.tty_before())
        return term

    def assert_blank_screen(self, term):
        self.assertEqual("".join(term.rows()).strip("x"), "")

    def output(self) -> bytes:
        """What reached the file OUT, which is then removed."""
        if not os.path.exists(self.out):
            return b""
        with open(self.out, "rb") as f:
            data = f.read()
        os.unlink(self.out)
        return data

    def test_the_run_completes_and_nothing_of_the_screen_reaches_it(self):
        redirects = {
            "a file": 'exec "$@" >"$OUT"',
            "a pipe": '"$@" | cat >"$OUT"',
            "/dev/full": 'exec "$@" >/dev/full',
            "closed": 'exec "$@" >&-',
        }
        for name, redirect in redirects.items():
            with self.subTest(stdout=name):
                sweep.make_tree(self.tree, ["a/", "a/thumbs.db", "THUMBS.DB", "keep"])
                term = self.run_with(redirect)
                self.assertEqual(term.wait_exit().status, 0)
                self.assertEqual(sorted(os.listdir(self.tree)), ["a", "keep"])
                self.assertEqual(os.listdir(os.path.join(self.tree, "a")), [])
                self.assertEqual(self.output(), b"")
                self.assert_blank_screen(term)

    def test_a_run_time_stop_writes_only_its_report(self):
        redirects = {
            "a file": ('exec "$@" >"$OUT"', True),
            "a pipe": ('"$@" | cat >"$OUT"', True),
            "/dev/full": ('exec "$@" >/dev/full', False),
            "closed": ('exec "$@" >&-', False),
        }
        for name, (redirect, reported) in redirects.items():
            with self.subTest(stdout=name):
                sweep.make_tree(self.tree, ["THUMBS.DB/"])
                term = self.run_with(redirect, final_key=False)
                self.assertEqual(term.wait_exit().status, 2)
                report = self.output()
                self.assertEqual(report.startswith(b"Runtime error 2 at $"), reported, report)
                self.assertNotIn(b"Press Enter", report)
                self.assertEqual(term.rows(), [""] * 25)
                os.rmdir(os.path.join(self.tree, "THUMBS.DB"))


if __name__ == "__main__":
    unittest.main()
