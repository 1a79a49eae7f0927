"""The I/O threads that open and list directories ahead of the walk, watched
from outside while the real binary runs in a real terminal: what they open
and how (traced with strace), what they never do, that every directory is
opened once, and that none of them and none of their descriptors is left
once the walk has ended or was aborted."""

import ctypes
import os
import re
import shutil
import subprocess
import time
import unittest

import delayfs
import test_hostile as hostile
import test_sweep as sweep
from terminal import Terminal

FINAL = sweep.FINAL
SYS_OPENAT2 = 437  # the same number on every Linux architecture
AT_FDCWD = -100
HELPER_NAME = "zarvelin-io"
# strace -f lines: "TID name(arguments) = result" (a short TID padded with
# blanks), a call another thread
# interrupted split in "<unfinished ...>" and "<... name resumed>" halves.
CALL = re.compile(r"^(\d+) +(\w+)\((.*)\) += (-?\d+)")
UNFINISHED = re.compile(r"^(\d+) +(.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+) +<\.\.\. \w+ resumed>(.*)$")
# With strace -y a descriptor shows what it is: 3</tmp/tree>, 1</dev/pts/4>;
# a directory is opened below its parent's descriptor as "name/.", or as
# "name" where the program may search every directory anyway (root).
OPENED_BELOW = re.compile(r'^\d+<([^>]*)>, "((?:[^"\\]|\\.)*?)(?:/\.)?"')
ON_A_TERMINAL = re.compile(r"^\d+</dev/(?:pts/\d+|tty\w*)>")
DELETING = {"unlink", "unlinkat", "rmdir"}


