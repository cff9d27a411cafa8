"""How the package and the command show names and failures: paths as text,
names that are not UTF-8 or do not print shown with escapes. Light to import,
so the command's messages cost neither NumPy nor the extension."""

from __future__ import annotations

import os
import stat
from typing import Union

PathArgument = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def as_path(path: PathArgument) -> str:
    """The path as text, undecodable bytes kept as surrogates (os.fsdecode)."""
    return os.fsdecode(os.fspath(path))


def display_name(text: str) -> str:
    """A name or path as every message and command shows it: bytes that are
    not UTF-8 (kept by os.fsdecode as surrogates) as \\xNN, and characters
    that do not print, such as a newline, as Python writes them in a string
    (\\n, \\x1b, \\u200b); everything else as it is."""
    if text.isprintable():
        return text
    return "".join(escaped_character(character) for character in text)


def escaped_character(character: str) -> str:
    if "\udc80" <= character <= "\udcff":
        return f"\\x{ord(character) - 0xDC00:02x}"
    if character.isprintable():
        return character
    return character.encode("unicode_escape").decode("ascii")


def error_message(error: BaseException) -> str:
    """An exception as one line of a report: an OSError as its file and the
    system's reason, other exceptions as their text, names shown by display_name."""
    if isinstance(error, OSError) and error.strerror:
        if error.filename is None:
            return error.strerror
        return f"{display_name(as_path(error.filename))}: {error.strerror}"
    return display_name(str(error))


def file_kind(mode: int) -> str:
    """What a file of st_mode `mode` is, for messages: "a FIFO", "a directory", ..."""
    kinds = (
        (stat.S_ISDIR, "a directory"),
        (stat.S_ISLNK, "a symbolic link"),
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISSOCK, "a socket"),
        (stat.S_ISCHR, "a character device"),
        (stat.S_ISBLK, "a block device"),
    )
    return next((kind for test, kind in kinds if test(mode)), "not a regular file")


class NotRegularFile(ValueError):
    """A file of a dataset that is something else than a regular file."""


def read_regular_file(path: str) -> bytes:
    """The bytes of the file at `path`, a small file of a dataset (its index,
    journal or camera). Opened without blocking, so that a FIFO or a device
    in its place is refused at once (ValueError, naming it), never waited on.
    Raises OSError when it cannot be opened or read."""
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with os.fdopen(descriptor, "rb") as file:
        mode = os.fstat(descriptor).st_mode
        if not stat.S_ISREG(mode):
            kind = file_kind(mode)
            raise NotRegularFile(
                f"{display_name(path)} is {kind}" + (", not a regular file" if kind.startswith("a ") else "")
            )
        return file.read()
