"""A real terminal for end-to-end tests: one command in a detached tmux session.

Each Terminal runs its own tmux server on a private socket in its own
temporary directory, so tests never see each other's sessions or the user's
own, and it needs no terminal on the test's own standard input (CI has
none). The server is killed and the directory removed when the Terminal is
closed.

    with Terminal([program, "c:"], width=80, height=25, cwd=tree) as term:
        term.wait_for("Press Enter")
        term.send_keys("Enter")
        ended = term.wait_exit()

The command runs under a small wrapper (this file, run as a script) that
records the tty's settings (`stty -g`) before the command starts and after it
ends, the command's pid and its exit status, and then ends the same way the
command did, so tmux's pane status is the command's own. Like a shell with
job control, the wrapper runs the command as the terminal's foreground
process group: Ctrl+C, Ctrl+\\ and Ctrl+Z reach the command alone, and
Ctrl+Z can stop it.
"""

import fcntl
import json
import os
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unicodedata
from typing import Callable, List, NamedTuple, Optional, Tuple, Union

# Shown when the pane's command has ended: nothing, so the screen stays as
# the command left it (tmux would otherwise write a line and scroll).
_CONFIG = """\
set -g remain-on-exit on
set -g remain-on-exit-format ""
set -g status off
set -g history-limit 2000
set -g default-terminal screen
"""

DEFAULT_ENV = {"TERM": "screen", "LANG": "C.UTF-8"}


class Cell(NamedTuple):
    """One cell of the screen: its glyph and colours.

    fg and bg are None for the terminal's default colour, 0-15 for the ANSI
    colours (8-15 bright), 16-255 for the 256-colour palette, or an (r, g, b)
    tuple. The second cell of a wide glyph has the glyph "".
    """

    char: str
    fg: Union[None, int, Tuple[int, int, int]]
    bg: Union[None, int, Tuple[int, int, int]]
    bold: bool = False
    reverse: bool = False


class Ended(NamedTuple):
    """How the pane's command ended: an exit status or a signal number."""

    status: Optional[int]
    signal: Optional[int]


class TerminalError(AssertionError):
    pass


def _find_tmux() -> str:
    tmux = shutil.which("tmux")
    if tmux is None:
        raise TerminalError("tmux is not installed: the end-to-end tests need it")
    return tmux


