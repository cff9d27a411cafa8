"""The output directories of a running conversion: each one's lock held and
its index's rows in memory, and which frames they show up to date."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterable
from typing import Optional

from . import temporaries
from .dataset import ConversionSettings, IndexRow, OutputLock, read_index, write_index
from .planning import FrameTask
from .recordings import SourceIdentity


class Output:
    """An output directory while a conversion runs: its lock held, its index's
    rows in memory and written back whole."""

    def __init__(self, out: str, temp_tag: str) -> None:
        self.out = out
        self.temp_tag = temp_tag
        os.makedirs(out, exist_ok=True)
        self.lock = OutputLock(out)
        try:
            self.removed_temporaries = temporaries.remove_dead_temporaries(out, temp_tag)
            self.rows, self.changed = rows_to_resume(out)
        except BaseException:
            self.lock.release()
            raise

    def drop(self, name: str) -> None:
        if self.rows.pop(name, None) is not None:
            self.changed = True

    def add(self, row: IndexRow) -> None:
        self.rows[row.name] = row
        self.changed = True

    def commit(self) -> None:
        if self.changed:
            write_index(self.out, list(self.rows.values()), self.temp_tag)
            self.changed = False


def rows_to_resume(out: str) -> tuple[dict[str, IndexRow], bool]:
    """The rows of OUT's index by name, and whether the index must be written
    anew. An index that does not parse is replaced: its frames are converted again."""
    try:
        return {row.name: row for row in read_index(out)}, False
    except FileNotFoundError:
        return {}, False
    except ValueError:
        return {}, True


def source_identity(path: str, known: dict[str, Optional[SourceIdentity]]) -> Optional[SourceIdentity]:
    """The identity of the file at `path` now; None when it cannot be had."""
    if path not in known:
        try:
            known[path] = SourceIdentity.of(os.stat(path))
        except (OSError, ValueError):
            known[path] = None
    return known[path]


def is_current(row: Optional[IndexRow], task: FrameTask, settings: ConversionSettings,
               identities: dict[str, Optional[SourceIdentity]]) -> bool:
    """Whether the row shows the task's frame converted from its source as it
    is now, with these settings (the camera aside, which changes no image),
    and both its images are there."""
    return (row is not None and row.settings.image_settings() == settings.image_settings()
            and row.stream_index == task.stream_index
            and row.identity == source_identity(task.source, identities)
            and os.path.exists(task.depth_path) and os.path.exists(task.grey_path))


def open_outputs(directories: Iterable[str], temp_tag: str, stack: contextlib.ExitStack) -> dict[str, Output]:
    outputs = {}
    for directory in sorted(directories):
        output = Output(directory, temp_tag)
        stack.callback(output.lock.release)
        outputs[directory] = output
    return outputs
