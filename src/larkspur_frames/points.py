"""Point clouds of depth frames, and PLY files of them.

    import larkspur_frames as lf
    from larkspur_frames.points import Intrinsics, frame_cloud, ply_bytes
    points, intensity = frame_cloud(frame, Intrinsics(fx=525.0, fy=525.0, cx=159.5, cy=119.5))
    open("frame.ply", "wb").write(ply_bytes(points, intensity))

Frame.points does the arithmetic in native code; this module pairs each point
with its pixel's grey value (and, when asked, its grey level as a colour) and
writes both as binary little-endian PLY. write_clouds does that for whole
recordings, as `larkspur points` runs it: OUT/points/NAME.ply for each frame,
listed in OUT/points/index.csv with the source and the settings each was made
from, so that a later run skips what is up to date.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import csv
import io
import os
import threading
import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, NamedTuple, NoReturn, Optional, TypeVar

import numpy as np
import numpy.typing as npt

from . import temporaries
from ._native import Frame, grey_levels, replace_file
from .camera import check_camera
from .index import OutputLock
from .names import error_message
from .recordings import FrameLocation, SourceIdentity, natural_key, read_location
from .running import progress_bar

if TYPE_CHECKING:
    from tqdm import tqdm

# One vertex of a PLY file: the point and its pixel's grey value, and its
# grey level as an RGB colour, which viewers that drop other properties show.
PLY_VERTEX = np.dtype([("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("intensity", "<u2")])
COLOURED_PLY_VERTEX = np.dtype(PLY_VERTEX.descr + [("red", "u1"), ("green", "u1"), ("blue", "u1")])
PLY_TYPES = {"<f4": "float", "<u2": "ushort", "|u1": "uchar"}


class Intrinsics(NamedTuple):
    """The pinhole camera in pixels of frame columns (fx, cx) and rows (fy, cy)."""

    fx: float
    fy: float
    cx: float
    cy: float


def frame_cloud(
    frame: Frame, intrinsics: Intrinsics, depth_scale: float = 1.0, keep_zeros: bool = False
) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.uint16]]:
    """The frame's points, as Frame.points gives them, and the grey value of
    each point's pixel."""
    points = frame.points(*intrinsics, depth_scale=depth_scale, keep_zeros=keep_zeros)
    grey: npt.NDArray[np.uint16] = kept_pixels(frame, frame.grey, keep_zeros)
    return points, grey


Pixel = TypeVar("Pixel", bound=np.generic)


def kept_pixels(frame: Frame, plane: npt.NDArray[Pixel], keep_zeros: bool) -> npt.NDArray[Pixel]:
    """The values of `plane` at the pixels that Frame.points keeps, in its order."""
    return plane.reshape(-1) if keep_zeros else plane[frame.depth != 0]


def point_colours(frame: Frame, alpha: float, beta: float, keep_zeros: bool = False) -> npt.NDArray[np.uint8]:
    """The grey level of each point's pixel, as the frame's grey image holds
    it under `alpha` and `beta` (|v * beta + alpha|, saturated to 0..255)."""
    levels: npt.NDArray[np.uint8] = grey_levels(frame, alpha, beta)
    return kept_pixels(frame, levels, keep_zeros)


