"""What a conversion will do: the frames of its sources, each with the image
paths it writes and the output directory whose index lists it; and the checks
of convert()'s arguments, made before any work."""

from __future__ import annotations

import operator
import os
from collections.abc import Iterable, Sequence
from typing import NamedTuple, Optional, Union

from ._native import COMPRESSIONS, DEPTH_FORMATS, ORIENTATIONS
from .index import image_paths
from .names import PathArgument, as_path
from .recordings import FrameLocation, Recording, locate_frames, no_frames_error

# A source: the path of a recording, or a Recording (or a part of one).
Source = Union[PathArgument, Recording]
# What convert() and plan() take: one source, or several.
Sources = Union[Source, Iterable[Source]]
# Which frames of each source: a slice or a list of positions in recording order.
FrameSelection = Union[slice, Sequence[int]]

# The grey images' bits that Frame.write_image_files takes; the names of the
# other formats are the extension's own lists.
GREY_BITS = (8, 16)


class FrameTask(NamedTuple):
    name: str
    source: str
    stream_index: Optional[int]  # the frame's position in a stream file; None when the file is the frame
    depth_path: str
    grey_path: str
    out: str  # the output directory, whose index lists the frame
    # What the walk of the source's directory met there (a link back to a directory
    # it lies in), which the frame fails with; None for a frame to read.
    walk_error: Optional[OSError] = None


def output_paths(out: str, name: str, depth_format: str = "tiff") -> tuple[str, str]:
    depth, grey = image_paths(name, depth_format)
    return under(out, depth), under(out, grey)


def under(out: str, relative: str) -> str:
    """os.path.join(out, *relative.split("/")): the same string put together
    directly where no component of `relative` is empty (which join would
    drop), since planning does it for every frame."""
    if "//" in relative or relative.startswith("/") or relative.endswith("/"):
        return os.path.join(out, *relative.split("/"))
    if out and not out.endswith("/"):
        return f"{out}/{relative}"
    return out + relative


def selected(locations: list[FrameLocation], frames: Optional[FrameSelection], source: str) -> list[FrameLocation]:
    if frames is None:
        return locations
    if isinstance(frames, slice):
        return locations[frames]
    positions = list(frames)
    for position in positions:
        if not -len(locations) <= position < len(locations):
            raise IndexError(
                f"frame position {position} is out of range for {source!r}, which holds {len(locations)} frames"
            )
    return [locations[position] for position in positions]


def checked_selection(frames: object) -> Optional[FrameSelection]:
    """`frames` as convert() takes it: None, a slice, or a list of ints made
    from any iterable of integers (a range, a NumPy array)."""
    if frames is None or isinstance(frames, slice):
        return frames
    if isinstance(frames, (str, bytes)) or not isinstance(frames, Iterable):
        raise TypeError(f"frames must be a slice or a list of positions, not {type(frames).__name__}")
    return [operator.index(position) for position in frames]


def plan_source(
    source: Source, out: Optional[PathArgument], frames: Optional[FrameSelection] = None, depth_format: str = "tiff"
) -> list[FrameTask]:
    """The tasks of one source; raises ValueError when it, or the part of it
    that `frames` selects, holds no frame."""
    if isinstance(source, Recording):
        path, found = source.path, source.locations
    else:
        path = as_path(source)
        found = locate_frames(path)
    locations = selected(found, frames, path)
    if not locations:
        raise no_frames_error(path, len(found), frames)
    if out is not None:
        target = as_path(out)
    elif os.path.isdir(path):
        target = path
    else:
        target = os.path.dirname(path) or os.curdir
    return tasks_into(target, locations, depth_format)


def tasks_into(out: str, locations: Sequence[FrameLocation], depth_format: str = "tiff") -> list[FrameTask]:
    """The tasks of `locations`, whose images go into `out` at output_paths.
    Where no name has an empty component (a "/" at its start, or "//"),
    which those paths leave out, each path is put together directly: the
    text before the name and the text after it are the same for every frame."""
    if "\0" in out or any("//" in location.name or location.name.startswith("/") for location in locations):
        return [
            FrameTask(
                location.name,
                location.path,
                location.stream_index,
                *output_paths(out, location.name, depth_format),
                out,
                location.error,
            )
            for location in locations
        ]
    # A NUL stands for the name: no name holds one, as no path can.
    (depth_head, depth_tail), (grey_head, grey_tail) = (
        under(out, relative).split("\0") for relative in image_paths("\0", depth_format)
    )
    return [
        FrameTask(
            location.name,
            location.path,
            location.stream_index,
            f"{depth_head}{location.name}{depth_tail}",
            f"{grey_head}{location.name}{grey_tail}",
            out,
            location.error,
        )
        for location in locations
    ]