def traced_calls(log: str):
    """(tid, call, arguments, result) of every finished call in the log."""
    begun = {}
    with open(log, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if m := UNFINISHED.match(line):
                begun[m[1]] = m[2]
                continue
            if m := RESUMED.match(line):
                line = f"{m[1]} {begun.pop(m[1], '')}{m[2]}"
            if m := CALL.match(line):
                yield m[1], m[2], m[3], int(m[4])


def has_openat2() -> bool:
    """The I/O threads keep to the walk's rules through openat2's; where the
    system refuses it (a kernel before 5.6, a sandbox), the walk goes alone."""
    libc = ctypes.CDLL(None, use_errno=True)
    how = (ctypes.c_uint64 * 3)(os.O_PATH, 0, 0)  # flags, mode, resolve
    fd = libc.syscall(SYS_OPENAT2, AT_FDCWD, b"/", ctypes.byref(how), ctypes.sizeof(how))
    if fd >= 0:
        os.close(fd)
    return fd >= 0


def helper_threads(pid: int) -> list:
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                if f.read().strip() == HELPER_NAME:
                    found.append(task)
        except FileNotFoundError:
            pass
    return found


def descriptors_into(pid: int, tree: str) -> list:
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if target == tree or target.startswith(tree + "/"):
            held.append(target)
    return held


def traced_program(tracer: int):
    """The process strace (tracer) runs, once it runs."""
    with open(f"/proc/{tracer}/task/{tracer}/children") as f:
        children = f.read().split()
    return int(children[0]) if children else None


def eventually(predicate, timeout: float = 10):
    """What predicate gives once it gives something true; None after the
    time-out."""
    deadline = time.monotonic() + timeout
    while not (value := predicate()):
        if time.monotonic() > deadline:
            return None
        time.sleep(0.01)
    return value


def wide_tree(root: str, directories: int) -> list:
    """directories directories, each with a subdirectory and a THUMBS.DB;
    returns their paths below root."""
    made = []
    for d in range(directories):
        sweep.make_tree(root, [f"d{d:03}/", f"d{d:03}/in/", f"d{d:03}/THUMBS.DB"])
        made += [f"d{d:03}", f"d{d:03}/in"]
    return made


class ReadAhead(hostile.Hostile):
    NAMESPACE = ["unshare", "--mount", "--propagation", "private"]

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or shutil.which("strace") is None:
            self.skipTest("needs root (a mount namespace) and strace")
        if subprocess.run([*self.NAMESPACE, "true"]).returncode != 0:
            self.skipTest("needs a private mount namespace")
        if not has_openat2():
            self.skipTest("no openat2: nothing reads ahead")

    def test_threads_only_read_and_open_each_directory_once_below_its_parent(self):
        own = set(wide_tree(self.tree, 120))
        # Out of the tree through a link, and a file system mounted inside it
        # (which the walk enters, as a root argument lets it).
        linked = self.outside(["THUMBS.DB", "far/", "far/THUMBS.DB"])
        mounted = self.outside(["THUMBS.DB", "deep/", "deep/THUMBS.DB"])
        sweep.make_tree(self.tree, [f"link -> {linked}", "mnt/"])
        log = os.path.join(self.output_file() + ".strace")
        mount_then_trace = [*self.NAMESPACE, "sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"',
                            "sh", mounted, os.path.join(self.tree, "mnt"),
                            "strace", "-f", "-qq", "-y", "-o", log,
                            "-e", "trace=openat2,unlink,unlinkat,rmdir,write,ioctl,read"]
        term = self.run_program(prefix=mount_then_trace, traced=True)
        self.sweep_to_the_end(term)
        self.assertEqual(hostile.summary(term), [" Process Ok !", " Files Deleted : 122"])
        self.assertTrue(os.path.exists(os.path.join(linked, "THUMBS.DB")))
        self.finish(term)

        calls = list(traced_calls(log))
        # The walk is the thread that deletes in the tree; the others that
        # open below the root are its I/O threads. (A sanitizer's run-time
        # may delete a file of its own elsewhere.)
        walk = {tid for tid, call, args, _ in calls if call in DELETING and self.tree in args}
        self.assertEqual(len(walk), 1, "the deletions came from more than one thread")
        threads = {tid for tid, call, _, result in calls
                   if call == "openat2" and result >= 0 and tid not in walk}
        self.assertTrue(threads, "no thread opened anything ahead of the walk")
        for tid, call, args, _ in calls:
            if tid in threads:
                self.assertNotIn(call, DELETING, f"an I/O thread called {call}({args})")
                self.assertIsNone(ON_A_TERMINAL.match(args), f"an I/O thread called {call}({args})")
        opened = {}
        for tid, call, args, result in calls:
            # The first call only asks whether the system serves openat2.
            if call != "openat2" or result < 0 or args.startswith("AT_FDCWD"):
                continue
            match = OPENED_BELOW.match(args)
            self.assertIsNotNone(match, f"not opened below an open directory: openat2({args})")
            parent, name = match[1], match[2]
            self.assertNotIn("/", name, f"opened by a path, not below its parent: {args}")
            path = os.path.relpath(os.path.join(parent, name), self.tree)
            opened[path] = opened.get(path, 0) + 1
        ahead = set(opened)
        self.assertEqual({p: n for p, n in opened.items() if n != 1}, {}, "opened more than once")
        # mnt is entered by the walk alone, which may cross into it.
        self.assertEqual(ahead - own - {"mnt", "mnt/deep"}, set(), "opened outside the tree")
        self.assertEqual(own - ahead, set(), "a directory of the tree was never opened")

    def assert_nothing_left(self, program: int):
        self.assertEqual(helper_threads(program), [])
        self.assertEqual(descriptors_into(program, self.tree), [])

    def test_no_helper_and_no_descriptor_outlives_the_walk(self):
        wide_tree(self.tree, 300)
        term = self.run_program()
        self.sweep_to_the_end(term)
        self.assertIn(" Process Ok !", term.rows())
        hostile.settle(term.pid())
        self.assert_nothing_left(term.pid())
        self.finish(term)

    def test_no_helper_and_no_descriptor_outlives_an_aborted_walk(self):
        wide_tree(self.tree, 300)
        # Every directory of the root's is entered 50 ms late: Esc meets the
        # walk in its middle, while the helpers read ahead.
        term = self.run_program(prefix=sweep.held_up_in(self.tree, seconds=0.05), traced=True)
        term.send_keys("Enter")
        program = eventually(lambda: traced_program(term.pid()))
        self.assertTrue(eventually(lambda: helper_threads(program)), "nothing was reading ahead")
        term.send_keys("Escape")
        term.wait_for(FINAL, timeout=60)
        self.assertIn(" Process ABORTED !!!", term.rows())
        hostile.settle(program)
        self.assert_nothing_left(program)
        self.finish(term)


def thread_in_call(pid: int, number: int):
    """An I/O thread of the process that is in system call number, or None."""
    for task in helper_threads(pid):
        try:
            with open(f"/proc/{pid}/task/{task}/syscall") as f:
                if f.read().split()[0] == str(number):
                    return task
        except (FileNotFoundError, IndexError):
            pass
    return None


class StuckDirectory(sweep.Sweep):
    """A directory whose opening never returns (a hung server), which an I/O
    thread opened ahead of the walk: nothing the walk does waits for it.
    The root holds two directories: the walk takes long to get through the
    first, a chain of slow directories (or one that stops the program),
    while a thread opens the second and, below it, the hung one."""

    def setUp(self):
        super().setUp()
        delayfs.skip_unless_available(self)
        if not has_openat2():
            self.skipTest("no openat2: the walk goes alone")
        self.backing = os.path.join(self.tree, "backing")
        os.mkdir(self.backing)
        # Listed in this order, through the share as on the disk.
        os.mkdir(os.path.join(self.backing, "one"))
        os.mkdir(os.path.join(self.backing, "two"))
        self.first, self.second = [os.path.join(self.backing, name)
                                   for name in os.listdir(self.backing)]
        sweep.make_tree(self.second, ["hang/", "hang/thumbs.db", "thumbs.db"])

    def start_on(self, share) -> Terminal:
        command = [sweep.program(), share.path]
        term = Terminal(command, cwd=self.tree, env=hostile.sanitizer_env(self)).start()
        self.addCleanup(term.close)
        term.wait_for(sweep.PROMPT)
        term.send_keys("Enter")
        self.assertTrue(eventually(lambda: thread_in_call(term.pid(), SYS_OPENAT2)),
                        "no thread was held in the hung directory")
        return term

    def test_esc_ends_the_sweep_and_the_final_key_the_program(self):
        sweep.make_tree(self.first, ["slow/", "slow/slow/", "slow/slow/slow/", "slow/slow/slow/slow/"])
        with delayfs.DelayFs(self.backing, "--hang-hard", "hang", "--slow", "slow:400") as share:
            term = self.start_on(share)
            term.wait_for("Scanning--->", timeout=30)
            term.send_keys("Escape")
            term.wait_for(FINAL, timeout=30)
            self.assertIn(" ABORTED !...", hostile.screen_text(term))
            rows = term.rows()
            end = rows.index(FINAL)
            self.assertEqual(rows[end - 3:end], [" Process ABORTED !!!", "", " Files Deleted : 0"])
            term.send_text("x")
            # The thread is still held; the process ends as the kernel lets
            # it, once the connection is aborted.
            share.abort()
            self.assertEqual(term.wait_exit(timeout=30).status, 0)
        self.assertTrue(os.path.exists(os.path.join(self.second, "hang/thumbs.db")))

    def test_a_run_time_stop_is_reported(self):
        # A directory named THUMBS.DB is walked, then its erase fails: 2.
        sweep.make_tree(self.first, ["slow/", "slow/THUMBS.DB/"])
        with delayfs.DelayFs(self.backing, "--hang", "hang", "--slow", "slow:400") as share:
            term = self.start_on(share)
            self.assertEqual(term.wait_exit(timeout=30).status, 2)
            self.assertRegex(hostile.screen_text(term), r"Runtime error 2 at \$[0-9A-F]{8}")
        self.assertTrue(os.path.exists(os.path.join(self.second, "hang/thumbs.db")))


if __name__ == "__main__":
    unittest.main()