def ply_bytes(
    points: npt.NDArray[np.float32], intensity: npt.NDArray[np.uint16], colours: Optional[npt.NDArray[np.uint8]] = None
) -> bytes:
    """A binary little-endian PLY file of the points, each with its intensity,
    and with `colours` (one level per point) as equal red, green and blue."""
    if points.ndim != 2 or points.shape[1] != 3 or intensity.shape != (len(points),):
        raise ValueError(f"{points.shape} points need ({len(points)},) intensities, not {intensity.shape}")
    if colours is not None and colours.shape != (len(points),):
        raise ValueError(f"{points.shape} points need ({len(points)},) colours, not {colours.shape}")
    vertices = np.empty(len(points), dtype=PLY_VERTEX if colours is None else COLOURED_PLY_VERTEX)
    for axis, field_name in enumerate("xyz"):
        vertices[field_name] = points[:, axis]
    vertices["intensity"] = intensity
    if colours is not None:
        for channel in ("red", "green", "blue"):
            vertices[channel] = colours
    properties = "".join(
        f"property {PLY_TYPES[vertices.dtype[name].str]} {name}\n" for name in vertices.dtype.names or ()
    )
    header = f"ply\nformat binary_little_endian 1.0\nelement vertex {len(points)}\n{properties}end_header\n"
    return header.encode("ascii") + vertices.tobytes()


# --- point clouds of whole recordings --------------------------------------------------------------


class PointSettings(NamedTuple):
    """How a frame's PLY file is made. Each field is a column of the points'
    index, and a frame whose row holds other values is written again."""

    fx: float
    fy: float
    cx: float
    cy: float
    depth_scale: float = 1.0
    keep_zeros: bool = False
    colour: bool = False
    # The grey levels of the colours; without colours they make no file
    # different, so they are recorded as their defaults.
    alpha: float = 0.0
    beta: float = 0.0625

    @property
    def intrinsics(self) -> Intrinsics:
        return Intrinsics(self.fx, self.fy, self.cx, self.cy)


def point_settings(
    intrinsics: Sequence[float],
    depth_scale: float = 1.0,
    keep_zeros: bool = False,
    colour: bool = False,
    alpha: float = 0.0,
    beta: float = 0.0625,
) -> PointSettings:
    """The settings, checked: ValueError for a camera that Frame.points
    refuses or that puts the points of some frame beyond float32's range."""
    fx, fy, cx, cy = (float(value) for value in intrinsics)
    if not colour:
        alpha, beta = PointSettings._field_defaults["alpha"], PointSettings._field_defaults["beta"]
    settings = PointSettings(
        fx, fy, cx, cy, float(depth_scale), bool(keep_zeros), bool(colour), float(alpha), float(beta)
    )
    check_camera(fx, fy, cx, cy, settings.depth_scale)
    return settings


class CloudTask(NamedTuple):
    name: str
    location: FrameLocation
    ply: str  # where its PLY file goes
    directory: str  # the points directory, whose index lists the frame


class CloudResult(NamedTuple):
    task: CloudTask
    message: str = ""  # why it failed; empty when it was written
    size: int = 0  # the PLY file's size
    identity: Optional[SourceIdentity] = None  # the source as it was read


class CloudRow(NamedTuple):
    name: str
    ply: str  # relative to the points directory, "/" separated
    size: int
    source: str
    stream_index: Optional[int]
    identity: SourceIdentity
    settings: PointSettings


INDEX_FILE = "index.csv"
IDENTITY_COLUMNS = tuple(f"source_{name}" for name in SourceIdentity._fields)
COLUMNS = ("name", "ply", "size", "source", "stream_index", *IDENTITY_COLUMNS, *PointSettings._fields)
# How often, at least, the index takes in the frames written since; a run
# that is killed loses no more than this of its rows.
INDEX_INTERVAL = 2.0


def ply_path(points_directory: str, name: str) -> str:
    return os.path.join(points_directory, *name.split("/")) + ".ply"


def index_text(rows: Sequence[CloudRow]) -> str:
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(COLUMNS)
    for row in sorted(rows, key=lambda row: natural_key(row.name)):
        stream_index = "" if row.stream_index is None else row.stream_index
        settings = [int(value) if isinstance(value, bool) else value for value in row.settings]
        writer.writerow([row.name, row.ply, row.size, row.source, stream_index, *row.identity, *settings])
    return text.getvalue()


