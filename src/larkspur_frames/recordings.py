"""Recordings: a directory of frame files, a stream file of frames back to back,
or a single frame file, seen as one sequence of named frames.

Every frame is read by the extension's one reader of frame files (read_frame,
Recording[i], Recording.stack and convert alike): one positioned read of the
file, opened without blocking and closed again, so a recording holds no
descriptor between frames, a FIFO never stalls it, and a file cut short while
it is read is a ValueError naming the file and the frame.
"""

from __future__ import annotations

import contextlib
import copy
import errno
import operator
import os
import re
import stat
import sys
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple, Optional, SupportsIndex, Union, cast, overload

from ._native import FRAME_SIZE, Frame, fill_planes, read_frame_file, read_located
from .names import PathArgument, as_path, display_name, file_kind

if TYPE_CHECKING:
    import numpy.typing as npt


FRAME_SUFFIX = ".raw"
FRAME_ROWS, FRAME_COLUMNS = 240, 320

# What Recording.stack fills, and what it may convert the planes to.
PLANES = ("depth", "grey")
# NumPy is imported by what uses it, so conversion starts without it.
STACK_DTYPES = ("uint16", "int32", "uint32", "int64", "float32", "float64")


class FrameLocation(NamedTuple):
    """Where one frame of a recording lives: a whole file (stream_index None)
    or the frame at stream_index in a stream file. `error` is set when the
    directory walk could not look at the entry; reading it raises that error."""

    name: str
    path: str
    stream_index: Optional[int]
    error: Optional[OSError] = None


# A name's components, each split into text and numbers, then the whole name.
NaturalKey = tuple[tuple[tuple[Union[str, int], ...], ...], str]


DIGIT_RUNS = re.compile(r"(\d+)")
# A component whose only digits end it, as most frame names are (f0000123): what splitting
# it by DIGIT_RUNS gives, the text, the number and the empty text after it, from one match.
ONE_TRAILING_NUMBER = re.compile(r"([^\d/]*)(\d+)")


def natural_key(name: str) -> NaturalKey:
    """Orders names component by component, digit runs as numbers: f2 before
    f10, take1 before take1/f1. Every component splits into text, number,
    text, ..., so any two keys compare; equal keys fall back to the name."""
    return tuple(map(component_key, name.split("/"))), name


def component_key(component: str) -> tuple[Union[str, int], ...]:
    match = ONE_TRAILING_NUMBER.fullmatch(component)
    if match is not None:
        return match[1], int(match[2]), ""
    return tuple(int(part) if index % 2 else part for index, part in enumerate(DIGIT_RUNS.split(component)))


def stem(path: str) -> str:
    return os.path.splitext(os.path.basename(path))[0]


SUFFIX_LENGTH = len(FRAME_SUFFIX)


def is_frame_file_name(file_name: str) -> bool:
    return file_name[-SUFFIX_LENGTH:].lower() == FRAME_SUFFIX


def directory_frames(root: str) -> list[FrameLocation]:
    """Every *.raw file below `root` (any case of the suffix), following
    symbolic links to directories. A link back to a directory it lies in, and
    an entry whose status cannot be read, become locations that fail when
    read, so a report lists them and the other frames go on."""
    found = []
    status = os.stat(root)
    # (directory, its name prefix, the (device, inode) of it and every directory above it)
    pending: list[tuple[str, str, tuple[tuple[int, int], ...]]] = [(root, "", ((status.st_dev, status.st_ino),))]
    while pending:
        folder, prefix, ancestors = pending.pop()
        try:
            with os.scandir(folder) as listing:
                entries = list(listing)
        except OSError as error:
            if folder == root:
                raise
            found.append(FrameLocation(prefix.rstrip("/"), folder, None, error))
            continue
        for entry in entries:
            file_name = entry.name
            name = prefix + file_name
            is_directory = False
            try:
                is_directory = entry.is_dir()
                if is_directory:
                    status = entry.stat()
            except OSError as error:  # a link that loops, or leads where no one may look
                if is_directory:
                    found.append(FrameLocation(name, entry.path, None, error))
                elif is_frame_file_name(file_name):
                    found.append(FrameLocation(name[:-SUFFIX_LENGTH], entry.path, None, error))
                continue
            if is_directory:
                identity = (status.st_dev, status.st_ino)
                if identity in ancestors:
                    loop = OSError(
                        errno.ELOOP, "a symbolic link back to a directory it lies in, not followed", entry.path
                    )
                    found.append(FrameLocation(name, entry.path, None, loop))
                else:
                    pending.append((entry.path, name + "/", ancestors + (identity,)))
            elif is_frame_file_name(file_name):
                found.append(FrameLocation(name[:-SUFFIX_LENGTH], entry.path, None))
    return naturally_ordered(found)


