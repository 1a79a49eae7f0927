"""The tree each packaged program sweeps once, and what it must show.

THUMBS.DB in three letter cases goes; names that only look like it stay.
"""

import os
import shutil
import sys
import tempfile
from pathlib import Path

E2E = Path(__file__).resolve().parents[1] / "e2e"

DELETED = ("THUMBS.DB", "a/thumbs.db", "a/b/Thumbs.Db")
KEPT = ("THUMBS.DB.BAK", "a/XTHUMBS.DB", "a/b/thumbs.db.txt", "a/b/c/photo.jpg")

PROMPT = " Press Enter - to DELETE, else Esc - quit?"
FINAL = " Have a nice DOS ! press any key..."
# The rows that end a sweep of the tree.
SUMMARY = [" Process Ok !", f" Files Deleted : {len(DELETED)}", FINAL]


def banner(version):
    """The banner's first row, naming the version."""
    return f" ZARVELIN v{version}, by Vesk edition, (Norr-Kavesh compiled)"


def make(root):
    for name in DELETED + KEPT:
        path = Path(root) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"thumbnails")


def left(root):
    """The tree's names still there, in the order of DELETED and KEPT."""
    return [name for name in DELETED + KEPT if os.path.lexists(Path(root) / name)]


def summary(rows):
    """The rows from " Process Ok !" on (three of them), or all rows when it is missing."""
    return rows[rows.index(SUMMARY[0]):][:3] if SUMMARY[0] in rows else rows


def sweep_in_terminal(test, program, version):
    """program sweeps a fresh tree in a real terminal (tmux): its banner names
    version, Enter deletes exactly the THUMBS.DB files, the summary counts
    them, and a key ends it with status 0."""
    sys.path.insert(0, str(E2E))
    from terminal import Ended, Terminal

    root = tempfile.mkdtemp(prefix="zarvelin-package-")
    test.addCleanup(shutil.rmtree, root)
    make(root)
    with Terminal([program, root]) as term:
        rows = term.wait_for(PROMPT)
        test.assertEqual(rows[0], banner(version))
        term.send_keys("Enter")
        rows = term.wait_for(FINAL)
        test.assertEqual(summary(rows), SUMMARY)
        term.send_text("x")
        test.assertEqual(term.wait_exit(), Ended(0, None))
    test.assertEqual(left(root), list(KEPT))
