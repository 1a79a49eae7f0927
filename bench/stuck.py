"""How long a directory that never answers holds ZARVELIN's end.

An I/O thread opens, ahead of the walk, a directory whose opening never
returns (delayfs --hang: a hung server). Timed in a real terminal (tmux), each
against the same run without the hung directory:

  esc:  Esc pressed while the walk goes through a chain of directories of
        2,000 files each on a share answering in 3 ms, until the summary
        (" Process ABORTED !!!") is on the screen;
  stop: Enter, until the report of the run-time stop the walk meets in its
        first directory (a write-protected THUMBS.DB: 5) is on the screen.

Prints the median of the runs of each. The times include the terminal's and
the harness's latency (the screen is polled every few milliseconds).
"""

import argparse
import contextlib
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import delayfs  # noqa: E402
from terminal import Terminal  # noqa: E402

PROMPT = " Press Enter - to DELETE, else Esc - quit?"
ABORTED = " Process ABORTED !!!"
REPORT = "Runtime error 5 at $"


def make_tree(root, entries):
    for entry in entries:
        path = os.path.join(root, entry.rstrip("/"))
        if entry.endswith("/"):
            os.makedirs(path, exist_ok=True)
        else:
            with open(path, "w") as f:
                f.write("x")


def backing_with(first_entries, hung):
    """Two directories in listing order: the walk's first, and the one below
    which the hung directory waits (or a plain one)."""
    backing = tempfile.mkdtemp(prefix="zarvelin-stuck-")
    os.mkdir(os.path.join(backing, "one"))
    os.mkdir(os.path.join(backing, "two"))
    first, second = [os.path.join(backing, name) for name in os.listdir(backing)]
    make_tree(first, first_entries)
    make_tree(second, ["hang/" if hung else "plain/", "thumbs.db"])
    return backing, first


@contextlib.contextmanager
def running(binary, backing, *options):
    """The program at its prompt on the backing tree served by delayfs with
    options; the tree is removed afterwards."""
    try:
        with delayfs.DelayFs(backing, *options) as share:
            term = Terminal([binary, share.path], cwd="/", env={}).start()
            try:
                term.wait_for(PROMPT, timeout=10)
                yield share, term
            finally:
                term.close()
    finally:
        shutil.rmtree(backing, ignore_errors=True)


def held_in_the_hung_directory(pid):
    """Whether a thread of the process is in openat2 (437), as the one
    holding the hung directory is."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/syscall") as f:
                if f.read().split()[0] == "437":
                    return True
        except (FileNotFoundError, IndexError):
            pass
    return False


def chain_of_wide_directories(levels, files):
    entries, path = [], ""
    for _ in range(levels):
        path += "c/"
        entries.append(path)
        entries += [f"{path}f{i:04}" for i in range(files)]
    return entries


def time_esc(binary, hung):
    backing, _ = backing_with(chain_of_wide_directories(5, 2000), hung)
    with running(binary, backing, "--hang-hard", "hang", "--delay-us", "3000") as (share, term):
        term.send_keys("Enter")
        term.wait_for("Scanning--->", timeout=30)
        deadline = time.monotonic() + 30
        while hung and not held_in_the_hung_directory(term.pid()):
            if time.monotonic() > deadline:
                raise AssertionError("no thread was held in the hung directory")
            time.sleep(0.01)
        began = time.monotonic()
        term.send_keys("Escape")
        term.wait_for(ABORTED, timeout=60)
        took = time.monotonic() - began
        term.send_text("x")
        share.abort()
        term.wait_exit(timeout=60)
        return took


def time_stop(binary, hung):
    backing, first = backing_with(["slow/", "slow/THUMBS.DB"], hung)
    os.chmod(os.path.join(first, "slow", "THUMBS.DB"), 0o444)
    with running(binary, backing, "--hang", "hang", "--slow", "slow:300") as (_, term):
        began = time.monotonic()
        term.send_keys("Enter")
        pid, held = term.pid(), False
        while not any(REPORT in row for row in term.rows()):
            held = held or held_in_the_hung_directory(pid)
            if time.monotonic() - began > 60:
                raise AssertionError("no report within 60 s")
        took = time.monotonic() - began
        if hung and not held:
            raise AssertionError("no thread was seen held in the hung directory")
        term.wait_exit(timeout=60)
        return took


def main(argv):
    parser = argparse.ArgumentParser(prog="bench/stuck", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(REPO, "build", "zarvelin"))
    parser.add_argument("--delayfs", default=os.path.join(REPO, "build", "tests", "support", "delayfs"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args(argv)
    os.environ["ZARVELIN_DELAYFS"] = os.path.abspath(args.delayfs)
    reason = delayfs.unavailable()
    if reason:
        print(f"cannot run: {reason}", file=sys.stderr)
        return 1
    binary = os.path.abspath(args.binary)
    for name, timed in (("esc: Esc to the summary", time_esc), ("stop: Enter to the report", time_stop)):
        times = {True: [], False: []}
        for _ in range(args.runs):
            for hung in (True, False):
                times[hung].append(timed(binary, hung))
        print(f"{name}: median {statistics.median(times[True]):.3f} s with a thread held in a hung "
              f"directory, {statistics.median(times[False]):.3f} s without "
              f"(max {max(times[True]):.3f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