def naturally_ordered(locations: list[FrameLocation]) -> list[FrameLocation]:
    """The locations in the order of natural_key of their names, stably. When
    every name is one component whose only digits end it (f0000123), the key
    (text, number, name) orders them the same and compares quicker than the
    nested one: a recording of 100,000 frames is sorted on each run. When
    every name is also one text and as many digits as every other, the
    names themselves order them the same, quicker still."""
    if evenly_numbered([location.name for location in locations]):
        return sorted(locations, key=operator.attrgetter("name"))
    keys: list[tuple[str, int, str]] = []
    for location in locations:
        match = ONE_TRAILING_NUMBER.fullmatch(location.name)
        if match is None:
            return sorted(locations, key=lambda location: natural_key(location.name))
        keys.append((match[1], int(match[2]), location.name))
    return [locations[position] for position in sorted(range(len(locations)), key=keys.__getitem__)]


def evenly_numbered(names: list[str]) -> bool:
    """Whether every name is one text, the same for all, then ASCII digits,
    as many in each (f0000123). Their natural keys then differ only in those
    digits, which compare as their numbers do: the names order as strings
    order."""
    if not names or len(set(map(len, names))) != 1:
        return False
    text = names[0].rstrip("0123456789")
    digits = len(names[0]) - len(text)
    if not digits:
        return False
    # Names of one length, so each takes exactly one turn of the pattern, a newline and all.
    turn = f"(?:{re.escape(text)}[0-9]{{{digits}}}\n)*"
    return re.fullmatch(turn, "\n".join(names) + "\n") is not None


def stream_frame_count(path: str, size: int) -> int:
    if size == 0 or size % FRAME_SIZE:
        raise ValueError(
            f"{display_name(path)} holds {size} bytes, which is not a whole number of {FRAME_SIZE}-byte frames"
        )
    return size // FRAME_SIZE


def locate_frames(path: PathArgument) -> list[FrameLocation]:
    """The frames of a recording, in order; raises OSError for a path that
    cannot be read and ValueError for a file of a size no frame or stream has,
    or one that is no regular file."""
    text = as_path(path)
    status = os.stat(text)
    if stat.S_ISDIR(status.st_mode):
        return directory_frames(text)
    if not stat.S_ISREG(status.st_mode):
        raise ValueError(f"{display_name(text)} is {file_kind(status.st_mode)}, not a frame or stream file")
    count = stream_frame_count(text, status.st_size)
    if count == 1:
        return [FrameLocation(stem(text), text, None)]
    width = max(6, len(str(count - 1)))
    return [FrameLocation(f"{stem(text)}/{index:0{width}d}", text, index) for index in range(count)]


def selection_text(frames: slice) -> str:
    """A slice as --frames writes it: START:STOP[:STEP]."""
    parts = ["" if bound is None else str(bound) for bound in (frames.start, frames.stop)]
    if frames.step is not None:
        parts.append(str(frames.step))
    return ":".join(parts)


def no_frames_error(source: str, held: int, frames: object = None) -> ValueError:
    """The error for a source, or a selection of its `held` frames, that
    holds no frame: nothing to convert, show or count is a mistake of the
    caller's, not an empty success."""
    if held == 0:
        return ValueError(f"{display_name(source)} holds no frames")
    chosen = selection_text(frames) if isinstance(frames, slice) else repr(frames)
    return ValueError(f"frames {chosen} select none of the {held} frames of {display_name(source)}")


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


def raise_walk_error(location: FrameLocation) -> None:
    """Raises the error the directory walk met at `location`, if it met one:
    a new exception each time, so tracebacks do not pile up on a stored one."""
    error = location.error
    if error is not None:
        raise OSError(error.errno, error.strerror, error.filename)


def read_location(location: FrameLocation, *, position: Optional[int] = None) -> tuple[Frame, SourceIdentity]:
    """Reads and decodes the frame at `location`, and says which file its
    bytes came from. The frame carries the location's name and `position`.
    Raises OSError when the file cannot be opened or read and ValueError when
    it is no regular file or does not hold the frame."""
    raise_walk_error(location)
    try:
        frame, identity = read_located(location.path, location.stream_index, location.name, position)
    except OSError as error:
        if error.errno == errno.ENXIO:  # what opening a socket gives: say what the file is
            raise_for_socket(location.path)
        raise
    return frame, SourceIdentity(*identity)