def parse_settings(fields: dict[str, str]) -> PointSettings:
    values: list[object] = []
    for name in PointSettings._fields:
        kind = PointSettings.__annotations__[name]
        values.append(bool(int(fields[name])) if kind == "bool" else float(fields[name]))
    return PointSettings._make(values)


def read_cloud_index(points_directory: str) -> dict[str, CloudRow]:
    """The rows of the points' index by name; none when it is missing or does
    not parse, so every frame is written anew."""
    try:
        with open(
            os.path.join(points_directory, INDEX_FILE), encoding="utf-8", errors="surrogateescape", newline=""
        ) as file:
            rows = {}
            for fields in csv.DictReader(file):
                stream_index = fields["stream_index"]
                row = CloudRow(
                    fields["name"],
                    fields["ply"],
                    int(fields["size"]),
                    fields["source"],
                    None if stream_index == "" else int(stream_index),
                    SourceIdentity(*(int(fields[column]) for column in IDENTITY_COLUMNS)),
                    parse_settings(fields),
                )
                rows[row.name] = row
            return rows
    except (OSError, ValueError, KeyError, TypeError, csv.Error):
        return {}


class CloudDirectory:
    """A points directory while clouds are written into it: locked, its
    index's rows in memory and written back whole through the native writer."""

    def __init__(self, path: str, temp_tag: str) -> None:
        """`temp_tag`: the run's tag for its temporary files."""
        self.path = path
        self.temp_tag = temp_tag
        os.makedirs(path, exist_ok=True)
        self.lock = OutputLock(path)
        try:
            # Holding the lock, any run's temporaries here are a dead run's.
            temporaries.remove_dead_temporaries_below(path, temp_tag)
            self.rows = read_cloud_index(path)
        except BaseException:
            self.lock.release()
            raise
        self.changed = False

    def is_current(self, task: CloudTask, settings: PointSettings) -> bool:
        """Whether the index shows the task's PLY written from its source as
        it is now, with these settings, and the file is still the one written."""
        row = self.rows.get(task.name)
        if row is None or row.settings != settings or row.stream_index != task.location.stream_index:
            return False
        try:
            source = SourceIdentity.of(os.stat(task.location.path))
            ply = os.stat(task.ply)
        except (OSError, ValueError):
            return False
        return row.identity == source and os.path.isfile(task.ply) and ply.st_size == row.size

    def drop(self, name: str) -> None:
        if self.rows.pop(name, None) is not None:
            self.changed = True

    def add(self, row: CloudRow) -> None:
        self.rows[row.name] = row
        self.changed = True

    def commit(self) -> None:
        if self.changed:
            data = index_text(list(self.rows.values())).encode("utf-8", "surrogateescape")
            replace_file(os.path.join(self.path, INDEX_FILE), data, self.temp_tag)
            self.changed = False


@dataclass
class CloudReport:
    written: int = 0
    skipped: int = 0
    failed: list[tuple[str, str]] = field(default_factory=list)  # (name, message), in recording order


class CloudsInterrupted(KeyboardInterrupt):
    """Ctrl-C while clouds were written; `report` holds what was done, all of
    it in the indexes."""

    def __init__(self, report: CloudReport) -> None:
        super().__init__()
        self.report = report


def write_cloud(
    task: CloudTask, settings: PointSettings, stop: threading.Event, temp_tag: str
) -> Optional[CloudResult]:
    """Reads the task's frame and writes its PLY file; None when `stop` was
    set before it began."""
    if stop.is_set():
        return None
    try:
        frame, identity = read_location(task.location)
        points, intensity = frame_cloud(frame, settings.intrinsics, settings.depth_scale, settings.keep_zeros)
        colours = point_colours(frame, settings.alpha, settings.beta, settings.keep_zeros) if settings.colour else None
        data = ply_bytes(points, intensity, colours)
        os.makedirs(os.path.dirname(task.ply), exist_ok=True)
        replace_file(task.ply, data, temp_tag)
    except (OSError, ValueError, RuntimeError) as failure:
        return CloudResult(task, error_message(failure))
    return CloudResult(task, size=len(data), identity=identity)


