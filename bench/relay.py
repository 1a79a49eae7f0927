"""Runs inside a terminal emulator for bench/emulators: starts the command in
a pseudo-terminal of its own the size of the emulator's, copies everything
the command draws to the emulator and everything the emulator sends (its
answer to the cursor position query) to the command, answers the prompt
with Enter and the closing line with a key, and writes to REPORT the
emulator's own CPU time (its process is this one's parent) at Enter and a
second after the closing line was drawn. The closing line is answered with
x and Enter, so a program reading whole lines ends too.

    relay.py REPORT -- ARGV...
"""

import fcntl
import json
import os
import pty
import select
import sys
import termios
import time
import tty

PROMPT = b" Press Enter - to DELETE, else Esc - quit?"
CLOSING = b" Have a nice DOS ! press any key..."
# The emulator's work on the last bytes is done within this.
SETTLE_S = 1.0


def cpu_seconds(pid):
    """User plus system time of a process, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def main():
    report, argv = sys.argv[1], sys.argv[3:]
    emulator = os.getppid()
    size = fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 8)
    pid, master = pty.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    fcntl.ioctl(master, termios.TIOCSWINSZ, size)
    saved = termios.tcgetattr(0)
    tty.setraw(0)
    tail, result = b"", {}
    try:
        while True:
            ready, _, _ = select.select([master, 0], [], [])
            if 0 in ready:
                write_all(master, os.read(0, 4096))
            if master not in ready:
                continue
            try:
                data = os.read(master, 65536)
            except OSError:
                break
            if not data:
                break
            write_all(1, data)
            tail = (tail + data)[-4096:]
            if "enter_cpu_s" not in result and PROMPT in tail:
                result["enter_cpu_s"] = cpu_seconds(emulator)
                result["enter_at"] = time.monotonic()
                write_all(master, b"\r")
                tail = b""
            elif "enter_cpu_s" in result and "sweep_s" not in result and CLOSING in tail:
                result["sweep_s"] = time.monotonic() - result["enter_at"]
                time.sleep(SETTLE_S)
                result["closing_cpu_s"] = cpu_seconds(emulator)
                write_all(master, b"x\r")
        os.waitpid(pid, 0)
    finally:
        termios.tcsetattr(0, termios.TCSADRAIN, saved)
    with open(report, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