def raise_for_socket(path: str) -> None:
    """Raises ValueError, as for a FIFO, when `path` is a socket."""
    with contextlib.suppress(OSError):
        if stat.S_ISSOCK(os.stat(path).st_mode):
            raise ValueError(f"{display_name(path)} is a socket, not a regular file, so it holds no frame")


def read_frame(path: PathArgument) -> Frame:
    """Reads and decodes one raw frame file, a regular file of exactly one
    frame, named by its file's stem. Raises as Recording[i] does."""
    # os.fspath gives a path of the wrong type its own TypeError; the stem is
    # taken in native code, where it costs nothing next to the read.
    return read_frame_file(os.fspath(path))


def fill_stack(locations: Sequence[FrameLocation], plane: str, out: npt.NDArray[Any]) -> None:
    """Reads the plane of every location into out[i], in native code."""
    for location in locations:
        raise_walk_error(location)
    fill_planes(
        [location.path for location in locations],
        [location.stream_index for location in locations],
        plane == "grey",
        out,
    )


def stack_array(count: int, out: Optional[npt.NDArray[Any]], dtype: Optional[npt.DTypeLike]) -> npt.NDArray[Any]:
    """`out` once checked to take `count` planes, or a new array for them."""
    import numpy as np

    shape = (count, FRAME_ROWS, FRAME_COLUMNS)
    if out is None:
        out = np.empty(shape, dtype=np.uint16 if dtype is None else dtype)
    elif not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a NumPy array, not {type(out).__name__}")
    elif out.shape != shape:
        raise ValueError(f"out has the shape {out.shape}, but {count} frames need {shape}")
    elif not (out.flags.c_contiguous and out.flags.writeable):
        raise ValueError("out must be a C-contiguous array that can be written")
    elif dtype is not None and np.dtype(dtype) != out.dtype:
        raise ValueError(f"out holds {out.dtype}, but dtype {np.dtype(dtype)} was asked for")
    if out.dtype not in STACK_DTYPES:
        raise TypeError(f"planes are stacked as one of {', '.join(map(str, STACK_DTYPES))}, not {out.dtype}")
    return out


FrameKey = Union[SupportsIndex, str]
# NumPy integer arrays select frames too; they are left out here because an
# array also has __index__, which would make the overloads overlap.
FrameSelection = Union[slice, range, list[FrameKey], tuple[FrameKey, ...]]


def is_array_of_keys(key: object) -> bool:
    """Whether `key` is a NumPy array of one or more dimensions; NumPy is
    loaded already when the caller holds one."""
    numpy = sys.modules.get("numpy")
    return numpy is not None and isinstance(key, numpy.ndarray) and key.ndim > 0