class Terminal:
    def __init__(
        self,
        command: List[str],
        *,
        width: int = 80,
        height: int = 25,
        env: Optional[dict] = None,
        cwd: Optional[str] = None,
    ):
        """command: the program and its arguments, run directly (no shell).
        env: variables on top of DEFAULT_ENV and PATH/HOME; a value of None
        removes a variable. cwd: the command's working directory."""
        self.command = [str(part) for part in command]
        self.width = width
        self.height = height
        self.cwd = cwd or os.getcwd()
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/")}
        self.env.update(DEFAULT_ENV)
        for name, value in (env or {}).items():
            if value is None:
                self.env.pop(name, None)
            else:
                self.env[name] = str(value)
        self._tmux = _find_tmux()
        self._dir = None
        self._target = "main"

    # --- life cycle -------------------------------------------------------

    def start(self) -> "Terminal":
        self._dir = tempfile.mkdtemp(prefix="zarvelin-terminal-")
        config = os.path.join(self._dir, "tmux.conf")
        with open(config, "w") as f:
            f.write(_CONFIG)
        launch = os.path.join(self._dir, "launch.json")
        with open(launch, "w") as f:
            json.dump({"command": self.command, "env": self.env, "cwd": self.cwd, "state": self._state_path}, f)
        wrapper = [sys.executable, os.path.abspath(__file__), "--wrap", launch]
        subprocess.run(
            [self._tmux, "-S", self._socket, "-f", config, "new-session", "-d", "-s", self._target,
             "-x", str(self.width), "-y", str(self.height), "-c", self.cwd, *wrapper],
            check=True, stdin=subprocess.DEVNULL, capture_output=True, env=self._client_env(),
        )
        return self

    def close(self) -> None:
        if self._dir:
            subprocess.run([self._tmux, "-S", self._socket, "kill-server"], stdin=subprocess.DEVNULL,
                           capture_output=True, env=self._client_env())
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def __enter__(self) -> "Terminal":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    # --- keys -------------------------------------------------------------

    def send_text(self, text: str) -> None:
        """Types text literally, character by character."""
        self.tmux("send-keys", "-t", self._target, "-l", text)

    def send_keys(self, *names: str) -> None:
        """Presses keys by tmux's names: Enter, Escape, Up, F1, S-F1, C-Up,
        M-x, KPEnter, C-c, BSpace, Tab, BTab, Home, NPage..."""
        self.tmux("send-keys", "-t", self._target, *names)

    def send_bytes(self, data: bytes) -> None:
        """Sends raw bytes, as a terminal would for a key it reports so."""
        self.tmux("send-keys", "-t", self._target, "-H", *[f"{b:02x}" for b in data])

    # --- screen -----------------------------------------------------------

    def rows(self) -> List[str]:
        """The screen's rows as text, trailing blanks removed; rows[0] is row 1."""
        return [line.rstrip() for line in self._capture(False)]

    def row(self, y: int) -> str:
        """Row y, counted from 1, trailing blanks removed."""
        return self.rows()[y - 1]

    def cells(self) -> List[List[Cell]]:
        """Every cell with its colours; cells()[y-1][x-1] is column x, row y."""
        return _parse_cells(self._capture(True), self.width)

    def cell(self, x: int, y: int) -> Cell:
        return self.cells()[y - 1][x - 1]

    def cursor(self) -> Tuple[int, int]:
        """The cursor's column and row, counted from 1."""
        x, y = self.display("#{cursor_x} #{cursor_y}").split()
        return int(x) + 1, int(y) + 1

    def history_size(self) -> int:
        """Rows that went up into the scroll-back."""
        return int(self.display("#{history_size}"))

    def history(self) -> List[str]:
        """The rows in the scroll-back, oldest first, trailing blanks removed."""
        size = self.history_size()
        if size == 0:
            return []
        lines = self.tmux("capture-pane", "-p", "-N", "-t", self._target, "-S", str(-size),
                          "-E", "-1").split("\n")
        return [line.rstrip() for line in lines[:size]]

    def wait_for(self, text: str, timeout: float = 5.0) -> List[str]:
        """Waits until text shows on the screen; returns the rows."""
        found = self.wait_until(lambda: any(text in row for row in self.rows()), timeout,
                                f"{text!r} on the screen")
        return self.rows() if found else []

    def wait_until(self, predicate: Callable[[], bool], timeout: float = 5.0, what: str = "") -> bool:
        deadline = time.monotonic() + timeout
        while True:
            if predicate():
                return True
            if time.monotonic() > deadline:
                raise TerminalError(f"timed out waiting for {what or predicate}; screen:\n"
                                    + "\n".join(self.rows()))
            time.sleep(0.02)

    # --- the command ------------------------------------------------------

    def pid(self, timeout: float = 5.0) -> int:
        """The command's own process id (not the wrapper's)."""
        self.wait_until(lambda: "pid" in self._state(), timeout, "the command to start")
        return int(self._state()["pid"])

    def kill(self, sig: int = signal.SIGTERM) -> None:
        """Sends a signal to the command itself."""
        os.kill(self.pid(), sig)

    def alive(self) -> bool:
        return self.display("#{pane_dead}") != "1"

    def wait_exit(self, timeout: float = 10.0) -> Ended:
        """Waits for the command to end; its exit status or signal. Read from
        the wrapper: tmux does not always learn a dead pane's status."""
        self.wait_until(lambda: "returncode" in self._state() and not self.alive(), timeout,
                        "the command to end")
        returncode = self._state()["returncode"]
        return Ended(None, -returncode) if returncode < 0 else Ended(returncode, None)

    def tty_settings(self) -> str:
        """`stty -g` of the pane's terminal now; the command must be running."""
        tty = self.display("#{pane_tty}")
        return subprocess.run(["stty", "-g", "-F", tty], check=True, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL).stdout.strip()

    def tty_before(self) -> str:
        """`stty -g` of the pane's terminal just before the command started."""
        self.wait_until(lambda: "tty_before" in self._state(), 5.0, "the wrapper to start")
        return self._state()["tty_before"]

    def tty_after(self) -> str:
        """`stty -g` of the pane's terminal just after the command ended."""
        self.wait_until(lambda: "tty_after" in self._state(), 5.0, "the command to end")
        return self._state()["tty_after"]

    # --- tmux -------------------------------------------------------------

    def tmux(self, *args: str) -> str:
        result = subprocess.run([self._tmux, "-S", self._socket, *args], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, env=self._client_env())
        if result.returncode != 0:
            raise TerminalError(f"tmux {' '.join(args)}: {result.stderr.strip()}")
        return result.stdout

    def display(self, format_: str) -> str:
        return self.tmux("display-message", "-p", "-t", self._target, format_).rstrip("\n")

    @property
    def _socket(self) -> str:
        return os.path.join(self._dir, "tmux.socket")

    @property
    def _state_path(self) -> str:
        return os.path.join(self._dir, "state.json")

    def _state(self) -> dict:
        try:
            with open(self._state_path) as f:
                return json.load(f)
        except (FileNotFoundError, json.JSONDecodeError):
            return {}

    def _capture(self, with_attributes: bool) -> List[str]:
        args = ["capture-pane", "-p", "-N", "-t", self._target]
        if with_attributes:
            args.append("-e")
        lines = self.tmux(*args).split("\n")
        return (lines + [""] * self.height)[: self.height]

    @staticmethod
    def _client_env() -> dict:
        env = dict(os.environ)
        env.pop("TMUX", None)
        return env


