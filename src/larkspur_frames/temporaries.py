"""Temporary files: which of them a conversion may remove.

Every file larkspur writes whole (an image, a preview, a dataset's index) is
first written to a temporary file beside its target, named by the native
writer's rule (".<name>.<tag>.<16 hex digits>.tmp"), and then renamed over
it. The rule exists once, in the native writer; _native.temporary_tag reads
it back.

A conversion tags its temporaries "larkspur-<32 hex digits>", a tag of its own,
and holds the lock of its output directory for as long as it runs. So once a
conversion holds that lock, any temporary with a conversion's tag where
conversions write them (the index's beside it, the images' below depth/ and
grey/) was left by one that is no longer running: a process that died, or a
worker of a cluster that died mid-write or whose images were never
published. Elsewhere in the output directory, which may be the recording's
own, such a name may be anyone's file, even a frame about to be converted.
"""

from __future__ import annotations

import os
import re
import uuid
from collections.abc import Collection, Iterable, Iterator
from typing import Optional

from ._native import temporary_tag
from .camera import CAMERA_FILE
from .index import INDEX_FILE

BATCH_TAG_PREFIX = "larkspur-"
BATCH_TAG = re.compile(r"larkspur-[0-9a-f]{32}")

# A file as the system knows it, whatever path or link leads to it: (device, inode).
FileKey = tuple[int, int]


def new_batch_tag() -> str:
    """A conversion's own tag for its temporary files."""
    return BATCH_TAG_PREFIX + uuid.uuid4().hex


def tag_of(file_name: str) -> Optional[str]:
    """The tag of a temporary file's name; None for any other name."""
    return temporary_tag(file_name)


def batch_tag_of(file_name: str) -> Optional[str]:
    """The tag of a conversion's temporary file's name; None for any other name."""
    tag = tag_of(file_name)
    return tag if tag is not None and BATCH_TAG.fullmatch(tag) else None


def batch_temporaries(directory: str) -> Iterator[tuple[str, str]]:
    """(path, tag) of every temporary file with a conversion's tag in
    `directory` and below it. A directory that cannot be listed holds none
    that could be removed."""
    for folder, _, files in os.walk(directory):
        for file in files:
            tag = batch_tag_of(file)
            if tag is not None:
                yield os.path.join(folder, file), tag


def remove_files(paths: Iterable[str]) -> int:
    removed = 0
    for path in paths:
        try:
            os.remove(path)
            removed += 1
        except FileNotFoundError:
            pass
    return removed


def remove_temporaries_of_batch(directories: Iterable[str], tag: str) -> int:
    """Removes the temporary files tagged `tag` that lie directly in
    `directories`; returns how many went."""
    paths: list[str] = []
    for directory in set(directories):
        try:
            names = os.listdir(directory)
        except OSError:
            continue
        paths.extend(os.path.join(directory, name) for name in names if tag_of(name) == tag)
    return remove_files(paths)


def remove_dead_temporaries(out: str, live_tag: str, kept: Collection[FileKey] = ()) -> int:
    """Removes every conversion's temporary file where a conversion writes
    them: its index's beside the index in the output directory `out`, and any
    below its depth and grey directories; except those of the conversion
    tagged `live_tag`, and the files `kept` names (the run's own sources,
    whose names may look the same). Only the holder of the directory's lock
    may call this: then no other conversion is writing there."""
    index_folder = [
        (os.path.join(out, name), batch_tag_of(name)) for name in os.listdir(out) if is_store_temporary(name)
    ]
    found = [(path, tag) for path, tag in index_folder if tag is not None]
    for images in ("depth", "grey"):
        found.extend(batch_temporaries(os.path.join(out, images)))
    return remove_files(path for path, tag in found if tag != live_tag and not (kept and file_key(path) in kept))


def is_store_temporary(file_name: str) -> bool:
    """Whether a name beside the index can be the temporary file of the
    index or of camera.json, the only ones a conversion writes there under
    its tag; that folder may hold anything of the user's, frames too."""
    return file_name.startswith((f".{INDEX_FILE}.", f".{CAMERA_FILE}."))


def remove_dead_temporaries_below(directory: str, live_tag: str) -> int:
    """Removes every run's temporary file in `directory` and below it, but
    those of the run tagged `live_tag`: for a folder that only the store
    writes (points/), whose lock the caller holds."""
    return remove_files(path for path, tag in batch_temporaries(directory) if tag != live_tag)


def file_key(path: str) -> Optional[FileKey]:
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return None
    return status.st_dev, status.st_ino


def sources_named_like_temporaries(sources: Iterable[str]) -> set[FileKey]:
    """The files among `sources` whose name is that of a conversion's
    temporary file, which the removal of dead temporaries must spare."""
    return {
        key
        for source in set(sources)
        if source.endswith(".tmp") and batch_tag_of(os.path.basename(source)) is not None
        for key in [file_key(source)]
        if key is not None
    }
