"""The output directories of a running conversion: each one's lock held, its
index's rows in memory, the commits of the run appended to its journal and
folded into index.csv when the run ends; and which frames they show up to date.

A frame's images are published by the process that holds OUT: the workers
write them to temporary files, and commit() renames them into place as it
records their rows. So no image of a run that no longer holds OUT (a chunk
still running on a cluster after Ctrl-C) ever lands at an image path.
"""

from __future__ import annotations

import contextlib
import os
import stat
from collections.abc import Iterable, Sequence
from typing import NamedTuple, Optional

from . import temporaries
from .index import (
    ConversionSettings,
    IndexRow,
    OutputLock,
    StoredImage,
    added_record,
    dropped_record,
    image_path_problem,
    journal_header,
    journal_path,
    read_rows,
    write_index,
)
from .names import display_name
from .planning import FrameTask
from .recordings import SourceIdentity


class Publication(NamedTuple):
    """A converted frame's row and the temporary files that hold its images."""

    row: IndexRow
    temporaries: tuple[str, str]  # depth, grey
    targets: tuple[str, str]


class Output:
    """An output directory while a conversion runs."""

    def __init__(self, out: str, temp_tag: str) -> None:
        self.out = out
        self.temp_tag = temp_tag
        os.makedirs(out, exist_ok=True)
        self.lock = OutputLock(out)
        self.journal = -1
        try:
            self.removed_temporaries = temporaries.remove_dead_temporaries(out, temp_tag)
            self.rows, unfolded = rows_to_resume(out)
            # What a run that died committed, or an index that does not parse,
            # becomes index.csv before any work.
            if unfolded:
                self.fold()
        except BaseException:
            self.lock.release()
            raise

    def append(self, records: bytes) -> None:
        """Appends whole records to the journal, which the first commit of the
        run makes, with the columns it holds."""
        if self.journal < 0:
            path = journal_path(self.out)
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)  # whatever took its name: a journal is only ever this run's
            self.journal = os.open(
                path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666
            )
            records = journal_header() + records
        view = memoryview(records)
        while view:
            view = view[os.write(self.journal, view) :]

    def add(self, row: IndexRow) -> None:
        """Records a row whose images are already in place (a skipped frame
        whose camera alone changed)."""
        self.append(added_record(row))
        self.rows[row.name] = row

    def commit(self, publications: Sequence[Publication]) -> list[tuple[str, str]]:
        """Publishes the frames' images and records their rows; returns
        (name, reason) of each frame whose images could not be put in place.
        A frame's old row goes before its new images land, so that no row
        ever names images that are not the ones it describes; images that
        its old row named and the new one does not (another depth format)
        are removed once the new row is recorded."""
        if not publications:
            return []
        replaced = {
            publication.row.name: self.rows[publication.row.name]
            for publication in publications
            if publication.row.name in self.rows
        }
        if replaced:
            self.append(b"".join(dropped_record(name) for name in replaced))
            for name in replaced:
                del self.rows[name]
        published, refused = [], []
        for publication in publications:
            reason = publish(publication)
            if reason is None:
                published.append(publication.row)
            else:
                refused.append((publication.row.name, reason))
        if published:
            self.append(b"".join(added_record(row) for row in published))
            for row in published:
                self.rows[row.name] = row
        for row in published:
            old = replaced.get(row.name)
            if old is not None:
                remove_former_images(self.out, old, row)
        return refused

    def fold(self) -> None:
        """Writes index.csv whole from the rows, and ends the journal."""
        write_index(self.out, self.rows.values(), self.temp_tag)
        if self.journal >= 0:
            os.close(self.journal)
            self.journal = -1
        with contextlib.suppress(FileNotFoundError):
            os.unlink(journal_path(self.out))

    def close(self) -> None:
        """Folds the run's commits, if it made any, and releases OUT."""
        try:
            if self.journal >= 0:
                self.fold()
        finally:
            self.lock.release()


def publish(publication: Publication) -> Optional[str]:
    """Renames the two temporary files over their targets; the reason when it
    cannot, having removed what was left of them."""
    for temporary, target in zip(publication.temporaries, publication.targets):
        try:
            os.replace(temporary, target)
        except OSError as error:
            for left in publication.temporaries:
                with contextlib.suppress(OSError):
                    os.unlink(left)
            if isinstance(error, IsADirectoryError) or os.path.isdir(target):
                return f"{display_name(target)} is a directory, so the image cannot be put there"
            return f"{display_name(target)}: {error.strerror}"
    return None


def remove_former_images(out: str, old: IndexRow, new: IndexRow) -> None:
    """Removes the images of a frame's replaced row that the new row does not
    name: files the project wrote, inside OUT, and regular files only."""
    for former in {old.depth, old.grey} - {new.depth, new.grey}:
        if image_path_problem(former) is not None:
            continue
        path = os.path.join(out, *former.split("/"))
        with contextlib.suppress(OSError):
            if stat.S_ISREG(os.lstat(path).st_mode):
                os.unlink(path)


def rows_to_resume(out: str) -> tuple[dict[str, IndexRow], bool]:
    """The rows of OUT's index by name, and whether index.csv must be written
    anew: a journal is left by a run that did not finish, and an index that
    does not parse is replaced (its frames are converted again)."""
    try:
        rows = read_rows(out)
    except FileNotFoundError:
        return {}, False
    except ValueError:
        return {}, True
    return rows, os.path.lexists(journal_path(out))


def source_identity(path: str, known: dict[str, Optional[SourceIdentity]]) -> Optional[SourceIdentity]:
    """The identity of the file at `path` now; None when it cannot be had."""
    if path not in known:
        try:
            known[path] = SourceIdentity.of(os.stat(path))
        except (OSError, ValueError):
            known[path] = None
    return known[path]


def image_is_whole(path: str, stored: Optional[StoredImage]) -> bool:
    """The cheap check of resume: a regular file, of the recorded size when
    the row records one."""
    try:
        status = os.lstat(path)
    except (OSError, ValueError):
        return False
    return stat.S_ISREG(status.st_mode) and (stored is None or status.st_size == stored.size)


def is_current(
    row: Optional[IndexRow],
    task: FrameTask,
    settings: ConversionSettings,
    identities: dict[str, Optional[SourceIdentity]],
) -> bool:
    """Whether the row shows the task's frame converted from its source as it
    is now, with these settings (the camera aside, which changes no image),
    and both its images are there, whole."""
    return (
        row is not None
        and row.settings.image_settings() == settings.image_settings()
        and row.stream_index == task.stream_index
        and row.identity == source_identity(task.source, identities)
        and image_is_whole(task.depth_path, row.depth_stored)
        and image_is_whole(task.grey_path, row.grey_stored)
    )


def open_outputs(directories: Iterable[str], temp_tag: str, stack: contextlib.ExitStack) -> dict[str, Output]:
    """Locks each output directory; raises ValueError when two of the names
    are one directory (a link to it), which one run cannot lock twice."""
    outputs: dict[str, Output] = {}
    seen: dict[tuple[int, int], str] = {}
    for directory in sorted(directories):
        os.makedirs(directory, exist_ok=True)
        status = os.stat(directory)
        other = seen.setdefault((status.st_dev, status.st_ino), directory)
        if other != directory:
            raise ValueError(
                f"{display_name(other)} and {display_name(directory)} are one directory, so its frames "
                "would be converted twice; name it once"
            )
        output = Output(directory, temp_tag)
        stack.callback(output.close)
        outputs[directory] = output
    return outputs
