"""Runs inside a terminal emulator for bench/emulators: starts the command in
a pseudo-terminal of its own the size of the emulator's, copies everything
the command draws to the emulator and everything the emulator sends (its
answer to the cursor position query) to the command, answers the prompt
with Enter and the closing line with a key, and writes to REPORT the
emulator's own CPU time (its process is this one's parent) at Enter and a
second after the closing line was drawn, and the sweep's time from Enter to
the closing line. The closing line is answered with x and Enter, so a
program reading whole lines ends too.

With --redirected there is no emulator: the command's standard output is
/dev/null and only its keys come from the pseudo-terminal; Enter and the
last key are sent when the command waits for a key (a poll of the
keyboard without time-out, seen in /proc), and the sweep's time is from
Enter to that second wait.

    relay.py REPORT [--redirected] -- ARGV...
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

# A frame rewrites only the cells that changed: a text's first blank may not
# be drawn when the cell held a blank before.
PROMPT = b"Press Enter - to DELETE, else Esc - quit?"
CLOSING = b"Have a nice DOS ! press any key..."
# The emulator's work on the last bytes is done within this.
SETTLE_S = 1.0
# The call a key wait blocks in, and the argument that says it waits with
# no time-out: poll's -1 (an int), ppoll's null time.
KEY_WAITS = {"x86_64": {7: 0xFFFFFFFF, 271: 0}, "aarch64": {73: 0}}[os.uname().machine]


def cpu_seconds(pid):
    """User plus system time of a process, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_chunk(fd):
    """What a pseudo-terminal's master has, or b"" once the other side is
    gone (Linux says EIO then)."""
    try:
        return os.read(fd, 65536)
    except OSError:
        return b""


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def waits_for_a_key(pid):
    """Whether a thread of the process is blocked in a poll with no time-out
    (the key checks of the walk poll with none)."""
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/syscall") as f:
                fields = f.read().split()
            if not fields or not fields[0].isdigit() or int(fields[0]) not in KEY_WAITS:
                continue
            if int(fields[3], 16) & 0xFFFFFFFF == KEY_WAITS[int(fields[0])]:
                return True
    except (FileNotFoundError, ProcessLookupError, ValueError):
        pass
    return False


def wait_for_key_wait(pid):
    while not waits_for_a_key(pid):
        time.sleep(0.0005)


def reads_made(pid):
    with open(f"/proc/{pid}/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("syscr:"))


def redirected(argv):
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, b"\x19\x00\x50\x00\x00\x00\x00\x00")
    pid = os.fork()
    if pid == 0:
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(slave, 0)
        os.dup2(null, 1)
        os.dup2(null, 2)
        os.execvp(argv[0], argv)
    wait_for_key_wait(pid)
    reads = reads_made(pid)
    result = {"enter_at": time.monotonic()}
    write_all(master, b"\r")
    # The wait just answered may still show until the program has read the
    # key.
    while reads_made(pid) == reads:
        time.sleep(0.0005)
    wait_for_key_wait(pid)
    result["sweep_s"] = time.monotonic() - result["enter_at"]
    write_all(master, b"x\r")
    os.waitpid(pid, 0)
    return result


def relayed(argv):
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
            data = read_chunk(master)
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
    return result


def main():
    report = sys.argv[1]
    options, argv = sys.argv[2:sys.argv.index("--")], sys.argv[sys.argv.index("--") + 1:]
    result = redirected(argv) if "--redirected" in options else relayed(argv)
    with open(report, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