def cloud_row(result: CloudResult, settings: PointSettings) -> CloudRow:
    task = result.task
    assert result.identity is not None
    relative = os.path.relpath(task.ply, task.directory).replace(os.sep, "/")
    return CloudRow(
        task.name,
        relative,
        result.size,
        os.path.abspath(task.location.path),
        task.location.stream_index,
        result.identity,
        settings,
    )


def write_clouds(
    tasks: Sequence[CloudTask],
    settings: PointSettings,
    *,
    jobs: Optional[int] = None,
    overwrite: bool = False,
    progress: bool = False,
) -> CloudReport:
    """Writes the PLY file of every task in `jobs` threads (default: one per
    CPU). A task whose file the index shows written from its source as it is
    now, with the same settings, is skipped unless `overwrite`. Failing
    frames are listed in the report; Ctrl-C raises CloudsInterrupted once
    the frames being written are done and the indexes hold them."""
    report = CloudReport()
    try:
        with contextlib.ExitStack() as stack:
            directories: dict[str, CloudDirectory] = {}
            temp_tag = temporaries.new_batch_tag()
            for path in sorted({task.directory for task in tasks}):
                directories[path] = CloudDirectory(path, temp_tag)
                stack.callback(directories[path].lock.release)
            work = []
            for task in tasks:
                directory = directories[task.directory]
                if not overwrite and directory.is_current(task, settings):
                    report.skipped += 1
                else:
                    # Its old row goes before its file is written again.
                    directory.drop(task.name)
                    work.append(task)
            bar = stack.enter_context(progress_bar(len(tasks))) if progress else None
            if bar is not None:
                bar.update(report.skipped)
            failures = run_clouds(work, settings, directories, report, bar, jobs or os.cpu_count() or 1)
            report.failed.extend(failure for _, failure in sorted(failures))
    except KeyboardInterrupt:
        raise CloudsInterrupted(report) from None
    return report


def run_clouds(
    work: list[CloudTask],
    settings: PointSettings,
    directories: dict[str, CloudDirectory],
    report: CloudReport,
    bar: Optional[tqdm[NoReturn]],
    threads: int,
) -> list[tuple[int, tuple[str, str]]]:
    """Runs the tasks in threads and records each result as it comes; on any
    way out, the tasks not yet begun are dropped, those running are waited
    for and recorded, and the indexes are written."""
    failures: list[tuple[int, tuple[str, str]]] = []
    position_of = {id(task): position for position, task in enumerate(work)}
    stop = threading.Event()
    committed = time.monotonic()

    def commit() -> None:
        for directory in directories.values():
            directory.commit()

    def record(result: Optional[CloudResult]) -> None:
        if result is None:
            return
        if result.message:
            failures.append((position_of[id(result.task)], (result.task.name, result.message)))
        else:
            directories[result.task.directory].add(cloud_row(result, settings))
            report.written += 1
        if bar is not None:
            bar.update(1)

    commit()
    executor = concurrent.futures.ThreadPoolExecutor(max(1, min(threads, len(work))), "larkspur")
    futures = [
        executor.submit(write_cloud, task, settings, stop, directories[task.directory].temp_tag) for task in work
    ]
    recorded = set()
    try:
        pending = set(futures)
        while pending:
            done, pending = concurrent.futures.wait(
                pending, timeout=INDEX_INTERVAL, return_when=concurrent.futures.FIRST_COMPLETED
            )
            for future in done:
                record(future.result())
                recorded.add(future)
            if time.monotonic() - committed >= INDEX_INTERVAL:
                commit()
                committed = time.monotonic()
    finally:
        stop.set()
        executor.shutdown(wait=True)
        for future in futures:
            if future not in recorded and future.done() and future.exception() is None:
                record(future.result())
        commit()
    return failures