class Recording(Sequence[Frame]):
    """The frames of a recording, each read and decoded when asked for.
    `names[i]` is the name of frame i; `positions[i]` its index in the
    recording first opened, which sub-recordings keep. A recording pickles as
    its paths and positions, so it travels to worker processes cheaply."""

    def __init__(self, path: PathArgument) -> None:
        self.path = as_path(path)
        self.locations = locate_frames(self.path)
        self.names = [location.name for location in self.locations]
        self.positions: Sequence[int] = range(len(self.locations))
        self.closed = False
        self._index_of_name: Optional[dict[str, int]] = None

    def __len__(self) -> int:
        return len(self.locations)

    @overload
    def __getitem__(self, key: FrameKey) -> Frame: ...

    @overload
    def __getitem__(self, key: FrameSelection) -> Recording: ...

    def __getitem__(self, key: Union[FrameKey, FrameSelection]) -> Union[Frame, Recording]:
        """recording[3], recording[-1] and recording["run2/f10"] are frames;
        recording[10:20] and recording[[0, 5, "run2/f10"]] are recordings of
        those frames."""
        # An int or a name first: isinstance against the SupportsIndex
        # protocol below takes microseconds, a quarter of a frame's read.
        if isinstance(key, (int, str)):
            return self.read(self.index_of(key))
        if isinstance(key, slice):
            return self.sub_recording(range(len(self))[key])
        if is_array_of_keys(key):
            return self.sub_recording([self.index_of(item) for item in cast("npt.NDArray[Any]", key)])
        if isinstance(key, (str, SupportsIndex)):
            return self.read(self.index_of(key))
        if isinstance(key, Iterable) and not isinstance(key, (bytes, bytearray)):
            return self.sub_recording([self.index_of(item) for item in key])
        raise TypeError(f"recordings are indexed by int, name, slice or a list of them, not {type(key).__name__}")

    def index_of(self, key: FrameKey) -> int:
        """The index of frame `key`: an index (negative from the end) or a name."""
        if isinstance(key, str):
            if self._index_of_name is None:
                self._index_of_name = {}
                for index, name in enumerate(self.names):
                    self._index_of_name.setdefault(name, index)
            try:
                return self._index_of_name[key]
            except KeyError:
                raise KeyError(f"no frame named {display_name(key)}") from None
        index = operator.index(key)
        if not -len(self) <= index < len(self):
            raise IndexError(f"frame index {index} is out of range for {len(self)} frames")
        return index % len(self)

    def read(self, index: int) -> Frame:
        if self.closed:
            raise ValueError("the recording is closed")
        location = self.locations[index]
        raise_walk_error(location)
        frame, _ = read_located(location.path, location.stream_index, location.name, self.positions[index])
        return frame

    @classmethod
    def of_locations(cls, path: str, locations: Sequence[FrameLocation]) -> Recording:
        """A recording of exactly these frames, under their names: the frames
        a dataset lists, gathered from their sources again."""
        recording = cls.__new__(cls)
        recording.path = path
        recording.locations = list(locations)
        recording.names = [location.name for location in recording.locations]
        recording.positions = range(len(recording.locations))
        recording.closed = False
        recording._index_of_name = None
        return recording

    def sub_recording(self, indices: Iterable[int]) -> Recording:
        chosen = list(indices)
        part = copy.copy(self)
        part.locations = [self.locations[index] for index in chosen]
        part.names = [self.names[index] for index in chosen]
        part.positions = [self.positions[index] for index in chosen]
        part._index_of_name = None
        return part

    def stack(
        self,
        plane: str = "depth",
        frames: Optional[FrameSelection] = None,
        out: Optional[npt.NDArray[Any]] = None,
        dtype: Optional[npt.DTypeLike] = None,
    ) -> npt.NDArray[Any]:
        """The `plane` ("depth" or "grey") of every frame, or of `frames` (a
        slice or a list of indices and names), as one (N, 240, 320) array:
        uint16 by default, or `dtype` (int32, uint32, int64, float32,
        float64). Filled in native code with the interpreter lock released,
        into `out` when given (for example a np.memmap); raises as reading a
        frame does, naming the first frame that cannot be read."""
        if plane not in PLANES:
            raise ValueError(f"plane must be 'depth' or 'grey', not {plane!r}")
        part = self if frames is None else self[frames]
        if not isinstance(part, Recording):
            raise TypeError("frames must be a slice or a list of indices and names, not one frame")
        if self.closed:
            raise ValueError("the recording is closed")
        planes = stack_array(len(part), out, dtype)
        fill_stack(part.locations, plane, planes)
        return planes

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state["_index_of_name"] = None
        return state

    def close(self) -> None:
        """Marks the recording closed; it holds no open file to release."""
        self.closed = True

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<Recording {self.path!r}, {len(self)} frames>"


def file_identity(path: str) -> Optional[tuple[int, int]]:
    """(device, inode) of the file `path` names, following links; None when there is none."""
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return None
    return status.st_dev, status.st_ino


def sources_named_by(paths: Iterable[str], recordings: Iterable[Recording]) -> list[tuple[str, str]]:
    """(path, source file) for each of `paths` that names a file of
    `recordings`, by name, hard link or symbolic link, so a command can refuse
    to write over its own sources."""
    targets = {identity: path for path in paths if (identity := file_identity(path)) is not None}
    if not targets:
        return []
    files = dict.fromkeys(location.path for recording in recordings for location in recording.locations)
    return [(targets[identity], file) for file in files if (identity := file_identity(file)) in targets]


def frames_to_use(recording: Recording, frames: Optional[slice] = None) -> Recording:
    """The frames of `recording` that `frames` selects (all by default);
    raises ValueError when that is none."""
    part = recording if frames is None else recording[frames]
    if not len(part):
        raise no_frames_error(recording.path, len(recording), frames)
    return part


def open_recording(path: PathArgument) -> Recording:
    """A directory (its *.raw files, recursively), a stream file of N frames,
    or one frame file, as a sequence of frames with .names."""
    return Recording(path)
