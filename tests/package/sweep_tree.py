"""The tree each packaged program sweeps once, and what it must show.

THUMBS.DB in three letter cases goes; names that only look like it stay.
"""

import os
from pathlib import Path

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
