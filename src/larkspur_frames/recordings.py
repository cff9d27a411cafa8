"""Recordings: a directory of frame files, a stream file of frames back to back,
or a single frame file, seen as one sequence of named frames."""

from __future__ import annotations

import mmap
import os
import re
from collections.abc import Sequence
from typing import NamedTuple, Optional, SupportsIndex, Union, overload

from ._native import FRAME_SIZE, Frame, decode_frame, read_frame

PathArgument = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

FRAME_SUFFIX = ".raw"


class FrameLocation(NamedTuple):
    """Where one frame of a recording lives: a whole file (stream_index None)
    or the frame at stream_index in a stream file."""

    name: str
    path: str
    stream_index: Optional[int]


def as_path(path: PathArgument) -> str:
    """The path as text, undecodable bytes kept as surrogates (os.fsdecode)."""
    return os.fsdecode(os.fspath(path))


# A name's components, each split into text and numbers, then the whole name.
NaturalKey = tuple[Union[tuple[Union[str, int], ...], str], ...]


def natural_key(name: str) -> NaturalKey:
    """Orders names component by component, digit runs as numbers: f2 before f10."""
    return tuple(
        tuple(int(part) if index % 2 else part for index, part in enumerate(re.split(r"(\d+)", component)))
        for component in name.split("/")
    ) + (name,)


def stem(path: str) -> str:
    return os.path.splitext(os.path.basename(path))[0]


def directory_frames(directory: str) -> list[FrameLocation]:
    def fail(error: OSError) -> None:
        raise error

    found = []
    for folder, _, files in os.walk(directory, onerror=fail):
        for file in files:
            if file.endswith(FRAME_SUFFIX):
                path = os.path.join(folder, file)
                name = os.path.relpath(path, directory)[: -len(FRAME_SUFFIX)].replace(os.sep, "/")
                found.append(FrameLocation(name, path, None))
    found.sort(key=lambda location: natural_key(location.name))
    return found


def stream_frame_count(path: str, size: int) -> int:
    if size == 0 or size % FRAME_SIZE:
        raise ValueError(f"{path!r} holds {size} bytes, which is not a whole number of {FRAME_SIZE}-byte frames")
    return size // FRAME_SIZE


def locate_frames(path: PathArgument) -> list[FrameLocation]:
    """The frames of a recording, in order; raises OSError for a path that
    cannot be read and ValueError for a file of a size no frame or stream has."""
    text = as_path(path)
    status = os.stat(text)
    if os.path.isdir(text):
        return directory_frames(text)
    count = stream_frame_count(text, status.st_size)
    if count == 1:
        return [FrameLocation(stem(text), text, None)]
    width = max(6, len(str(count - 1)))
    return [FrameLocation(f"{stem(text)}/{index:0{width}d}", text, index) for index in range(count)]


class SourceIdentity(NamedTuple):
    """What identifies a source file as it was read: fstat of the descriptor
    the frame's bytes came from."""

    device: int
    inode: int
    size: int
    mtime_ns: int
    ctime_ns: int

    @classmethod
    def of(cls, status: os.stat_result) -> SourceIdentity:
        return cls(status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns)


def read_location(location: FrameLocation) -> tuple[Frame, SourceIdentity]:
    """Reads and decodes the frame at `location` with one positioned read of
    its bytes, and says which file they came from. Raises OSError when the
    file cannot be opened or read and ValueError when it no longer holds the
    frame."""
    descriptor = os.open(location.path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        status = os.fstat(descriptor)
        offset = (location.stream_index or 0) * FRAME_SIZE
        data = os.pread(descriptor, FRAME_SIZE, offset)
    finally:
        os.close(descriptor)
    return decode_frame(data), SourceIdentity.of(status)


def stream_frame(mapping: mmap.mmap, index: int) -> Frame:
    """Decodes one frame of a mapped stream; only its pages are touched."""
    with memoryview(mapping) as whole, whole[index * FRAME_SIZE : (index + 1) * FRAME_SIZE] as part:
        return decode_frame(part)


def map_file(path: str) -> mmap.mmap:
    with open(path, "rb") as file:
        return mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)


class Recording(Sequence[Frame]):
    """The frames of a recording, read and decoded on access. A stream file
    stays mapped, never read whole, until close() or the end of a with block."""

    def __init__(self, path: PathArgument) -> None:
        self.path = as_path(path)
        self.locations = locate_frames(self.path)
        self.names = [location.name for location in self.locations]
        streamed = any(location.stream_index is not None for location in self.locations)
        self._mapping: Optional[mmap.mmap] = map_file(self.path) if streamed else None

    def __len__(self) -> int:
        return len(self.locations)

    @overload
    def __getitem__(self, index: SupportsIndex) -> Frame: ...

    @overload
    def __getitem__(self, index: slice) -> list[Frame]: ...

    def __getitem__(self, index: Union[SupportsIndex, slice]) -> Union[Frame, list[Frame]]:
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        location = self.locations[index]
        if location.stream_index is None:
            return read_frame(location.path)
        if self._mapping is None:
            raise ValueError("the recording is closed")
        return stream_frame(self._mapping, location.stream_index)

    def close(self) -> None:
        if self._mapping is not None:
            self._mapping.close()
            self._mapping = None

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<Recording {self.path!r}, {len(self)} frames>"


def open_recording(path: PathArgument) -> Recording:
    """A directory (its *.raw files, recursively), a stream file of N frames,
    or one frame file, as a sequence of frames with .names."""
    return Recording(path)