def describe(task: FrameTask) -> str:
    where = repr(task.source) if task.stream_index is None else f"{task.source!r} at {task.stream_index}"
    return f"{task.name!r} of {where}"


def plan(
    sources: Sources, out: Optional[PathArgument], frames: Optional[FrameSelection] = None, depth_format: str = "tiff"
) -> list[FrameTask]:
    """The tasks of every source, in order; raises ValueError when two frames
    would write the same image."""
    each: Iterable[Source] = [sources] if isinstance(sources, (str, bytes, os.PathLike, Recording)) else sources
    tasks = [task for source in each for task in plan_source(source, out, frames, depth_format)]
    if not images_plainly_distinct(tasks):
        check_distinct_images(tasks)
    return tasks


def images_plainly_distinct(tasks: Sequence[FrameTask]) -> bool:
    """Whether no two tasks (as plan_source makes them) can write one image,
    seen without making every path absolute: all of them write into one
    output directory, named one way, and their names are distinct and have no
    folder that is empty or starts with a dot ("", ".", ".."). Then each
    image's path, made absolute, is that directory's, then depth/ or grey/,
    then the name as it is; and os.path.normcase changes no path on POSIX,
    the only system the package runs on."""
    if len({task.out for task in tasks}) > 1:
        return False
    names = [task.name for task in tasks]
    if len(set(names)) != len(names):
        return False
    # Each name after a "/", so that a name that starts with "/" or "." shows too.
    joined = "/" + "\0/".join(names)
    return "//" not in joined and "/." not in joined


def check_distinct_images(tasks: Sequence[FrameTask]) -> None:
    """Raises ValueError when two tasks would write the same image."""
    writers: dict[str, FrameTask] = {}
    for task in tasks:
        for path in (task.depth_path, task.grey_path):
            key = os.path.normcase(os.path.abspath(path))
            if key in writers:
                raise ValueError(f"frames {describe(writers[key])} and {describe(task)} would both write {path!r}")
            writers[key] = task


def absolute(task: FrameTask) -> FrameTask:
    """The task with absolute paths, for workers whose working directory is not ours."""
    return task._replace(
        source=os.path.abspath(task.source),
        depth_path=os.path.abspath(task.depth_path),
        grey_path=os.path.abspath(task.grey_path),
        out=os.path.abspath(task.out),
    )


def check_image_formats(
    depth_format: str, grey_channels: int, compression: str, orientation: str = "turned", grey_bits: int = 8
) -> None:
    """Raises ValueError for formats that Frame.write_image_files would refuse."""
    if orientation not in ORIENTATIONS:
        raise ValueError(f"orientation must be one of {ORIENTATIONS}, not {orientation!r}")
    if grey_bits not in GREY_BITS or isinstance(grey_bits, bool):
        raise ValueError(f"grey_bits must be 8 or 16, not {grey_bits!r}")
    if depth_format not in DEPTH_FORMATS:
        raise ValueError(f"depth_format must be one of {DEPTH_FORMATS}, not {depth_format!r}")
    if grey_channels not in (1, 3) or isinstance(grey_channels, bool):
        raise ValueError(f"grey_channels must be 1 or 3, not {grey_channels!r}")
    if compression not in COMPRESSIONS:
        raise ValueError(f"compression must be one of {COMPRESSIONS}, not {compression!r}")


def checked_number(name: str, value: object) -> float:
    """`value` as a float, as write_images takes it: a number's own failure
    (a raising __float__, an int too large) goes on as it is; what is no real
    number at all (a str that spells one, a complex) is a TypeError."""
    kind = type(value)
    if isinstance(value, complex) or not any(hasattr(kind, method) for method in ("__float__", "__index__", "__int__")):
        raise TypeError(f"{name} must be a real number, not {kind.__name__}")
    return float(value)  # type: ignore[arg-type]


def check_count(name: str, value: Optional[int]) -> None:
    if value is not None and (isinstance(value, bool) or not isinstance(value, int) or value < 1):
        raise ValueError(f"{name} must be a positive int, not {value!r}")