class Pty:
    """The command on a pseudo-terminal the test holds itself, for what tmux
    cannot do: a terminal that never answers the cursor position query, or
    one that stops taking output (a stalled link). A thread reads everything
    drawn (unless stalled) and answers the query like a terminal whose
    cursor is at `cursor`. The tty's settings are read on the master side.

        with Pty([program, tree]) as pty:
            pty.wait_for(b"Press Enter")
            pty.send(b"q")
            status = pty.wait_exit()
    """

    def __init__(self, command: List[str], *, width: int = 80, height: int = 25,
                 env: Optional[dict] = None, cwd: Optional[str] = None,
                 cursor: Optional[Tuple[int, int]] = (1, 1)):
        """cursor: where the terminal says its cursor is; None: it never answers."""
        self.command = [str(part) for part in command]
        self.size = (width, height)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/")}
        self.env.update(DEFAULT_ENV)
        self.env.update({name: str(value) for name, value in (env or {}).items()})
        self.cwd = cwd or os.getcwd()
        self.answer = cursor
        self.master = -1
        self.slave_name = ""
        self.process: Optional[subprocess.Popen] = None
        self.before: Optional[list] = None
        self.rusage = None
        self._output = bytearray()
        self._lock = threading.Lock()
        self._reading = threading.Event()
        self._reading.set()
        self._done = threading.Event()
        self._reader: Optional[threading.Thread] = None
        self._answered = 0

    def start(self) -> "Pty":
        self.master, slave = os.openpty()
        self.slave_name = os.ttyname(slave)
        width, height = self.size
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", height, width, 0, 0))
        self.before = termios.tcgetattr(self.master)

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.process = subprocess.Popen(self.command, stdin=slave, stdout=slave, stderr=slave,
                                        env=self.env, cwd=self.cwd, preexec_fn=controlling_terminal)
        os.close(slave)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def close(self) -> None:
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._reading.set()
        self._done.set()
        if self._reader:
            self._reader.join(5)
        if self.master >= 0:
            os.close(self.master)
            self.master = -1

    def __enter__(self) -> "Pty":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    @property
    def pid(self) -> int:
        return self.process.pid

    def send(self, data: bytes) -> None:
        os.write(self.master, data)

    def output(self) -> bytes:
        with self._lock:
            return bytes(self._output)

    def wait_for(self, data: bytes, timeout: float = 10.0) -> None:
        self.wait_until(lambda: data in self.output(), timeout, repr(data))

    def wait_until(self, predicate: Callable[[], bool], timeout: float = 10.0, what: str = "") -> None:
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise TerminalError(f"timed out waiting for {what or predicate}; output ends "
                                    f"{self.output()[-300:]!r}")
            time.sleep(0.005)

    def settings(self) -> list:
        return termios.tcgetattr(self.master)

    def raw(self) -> bool:
        return self.settings()[3] & termios.ICANON == 0

    def stall(self) -> None:
        """Stops reading: once the tty's buffer is full, writes find no room."""
        self._reading.clear()

    def resume(self) -> None:
        self._reading.set()

    def running(self) -> bool:
        """Whether the command has not ended yet (it is not reaped here)."""
        if self.process.returncode is not None:
            return False
        return os.waitid(os.P_PID, self.process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None

    def wait_exit(self, timeout: float = 10.0) -> int:
        """The exit status, or minus the signal that ended the command; its
        resource use is kept in self.rusage."""
        if self.process.returncode is not None:
            return self.process.returncode
        deadline = time.monotonic() + timeout
        while True:
            pid, status, self.rusage = os.wait4(self.process.pid, os.WNOHANG)
            if pid != 0:
                self.process.returncode = os.waitstatus_to_exitcode(status)
                return self.process.returncode
            if time.monotonic() > deadline:
                raise TerminalError(f"{self.command[0]} did not end; output ends "
                                    f"{self.output()[-300:]!r}")
            time.sleep(0.01)

    def _read(self) -> None:
        while not self._done.is_set():
            self._reading.wait()
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready or not self._reading.is_set():
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            with self._lock:
                self._output += data
                asked = self._output.count(b"\x1b[6n")
            if self.answer and asked > self._answered:
                self._answered = asked
                column, row = self.answer
                os.write(self.master, f"\x1b[{row};{column}R".encode())


# --- the scroll-back of real terminals ------------------------------------

class ScrollBackTerminal:
    """A command in a terminal whose scroll-back a test reads: tmux, GNU
    screen (inside tmux), and xterm and kitty on an X server of their own
    (Xvfb). Before the command starts, shell text `before` runs in the same
    terminal; the command waits until go() is called, so the test can read
    what the terminal held first. Keys are sent as a terminal sends them.

        with make_scroll_back_terminal("kitty", [program, tree], before="seq 30") as term:
            history, screen = term.text()
            term.go()
            ...
    """

    # More than any test fills; tmux's is its configuration's.
    HISTORY_LIMIT = 2000

    def __init__(self, command: List[str], *, before: str = "", width: int = 80, height: int = 25,
                 cwd: Optional[str] = None, env: Optional[dict] = None):
        self.command = [str(part) for part in command]
        self.before = before
        self.width, self.height = width, height
        self.cwd = cwd or os.getcwd()
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.environ.get("HOME", "/")}
        self.env.update(DEFAULT_ENV)
        self.env.update({name: str(value) for name, value in (env or {}).items()})
        self.dir = tempfile.mkdtemp(prefix="zarvelin-scroll-back-")

    def launcher(self) -> List[str]:
        """What the terminal runs: the wrapper of this file, which runs
        `before`, waits for go() and records how the command ends."""
        launch = os.path.join(self.dir, "launch.json")
        with open(launch, "w") as f:
            json.dump({"command": self.command, "env": self.env, "cwd": self.cwd,
                       "state": self.state_path, "before": self.before,
                       "go": os.path.join(self.dir, "go")}, f)
        return [sys.executable, os.path.abspath(__file__), "--wrap", launch]

    @property
    def state_path(self) -> str:
        return os.path.join(self.dir, "state.json")

    def wait_ready(self, timeout: float = 30.0) -> None:
        """Waits until `before` has run and the command waits for go()."""
        ready = os.path.join(self.dir, "go.ready")
        self.wait_until(lambda: os.path.exists(ready), timeout, "the lines printed before")

    def go(self) -> None:
        open(os.path.join(self.dir, "go"), "w").close()

    def returncode(self) -> Optional[int]:
        try:
            with open(self.state_path) as f:
                return json.load(f).get("returncode")
        except (FileNotFoundError, json.JSONDecodeError):
            return None

    def wait_until(self, predicate: Callable[[], bool], timeout: float, what: str) -> None:
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                try:
                    screen = "\n".join(self.text()[1])
                except TerminalError as error:
                    screen = str(error)
                raise TerminalError(f"timed out waiting for {what}; screen:\n{screen}")
            time.sleep(0.05)

    def wait_for(self, text: str, timeout: float = 30.0) -> None:
        self.wait_until(lambda: any(text in row for row in self.text()[1]), timeout, repr(text))

    def wait_exit(self, timeout: float = 30.0) -> int:
        self.wait_until(lambda: self.returncode() is not None, timeout, "the command to end")
        return self.returncode()

    def close(self) -> None:
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    # Each terminal's own: start(), send(bytes), text() -> (history, screen),
    # every row with its trailing blanks removed, the history oldest first.


