"""Slow, stuck and broken directories for the tests: delayfs (a FUSE
pass-through of a backing directory, tests/support/delayfs.cpp) mounted on a
fresh temporary folder for the length of a `with` block.

    with DelayFs(backing, "--slow", "child:1500") as share:
        ... share.path ...

Tests that need it call `skip_unless_available(self)` first: it needs the
program (ZARVELIN_DELAYFS, set by CTest when libfuse3 was found), /dev/fuse
and fusermount3.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
from typing import Dict, Optional

CONNECTIONS = "/sys/fs/fuse/connections"


def program() -> Optional[str]:
    return os.environ.get("ZARVELIN_DELAYFS")


def unavailable() -> Optional[str]:
    """Why delayfs cannot be mounted here, or None when it can."""
    if not program():
        return "ZARVELIN_DELAYFS is not set (built without libfuse3)"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if not shutil.which("fusermount3"):
        return "no fusermount3"
    return None


def skip_unless_available(test) -> None:
    reason = unavailable()
    if reason:
        test.skipTest(reason)


class DelayFs:
    def __init__(self, backing: str, *options: str):
        self.backing = backing
        self.options = list(options)
        self.path = ""
        self.process: Optional[subprocess.Popen] = None
        self._counts = ""

    def __enter__(self) -> "DelayFs":
        self.path = tempfile.mkdtemp(prefix="zarvelin-delayfs-")
        os.chmod(self.path, 0o755)
        self._counts = self.path + ".counts"
        command = [program(), "--counts", self._counts, *self.options, self.backing, self.path]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not os.path.ismount(self.path):
            if self.process.poll() is not None:
                raise AssertionError("delayfs did not mount: " + self.process.stderr.read().decode())
            if time.monotonic() > deadline:
                raise AssertionError("delayfs did not mount within 10 s")
            time.sleep(0.01)
        return self

    def release(self) -> None:
        """Lets every hung request go on."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGUSR2)

    def counts(self) -> Dict[str, int]:
        """Requests served so far, by kind."""
        before = os.stat(self._counts).st_mtime_ns if os.path.exists(self._counts) else 0
        self.process.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 5
        while not os.path.exists(self._counts) or os.stat(self._counts).st_mtime_ns == before:
            if time.monotonic() > deadline:
                raise AssertionError("delayfs wrote no counts")
            time.sleep(0.01)
        with open(self._counts) as f:
            return {kind: int(count) for kind, count in (line.split() for line in f)}

    def abort(self) -> None:
        """Aborts the connection, as an administrator does with a server that
        answers nothing: every request waiting on it fails at once."""
        if not os.listdir(CONNECTIONS):
            subprocess.run(["mount", "-t", "fusectl", "fusectl", CONNECTIONS], check=False)
        connection = os.minor(os.stat(self.path).st_dev)
        with open(os.path.join(CONNECTIONS, str(connection), "abort"), "w") as f:
            f.write("1")

    def __exit__(self, *exc) -> None:
        self.release()
        subprocess.run(["fusermount3", "-u", "-z", self.path], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()
        os.rmdir(self.path)
        if os.path.exists(self._counts):
            os.remove(self._counts)
