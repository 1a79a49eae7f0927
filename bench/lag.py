"""How long what the walk wrote takes to reach the screen while a listing
holds the walk up: the lag of a directory's scanning line, from the moment
its listing began (its first getdents64, by the walk or by an I/O thread
ahead of it, seen by strace with its time) to the moment the line's bytes
reach the terminal (read from the pseudo-terminal the program draws on,
with their time); a line drawn before its listing began counts as no lag.
Each of the directories' listing calls is held up by strace for --delay
milliseconds, as on a slow disk or a network share: a line drawn only once
the listing returns comes at least that late. A directory an I/O thread
had listed before the walk came to it holds nothing up, and the walk may
pass it within one frame, undrawn: such directories are counted apart.

    bench/lag [--binary PATH ...] [--directories N] [--delay MS] [--rounds N]
"""

import argparse
import fcntl
import os
import pty
import re
import select
import shutil
import statistics
import string
import subprocess
import sys
import tempfile
import termios
import time

from relay import read_chunk

# A frame rewrites only the cells that changed: the texts' first blank may
# not be drawn.
PROMPT = b"Press Enter - to DELETE, else Esc - quit?"
CLOSING = b"Have a nice DOS ! press any key..."
POSITION_QUERY = b"\x1b[6n"
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_tree(root, count):
    """count directories, each named by one letter repeated, so that the
    frame that shows one rewrites its whole name."""
    names = [letter * 24 for letter in string.ascii_lowercase[:count]]
    for name in names:
        os.makedirs(os.path.join(root, name))
        open(os.path.join(root, name, "THUMBS.DB"), "w").close()
    return names


def run(binary, root, names, delay_ms, trace):
    """Runs the sweep on an 80x25 pseudo-terminal; returns the output's
    chunks with the wall-clock time each was read."""
    slow = [argument for name in names for argument in ("-P", os.path.join(root, name))]
    argv = ["strace", "-f", "-ttt", "-y", "-o", trace, "-P", root, *slow, "-e", "trace=getdents64",
            "-e", f"inject=getdents64:delay_enter={delay_ms * 1000}", binary, root]
    pid, master = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    fcntl.ioctl(master, termios.TIOCSWINSZ, b"\x19\x00\x50\x00\x00\x00\x00\x00")
    chunks, seen, answered, entered, closed = [], b"", False, False, False
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            raise SystemExit("the program stopped drawing")
        data = read_chunk(master)
        if not data:
            break
        chunks.append((time.time(), data))
        seen = (seen + data)[-8192:]
        if not answered and POSITION_QUERY in seen:
            os.write(master, b"\x1b[1;1R")
            answered = True
        if not entered and PROMPT in seen:
            os.write(master, b"\r")
            entered = True
        elif entered and not closed and CLOSING in seen:
            os.write(master, b"x")
            closed = True
    os.waitpid(pid, 0)
    return chunks


def first_reads(trace):
    """The wall-clock time each directory's listing began: its first
    getdents64, on whichever thread."""
    reads = {}
    with open(trace) as f:
        for line in f:
            match = re.match(r"\d+ +(\d+\.\d+) getdents64\(\d+<([^>]*)>", line)
            if match:
                reads.setdefault(os.path.basename(match.group(2)), float(match.group(1)))
    return reads


def lags(chunks, reads, names):
    """The lag of each directory whose line was drawn, and how many were
    passed undrawn."""
    result, undrawn = [], 0
    for name in names:
        shown = next((at for at, data in chunks if name.encode() in data), None)
        if shown is None:
            undrawn += 1
        else:
            result.append(max(0.0, shown - reads[name]))
    return result, undrawn


def in_ms(lag, pick):
    """pick (median, max) of the lags in milliseconds; "-" when every
    directory was passed undrawn."""
    return f"{pick(lag) * 1000:.1f}" if lag else "-"


def main(argv):
    parser = argparse.ArgumentParser(prog="bench/lag", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", action="append",
                        help="ZARVELIN to run (repeat to compare; default build-bench/zarvelin)")
    parser.add_argument("--directories", type=int, default=12)
    parser.add_argument("--delay", type=int, default=300, help="ms each listing call is held up")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args(argv)
    binaries = args.binary or [os.path.join(REPO, "build-bench", "zarvelin")]
    if shutil.which("strace") is None:
        raise SystemExit("strace is not installed")
    measured = {binary: [] for binary in binaries}
    passed = {binary: 0 for binary in binaries}
    with tempfile.TemporaryDirectory(prefix="zarvelin-lag-") as work:
        for number in range(args.rounds):
            for binary in binaries:
                root = tempfile.mkdtemp(dir=work)
                names = make_tree(root, args.directories)
                trace = os.path.join(work, "trace")
                chunks = run(binary, root, names, args.delay, trace)
                lag, undrawn = lags(chunks, first_reads(trace), names)
                measured[binary] += lag
                passed[binary] += undrawn
                print(f"round {number + 1} {binary}: median {in_ms(lag, statistics.median)} ms,"
                      f" {undrawn} undrawn", file=sys.stderr)
    print(f"{'binary':<44} {'lags':>5} {'median ms':>10} {'max ms':>8} {'undrawn':>8}")
    for binary, lag in measured.items():
        print(f"{binary[-44:]:<44} {len(lag):>5} {in_ms(lag, statistics.median):>10}"
              f" {in_ms(lag, max):>8} {passed[binary]:>8}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