class TmuxScrollBack(ScrollBackTerminal):
    def start(self):
        self.term = Terminal(self.launcher(), width=self.width, height=self.height).start()
        return self

    def send(self, data: bytes) -> None:
        self.term.send_bytes(data)

    def resize(self, columns: int, rows: int) -> None:
        self.term.tmux("resize-window", "-t", "main", "-x", str(columns), "-y", str(rows))
        self.term.width, self.term.height = columns, rows

    def text(self):
        return self.term.history(), self.term.rows()

    def close(self) -> None:
        self.term.close()
        super().close()


class ScreenScrollBack(TmuxScrollBack):
    """GNU screen, attached to a tmux pane of the same size, with a long
    scroll-back of its own; read with its hardcopy of scroll-back and
    screen."""

    def start(self):
        self.session = f"zarvelin-{os.getpid()}-{id(self)}"
        rc = os.path.join(self.dir, "screenrc")
        with open(rc, "w") as f:
            f.write(f"defscrollback {self.HISTORY_LIMIT}\nstartup_message off\n")
        self.term = Terminal(["screen", "-S", self.session, "-c", rc, *self.launcher()],
                             width=self.width, height=self.height)
        self.term.start()
        self.wait_until(lambda: self._command("select", ".").returncode == 0, 10,
                        "GNU screen to start")
        return self

    def _command(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run(["screen", "-S", self.session, "-X", *args],
                              stdin=subprocess.DEVNULL, capture_output=True)

    def text(self):
        copy = os.path.join(self.dir, "hardcopy")
        if os.path.exists(copy):
            os.unlink(copy)
        if self._command("hardcopy", "-h", copy).returncode != 0:
            raise TerminalError("GNU screen made no hardcopy")
        deadline = time.monotonic() + 5
        while not os.path.exists(copy) and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(copy, errors="replace") as f:
            lines = [line.rstrip() for line in f.read().split("\n")]
        lines = lines[:len(lines) - 1] if lines and lines[-1] == "" else lines
        return lines[:-self.height], lines[-self.height:]

    def close(self) -> None:
        if hasattr(self, "session"):
            self._command("quit")
        super().close()


_xvfb = {}


def x_display() -> str:
    """One Xvfb for the whole test run, ended when it ends."""
    if "display" not in _xvfb:
        for number in range(90, 160):
            if not os.path.exists(f"/tmp/.X{number}-lock"):
                server = subprocess.Popen(["Xvfb", f":{number}", "-screen", "0", "1600x1200x24",
                                           "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
                _xvfb.update(display=f":{number}", server=server)
                import atexit
                atexit.register(server.terminate)
                deadline = time.monotonic() + 10
                while not os.path.exists(f"/tmp/.X11-unix/X{number}") and time.monotonic() < deadline:
                    time.sleep(0.05)
                break
        else:
            raise TerminalError("no free X display")
    return _xvfb["display"]


class _XClient:
    """Key presses for an X window, as XTEST makes them (real events, which
    xterm takes: it ignores keys sent to it by other clients), and the size
    of a top-level window."""

    def __init__(self, display: str):
        import ctypes
        self.ctypes = ctypes
        self.x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                            ctypes.c_ulong]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        ulong, uint, pointer = ctypes.c_ulong, ctypes.c_uint, ctypes.POINTER
        self.x11.XGetGeometry.argtypes = [ctypes.c_void_p, ulong, pointer(ulong),
                                          pointer(ctypes.c_int), pointer(ctypes.c_int),
                                          pointer(uint), pointer(uint), pointer(uint),
                                          pointer(uint)]
        self.x11.XQueryTree.argtypes = [ctypes.c_void_p, ulong, pointer(ulong), pointer(ulong),
                                        pointer(ctypes.c_void_p), pointer(uint)]
        self.x11.XResizeWindow.argtypes = [ctypes.c_void_p, ulong, uint, uint]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise TerminalError(f"cannot open X display {display}")

    def press(self, window: int, keysym: str) -> None:
        code = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(keysym.encode()))
        self.x11.XSetInputFocus(self.display, window, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x11.XSync(self.display, 0)

    def size(self, window: int) -> Tuple[int, int]:
        """A window's width and height in pixels."""
        c = self.ctypes
        root, x, y = c.c_ulong(), c.c_int(), c.c_int()
        width, height, border, depth = c.c_uint(), c.c_uint(), c.c_uint(), c.c_uint()
        self.x11.XGetGeometry(self.display, window, c.byref(root), c.byref(x), c.byref(y),
                              c.byref(width), c.byref(height), c.byref(border), c.byref(depth))
        return width.value, height.value

    def top_level(self, window: int) -> int:
        """The window's ancestor just below the root (there is no window
        manager on the test's server)."""
        c = self.ctypes
        while True:
            root, parent, children, count = c.c_ulong(), c.c_ulong(), c.c_void_p(), c.c_uint()
            self.x11.XQueryTree(self.display, window, c.byref(root), c.byref(parent),
                                c.byref(children), c.byref(count))
            if children:
                self.x11.XFree(children)
            if parent.value == root.value:
                return window
            window = parent.value

    def resize(self, window: int, width: int, height: int) -> None:
        self.x11.XResizeWindow(self.display, window, width, height)
        self.x11.XSync(self.display, 0)

    def close(self) -> None:
        self.x11.XCloseDisplay(self.display)


class XtermScrollBack(ScrollBackTerminal):
    """xterm, whose scroll-back and screen its print-everything action (on
    F12 here) writes to a file; keys are pressed for real (XTEST)."""

    KEYSYMS = {b"\r": "Return", b"x": "x", b"q": "q"}

    def start(self):
        self.printed = os.path.join(self.dir, "printed")
        self.window_file = os.path.join(self.dir, "window")
        launcher = ["sh", "-c", 'echo "$WINDOWID" >"$0"; exec "$@"', self.window_file,
                    *self.launcher()]
        resources = [
            f"XTerm*printerCommand: cat > {self.printed}",
            "XTerm*printAttributes: 0",
            f"XTerm*saveLines: {self.HISTORY_LIMIT}",
            "XTerm*VT100.translations: #override <Key>F12: print-everything()",
            "XTerm*utf8: 1",
            "XTerm*internalBorder: 0",
        ]
        arguments = [argument for resource in resources for argument in ("-xrm", resource)]
        self.process = subprocess.Popen(
            ["xterm", "-hold", "-geometry", f"{self.width}x{self.height}", *arguments, "-e",
             *launcher], env={**os.environ, **self.env, "DISPLAY": x_display()},
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not (os.path.exists(self.window_file) and open(self.window_file).read().strip()):
            if time.monotonic() > deadline:
                raise TerminalError("xterm did not start")
            time.sleep(0.05)
        self.window = int(open(self.window_file).read())
        self.keyboard = _XClient(x_display())
        width, height = self.keyboard.size(self.window)
        self.cell = (width // self.width, height // self.height)
        return self

    def resize(self, columns: int, rows: int) -> None:
        self.keyboard.resize(self.keyboard.top_level(self.window), columns * self.cell[0],
                             rows * self.cell[1])

    def send(self, data: bytes) -> None:
        self.keyboard.press(self.window, self.KEYSYMS[data])

    def text(self):
        if os.path.exists(self.printed):
            os.unlink(self.printed)
        self.keyboard.press(self.window, "F12")
        deadline = time.monotonic() + 5
        lines: List[str] = []
        while time.monotonic() < deadline:
            if os.path.exists(self.printed):
                with open(self.printed, errors="replace") as f:
                    lines = [line.rstrip() for line in f.read().split("\n")]
                if len(lines) > self.height:
                    break
            time.sleep(0.05)
        lines = lines[:-1]
        return lines[:-self.height], lines[-self.height:]

    def close(self) -> None:
        if hasattr(self, "keyboard"):
            self.keyboard.close()
        self.process.kill()
        self.process.wait()
        super().close()


class KittyScrollBack(ScrollBackTerminal):
    """kitty (software OpenGL), read and typed into by its remote control."""

    def start(self):
        self.socket = "unix:" + os.path.join(self.dir, "kitty.socket")
        options = ["allow_remote_control=yes", f"initial_window_width={self.width}c",
                   f"initial_window_height={self.height}c", "remember_window_size=no",
                   f"scrollback_lines={self.HISTORY_LIMIT}", "placement_strategy=top-left",
                   "cursor_blink_interval=0", "window_padding_width=0"]
        arguments = [argument for option in options for argument in ("-o", option)]
        self.process = subprocess.Popen(
            ["kitty", "--hold", "--listen-on", self.socket, *arguments, *self.launcher()],
            env={**os.environ, **self.env, "DISPLAY": x_display(), "LIBGL_ALWAYS_SOFTWARE": "1"},
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while self._remote("ls").returncode != 0:
            if time.monotonic() > deadline:
                raise TerminalError("kitty did not start")
            time.sleep(0.1)
        return self

    def resize(self, columns: int, rows: int) -> None:
        self._remote("resize-os-window", "--unit", "cells", "--width", str(columns),
                     "--height", str(rows))

    def _remote(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run(["kitty", "@", "--to", self.socket, *args], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)

    def send(self, data: bytes) -> None:
        self._remote("send-text", data.decode("latin-1").encode("unicode_escape").decode())

    def text(self):
        every = [line.rstrip() for line in self._remote("get-text", "--extent", "all").stdout.split("\n")]
        screen = [line.rstrip() for line in self._remote("get-text", "--extent", "screen").stdout.split("\n")]
        screen = (screen + [""] * self.height)[:self.height]
        every = every[:len(every) - 1] if every and every[-1] == "" else every
        history = every[:max(0, len(every) - self.height)]
        return history, screen

    def close(self) -> None:
        self.process.kill()
        self.process.wait()
        super().close()


SCROLL_BACK_TERMINALS = {"tmux": TmuxScrollBack, "screen": ScreenScrollBack,
                         "xterm": XtermScrollBack, "kitty": KittyScrollBack}


def missing_for(terminal: str) -> Optional[str]:
    """The program a terminal needs that is not installed, or None."""
    needs = {"tmux": ["tmux"], "screen": ["tmux", "screen"], "xterm": ["Xvfb", "xterm"],
             "kitty": ["Xvfb", "kitty"]}[terminal]
    return next((tool for tool in needs if shutil.which(tool) is None), None)


_SGR = re.compile(r"\x1b\[([0-9;:]*)m")


def _colour(params: List[int], i: int) -> Tuple[Union[int, Tuple[int, int, int]], int]:
    """A 38/48 extended colour starting at params[i]; its value and length."""
    if i + 1 < len(params) and params[i + 1] == 5 and i + 2 < len(params):
        return params[i + 2], 3
    if i + 1 < len(params) and params[i + 1] == 2 and i + 4 < len(params):
        return tuple(params[i + 2: i + 5]), 5
    return None, len(params) - i


def _apply_sgr(state: dict, text: str) -> None:
    params = [int(p) if p else 0 for p in re.split("[;:]", text)] if text else [0]
    i = 0
    while i < len(params):
        p = params[i]
        step = 1
        if p == 0:
            state.update(fg=None, bg=None, bold=False, reverse=False)
        elif p == 1:
            state["bold"] = True
        elif p == 22:
            state["bold"] = False
        elif p == 7:
            state["reverse"] = True
        elif p == 27:
            state["reverse"] = False
        elif 30 <= p <= 37:
            state["fg"] = p - 30
        elif 90 <= p <= 97:
            state["fg"] = p - 90 + 8
        elif p == 39:
            state["fg"] = None
        elif 40 <= p <= 47:
            state["bg"] = p - 40
        elif 100 <= p <= 107:
            state["bg"] = p - 100 + 8
        elif p == 49:
            state["bg"] = None
        elif p in (38, 48):
            value, step = _colour(params, i)
            state["fg" if p == 38 else "bg"] = value
        i += step


def _parse_cells(lines: List[str], width: int) -> List[List[Cell]]:
    """Cells from `capture-pane -e` output; its colours carry over from row to row."""
    state = {"fg": None, "bg": None, "bold": False, "reverse": False}
    screen = []
    for line in lines:
        row: List[Cell] = []
        at = 0
        while at < len(line):
            sgr = _SGR.match(line, at)
            if sgr:
                _apply_sgr(state, sgr.group(1))
                at = sgr.end()
                continue
            char = line[at]
            at += 1
            row.append(Cell(char, **state))
            if unicodedata.east_asian_width(char) in ("W", "F"):
                row.append(Cell("", **state))
        blank = Cell(" ", None, None)
        screen.append((row + [blank] * width)[:width])
    return screen


# --- the wrapper, run inside the pane -------------------------------------

_KEYBOARD_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP, signal.SIGTTOU)


def _stty() -> Optional[str]:
    result = subprocess.run(["stty", "-g"], capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else None


def _save(path: str, state: dict) -> None:
    with open(path + ".new", "w") as f:
        json.dump(state, f)
    os.replace(path + ".new", path)


def _foreground_job() -> None:
    """In the command, before it starts: a process group of its own, in the
    terminal's foreground, with the keyboard's signals at their defaults."""
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpgrp())
    for sig in _KEYBOARD_SIGNALS:
        signal.signal(sig, signal.SIG_DFL)


def _wrap(launch_path: str) -> None:
    with open(launch_path) as f:
        launch = json.load(f)
    # Ctrl+\ leaves no core file in the test's directories.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    if launch.get("before"):
        subprocess.run(["sh", "-c", launch["before"]], check=True)
    if launch.get("go"):
        open(launch["go"] + ".ready", "w").close()
        while not os.path.exists(launch["go"]):
            time.sleep(0.02)
    state = {"tty_before": _stty()}
    _save(launch["state"], state)
    for sig in _KEYBOARD_SIGNALS:
        signal.signal(sig, signal.SIG_IGN)
    child = subprocess.Popen(launch["command"], env=launch["env"], cwd=launch["cwd"],
                             preexec_fn=_foreground_job)
    state["pid"] = child.pid
    _save(launch["state"], state)
    returncode = child.wait()
    os.tcsetpgrp(0, os.getpgrp())
    state.update(tty_after=_stty(), returncode=returncode)
    _save(launch["state"], state)
    if returncode < 0:
        # End by the same signal, so the pane's status is the command's.
        signal.signal(-returncode, signal.SIG_DFL)
        os.kill(os.getpid(), -returncode)
        time.sleep(1)
    sys.exit(returncode)


if __name__ == "__main__" and len(sys.argv) == 3 and sys.argv[1] == "--wrap":
    _wrap(sys.argv[2])
