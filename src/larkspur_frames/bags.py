"""Recordings as ROS 2 bags: BAG/metadata.yaml and one MCAP file of
sensor_msgs/msg/Image and CameraInfo messages, the layout `ros2 bag record`
makes with its MCAP storage.

The bag is written into a directory beside BAG, named after it with a run's
own tag, and renamed into place once whole, so BAG is either absent or a
whole bag. As with datasets, nothing is synced to disk: this guards against
a process that dies, whose writes the system keeps. That directory is locked (flock) for as long as its run lives; a
later export to the same BAG removes any such directory whose lock nobody
holds, which only a run that died leaves.

Frames are read, their messages serialised and their MCAP chunks made and
compressed on the run's threads (mcap_file.py), a few chunks of frames ahead
of the calling thread, which writes the chunks in order. zstandard and lz4
let go of the interpreter lock while they compress, so chunks compress side
by side.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import errno
import fcntl
import importlib
import math
import os
import re
import shutil
from collections import deque
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from fractions import Fraction
from typing import IO, TYPE_CHECKING, Any, NamedTuple, Optional, TypeVar, Union, cast

from . import ros_messages
from .camera import FLOAT32_MAX, LARGEST_DEPTH, Camera, checked_intrinsics, read_camera
from .dataset import Dataset
from .index import IndexRow, index_path, journal_path
from .names import PathArgument, as_path, display_name, error_message
from .planning import FrameSelection, check_count, checked_number, checked_selection
from .recordings import (
    FRAME_COLUMNS,
    FRAME_ROWS,
    FrameLocation,
    Recording,
    locate_frames,
    no_frames_error,
    read_location,
)
from .ros_messages import CAMERA_INFO_TYPE, IMAGE_TYPE, Header, Intrinsics
from .running import RESULT_WAIT, progress_bar
from .stopping import interrupts_deferred, raise_if_stopped
from .temporaries import new_batch_tag

if TYPE_CHECKING:
    import numpy.typing as npt

    from .mcap_file import BuiltChunk

# A source: the path of a recording or of a converted OUT, a Recording (or
# a part of one), or a Dataset.
BagSource = Union[PathArgument, Recording, Dataset]
BagSources = Union[BagSource, Iterable[BagSource]]

COMPRESSIONS = ("zstd", "lz4", "none")
DEFAULT_NAMESPACE = "/larkspur"
DEFAULT_FRAME_ID = "larkspur_optical_frame"
# Depth values per metre that make them millimetres, ROS's raw depth unit (REP 118).
MILLIMETRES_SCALE = 1000.0
# rosbag2's metadata version 8: type hashes and ros_distro, QoS profiles as a
# string; later versions changed only the QoS form, and read version 8 too.
BAG_VERSION = 8
MISSING_MCAP = "writing ROS 2 bags needs the mcap package: pip install 'larkspur-tof[ros]'"

# How large a chunk of messages grows before it is compressed and written.
CHUNK_BYTES = 1024 * 1024
# How many chunks of frames the threads may serialise ahead of the writer,
# for each thread: memory stays bounded however long the recording is.
CHUNKS_AHEAD = 2

# A topic name as ROS 2 takes it: tokens of letters, digits and underscores,
# none starting with a digit, joined by single slashes.
TOPIC_NAME = re.compile(r"/?[A-Za-z_][A-Za-z0-9_]*(/[A-Za-z_][A-Za-z0-9_]*)*")


@dataclass
class ExportReport:
    written: int = 0
    failed: list[tuple[str, str]] = field(default_factory=list)  # (name, message) pairs, in recording order
    bag: str = ""
    removed_leftovers: int = 0  # unfinished bags of exports that died, removed


class ExportInterrupted(KeyboardInterrupt):
    """Ctrl-C during an export; nothing was left at the bag's path, and
    `report` says how far it got."""

    def __init__(self, report: ExportReport) -> None:
        super().__init__()
        self.report = report


class BagSettings(NamedTuple):
    fps: float
    start_ns: int
    camera: Optional[Intrinsics]
    depth_scale: Optional[float]
    namespace: str
    frame_id: str
    compression: str

    @property
    def depth_in_metres(self) -> bool:
        """Whether depth goes out as 32FC1 metres: for any scale other than
        none or millimetres, which 16UC1 carries as they are."""
        return self.depth_scale is not None and self.depth_scale != MILLIMETRES_SCALE

    def topics(self) -> dict[str, tuple[str, str]]:
        """Each plane's topic and message type."""
        depth = "/depth/image" if self.depth_in_metres else "/depth/image_raw"
        topics = {"depth": (depth, IMAGE_TYPE), "grey": ("/grey/image_raw", IMAGE_TYPE)}
        if self.camera is not None:
            topics["camera_info"] = ("/depth/camera_info", CAMERA_INFO_TYPE)
        return {plane: (self.namespace + topic, kind) for plane, (topic, kind) in topics.items()}

    def stamp(self, position: int) -> int:
        """Frame `position`'s stamp in nanoseconds: start + position / fps,
        rounded to the nanosecond, so no error builds up along the recording."""
        return self.start_ns + round(Fraction(position * 1_000_000_000) / Fraction(self.fps))


class BagFrame(NamedTuple):
    """One frame of the bag: its name, its position in the bag (which its
    stamp follows), and where it is read: a recording's location, or a row
    of a converted dataset."""

    name: str
    position: int
    location: Optional[FrameLocation]
    dataset: Optional[Dataset] = None
    row: Optional[IndexRow] = None


# --- what is exported ---------------------------------------------------------

Item = TypeVar("Item")


def picked(items: list[Item], frames: Optional[FrameSelection], source: str) -> list[Item]:
    """The items that `frames` selects, as convert selects a source's frames;
    ValueError when that is none."""
    if frames is None:
        chosen = items
    elif isinstance(frames, slice):
        chosen = items[frames]
    else:
        for position in frames:
            if not -len(items) <= position < len(items):
                raise IndexError(
                    f"frame position {position} is out of range for {source!r}, which holds {len(items)} frames"
                )
        chosen = [items[position] for position in frames]
    if not chosen:
        raise no_frames_error(source, len(items), frames)
    return chosen


def is_converted_out(path: str) -> bool:
    return os.path.isdir(path) and (os.path.isfile(index_path(path)) or os.path.isfile(journal_path(path)))


class PathRecording(NamedTuple):
    """A recording named by its path: its frames, and the camera it was
    converted with when it was converted in place (convert's default OUT)."""

    path: str
    locations: list[FrameLocation]
    camera: Optional[Camera]


def opened_source(source: BagSource) -> Union[Recording, Dataset, PathRecording]:
    """The source as exported: a converted OUT that holds no frame files is a
    dataset, read from its images; one that holds them is the recording
    converted in place, whose frames are read as they are."""
    if isinstance(source, (Recording, Dataset)):
        return source
    path = as_path(source)
    locations = locate_frames(path)
    if is_converted_out(path):
        return PathRecording(path, locations, read_camera(path)) if locations else Dataset(path)
    return PathRecording(path, locations, None)


def bag_frames(sources: BagSources, frames: Optional[FrameSelection]) -> tuple[list[BagFrame], list[Camera]]:
    """The frames of every source in order, and the cameras the converted
    sources among them were converted with."""
    each: Iterable[BagSource] = (
        [sources] if isinstance(sources, (str, bytes, os.PathLike, Recording, Dataset)) else sources
    )
    found: list[BagFrame] = []
    cameras: list[Camera] = []
    for source in each:
        opened = opened_source(source)
        base = len(found)
        if isinstance(opened, Dataset):
            if opened.camera is not None:
                cameras.append(opened.camera)
            rows = picked(list(range(len(opened))), frames, opened.out)
            found.extend(
                BagFrame(opened.names[at], base + offset, None, opened, opened.row(at))
                for offset, at in enumerate(rows)
            )
            continue
        if isinstance(opened, PathRecording) and opened.camera is not None:
            cameras.append(opened.camera)
        found.extend(
            BagFrame(location.name, base + offset, location)
            for offset, location in enumerate(picked(opened.locations, frames, opened.path))
        )
    if not found:
        raise ValueError("no sources were given")
    return found, cameras


def first_time(frame: BagFrame) -> int:
    """The modification time of the file the first frame is read from, in
    nanoseconds since the epoch; 0 where it cannot be looked at."""
    if frame.location is not None:
        path = frame.location.path
    else:
        assert frame.dataset is not None and frame.row is not None
        path = frame.dataset.image_path(frame.row.depth)
    try:
        return os.stat(path).st_mtime_ns
    except (OSError, ValueError):
        return 0


# --- the settings, checked -------------------------------------------------------


def checked_camera(intrinsics: object) -> Optional[Intrinsics]:
    values = checked_intrinsics(intrinsics)
    if values is None:
        return None
    camera = Intrinsics(*values)
    if not all(math.isfinite(value) for value in camera) or camera.fx == 0 or camera.fy == 0:
        raise ValueError("fx, fy, cx and cy must be finite numbers, and fx and fy not 0")
    return camera


def checked_scale(depth_scale: object) -> Optional[float]:
    """A scale above 0 whose metres float32 holds for every depth value."""
    if depth_scale is None:
        return None
    scale = checked_number("depth_scale", depth_scale)
    if not (math.isfinite(scale) and scale > 0 and LARGEST_DEPTH / scale <= FLOAT32_MAX):
        raise ValueError(f"depth_scale must be a finite number above 0, not {scale!r}")
    return scale


def checked_fps(fps: object) -> float:
    rate = checked_number("fps", fps)
    if not (math.isfinite(rate) and rate > 0):
        raise ValueError(f"fps must be a finite number above 0, not {rate!r}")
    return rate


def checked_namespace(namespace: object) -> str:
    """The namespace as the start of each topic: "/larkspur", never a trailing
    slash; "/" or "" put the topics at the top."""
    if not isinstance(namespace, str):
        raise TypeError(f"namespace must be a str, not {type(namespace).__name__}")
    if namespace in ("", "/"):
        return ""
    if not TOPIC_NAME.fullmatch(namespace):
        raise ValueError(
            f"namespace {display_name(namespace)!r} is not a ROS name: letters, digits and underscores "
            "between single slashes, no part starting with a digit"
        )
    return namespace if namespace.startswith("/") else "/" + namespace


def checked_frame_id(frame_id: object) -> str:
    if not isinstance(frame_id, str):
        raise TypeError(f"frame_id must be a str, not {type(frame_id).__name__}")
    if not frame_id or "\0" in frame_id:
        raise ValueError("frame_id must be a non-empty text without NUL characters")
    try:
        frame_id.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"frame_id {display_name(frame_id)!r} is not UTF-8 text") from None
    return frame_id


def converted_camera(cameras: Sequence[Camera]) -> tuple[Optional[Intrinsics], Optional[float]]:
    """The camera (in the sensor's orientation) and depth scale the converted
    sources were converted with; ValueError when they differ, as a bag has
    one camera."""
    found = {(Intrinsics(*sensor[:4]), sensor.depth_scale) for camera in cameras for sensor in [camera.sensor()]}
    if len(found) > 1:
        raise ValueError("the converted sources were converted with different cameras or depth scales")
    return found.pop() if found else (None, None)


def agreed(name: str, given: Optional[Any], converted: Optional[Any]) -> Optional[Any]:
    """What the bag uses of a setting given both as an argument and by the
    converted sources: either, when the other is not known."""
    if given is not None and converted is not None and given != converted:
        raise ValueError(f"{name} {given} differs from the {converted} the converted sources were made with")
    return given if given is not None else converted


# --- each frame's messages ----------------------------------------------------


class FrameMessages(NamedTuple):
    name: str
    stamp_ns: int
    messages: list[tuple[str, Union[bytearray, bytes]]]  # (plane, serialised message)
    failure: str = ""


def planes(frame: BagFrame) -> tuple[npt.NDArray[Any], npt.NDArray[Any], str]:
    """The frame's depth and grey planes in the sensor's orientation, and the
    grey plane's encoding: mono16 for the 12-bit grey values, mono8 for the
    grey levels a dataset converted with 8-bit grey holds."""
    import numpy as np

    if frame.location is not None:
        read, _ = read_location(frame.location)
        return read.depth, read.grey, "mono16"
    assert frame.dataset is not None and frame.row is not None
    stored = frame.dataset.read(frame.row)
    depth, grey = stored.depth, stored.grey
    if stored.settings.orientation == "turned":
        # Turned a quarter counterclockwise, a turned image is the frame again.
        depth, grey = np.rot90(depth), np.rot90(grey)
    if stored.settings.grey_bits == 16:
        encoding = "mono16"
    else:
        encoding = "mono8"
        grey = grey[..., 0] if grey.ndim == 3 else grey
    return np.ascontiguousarray(depth), np.ascontiguousarray(grey), encoding


def depth_image(depth: npt.NDArray[Any], settings: BagSettings) -> tuple[str, npt.NDArray[Any]]:
    """The depth plane as its message carries it: 16UC1 values as decoded, or
    32FC1 metres (value / scale, in double precision rounded to float) with
    NaN where nothing was measured."""
    import numpy as np

    if not settings.depth_in_metres:
        return "16UC1", np.ascontiguousarray(depth, dtype="<u2")
    assert settings.depth_scale is not None
    metres = (depth / settings.depth_scale).astype("<f4")
    metres[depth == 0] = np.nan
    return "32FC1", metres


def frame_messages(frame: BagFrame, settings: BagSettings) -> FrameMessages:
    """The frame's messages, all under one header; a frame that cannot be
    read gives none, and why."""
    stamp = settings.stamp(frame.position)
    try:
        depth, grey, grey_encoding = planes(frame)
    except (OSError, ValueError, RuntimeError) as failure:
        return FrameMessages(frame.name, stamp, [], error_message(failure))
    header = Header(stamp, settings.frame_id)
    depth_encoding, depth_pixels = depth_image(depth, settings)
    grey_pixels = grey.astype("<u2" if grey_encoding == "mono16" else "u1", copy=False)
    messages: list[tuple[str, Union[bytearray, bytes]]] = [
        ("depth", ros_messages.image(header, FRAME_COLUMNS, FRAME_ROWS, depth_encoding, depth_pixels.data)),
        ("grey", ros_messages.image(header, FRAME_COLUMNS, FRAME_ROWS, grey_encoding, grey_pixels.data)),
    ]
    if settings.camera is not None:
        messages.append(("camera_info", ros_messages.camera_info(header, FRAME_COLUMNS, FRAME_ROWS, settings.camera)))
    return FrameMessages(frame.name, stamp, messages)


# --- the bag's directory ----------------------------------------------------------


def leftover_pattern(bag_name: str) -> re.Pattern[str]:
    """The names of the directories an export to a bag named `bag_name`
    writes beside it: the bag being written (.tmp) and the bag it replaces
    (.old), between renames."""
    return re.compile(rf"\.{re.escape(bag_name)}\.larkspur-[0-9a-f]{{32}}\.(tmp|old)")


@contextlib.contextmanager
def locked_directory(path: str) -> Iterator[int]:
    """Holds an exclusive flock on the directory `path` while the block
    runs; BlockingIOError when another process holds it."""
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        yield descriptor
    finally:
        os.close(descriptor)


def remove_leftovers(parent: str, bag_name: str) -> int:
    """Removes the directories that exports to this bag left beside it when
    they died; those of a live export, which holds their lock, stay."""
    pattern = leftover_pattern(bag_name)
    try:
        names = [name for name in os.listdir(parent) if pattern.fullmatch(name)]
    except FileNotFoundError:
        return 0
    removed = 0
    for name in names:
        path = os.path.join(parent, name)
        try:
            with locked_directory(path):
                shutil.rmtree(path)
            removed += 1
        except BlockingIOError:
            continue
        except FileNotFoundError:
            continue
    return removed


def remove_path(path: str) -> None:
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.remove(path)


def put_in_place(written: str, bag: str, overwrite: bool, tag: str) -> None:
    """Renames the whole bag at `written` to `bag`; an older bag there is
    first renamed aside, and removed once the new one is in place."""
    parent, name = os.path.split(bag)
    aside = None
    if os.path.lexists(bag):
        if not overwrite:
            raise FileExistsError(errno.EEXIST, "the bag exists; --overwrite replaces it", bag)
        aside = os.path.join(parent, f".{name}.{tag}.old")
        os.rename(bag, aside)
    os.rename(written, bag)
    if aside is not None:
        remove_path(aside)


def check_not_a_source(bag: str, frames: Sequence[BagFrame]) -> None:
    """Raises ValueError when replacing `bag` would remove a file some frame
    is read from."""
    root = os.path.realpath(bag)
    folders = set()
    for frame in frames:
        if frame.location is not None:
            folders.add(os.path.dirname(frame.location.path))
        elif frame.dataset is not None:
            folders.add(frame.dataset.out)
    for folder in folders:
        real = os.path.realpath(folder)
        if os.path.commonpath([root, real]) == root:
            raise ValueError(f"{display_name(bag)} holds the source {display_name(folder)}; it is not replaced")


# --- metadata.yaml ------------------------------------------------------------


def yaml_scalar(value: object) -> str:
    import json

    if value is None:
        return "~"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    # A JSON string is a YAML double-quoted scalar.
    return json.dumps(value)


def yaml_lines(value: object, indent: int = 0) -> list[str]:
    """Block YAML of dicts, lists and scalars, as rosbag2 writes metadata.yaml."""
    pad = "  " * indent
    lines: list[str] = []
    if isinstance(value, dict):
        for key, item in value.items():
            if isinstance(item, (dict, list)) and item:
                lines.append(f"{pad}{key}:")
                lines.extend(yaml_lines(item, indent + 1))
            elif isinstance(item, (dict, list)):
                lines.append(f"{pad}{key}: {'{}' if isinstance(item, dict) else '[]'}")
            else:
                lines.append(f"{pad}{key}: {yaml_scalar(item)}")
    elif isinstance(value, list):
        for item in value:
            if isinstance(item, (dict, list)) and item:
                inner = yaml_lines(item, indent + 1)
                lines.append(f"{pad}- {inner[0].lstrip()}")
                lines.extend(inner[1:])
            else:
                lines.append(f"{pad}- {yaml_scalar(item)}")
    return lines


def bag_information(
    file_name: str, topics: dict[str, tuple[str, str]], counts: dict[str, int], start: int, end: int
) -> dict[str, object]:
    """rosbag2_bagfile_information: what `ros2 bag info` shows and `ros2 bag
    play` reads first."""
    total = sum(counts.values())
    duration = max(0, end - start) if total else 0
    start = start if total else 0
    return {
        "version": BAG_VERSION,
        "storage_identifier": "mcap",
        "duration": {"nanoseconds": duration},
        "starting_time": {"nanoseconds_since_epoch": start},
        "message_count": total,
        "topics_with_message_count": [
            {
                "topic_metadata": {
                    "name": topic,
                    "type": kind,
                    "serialization_format": "cdr",
                    "offered_qos_profiles": "",
                    "type_description_hash": ros_messages.TYPE_HASHES[kind],
                },
                "message_count": counts[plane],
            }
            for plane, (topic, kind) in topics.items()
        ],
        "compression_format": "",
        "compression_mode": "",
        "relative_file_paths": [file_name],
        "files": [
            {
                "path": file_name,
                "starting_time": {"nanoseconds_since_epoch": start},
                "duration": {"nanoseconds": duration},
                "message_count": total,
            }
        ],
        "custom_data": {},
        "ros_distro": "",
    }


def metadata_yaml(information: dict[str, object]) -> bytes:
    return ("\n".join(yaml_lines({"rosbag2_bagfile_information": information})) + "\n").encode("utf-8")


# --- writing ----------------------------------------------------------------------


def check_packages(compression: str) -> None:
    """ImportError, saying what to install, when the mcap package or the
    compressor of `compression` is missing."""
    needed = ["mcap", {"zstd": "zstandard", "lz4": "lz4.frame"}.get(compression)]
    for package in needed:
        if package is None:
            continue
        try:
            importlib.import_module(package)
        except ImportError:
            raise ImportError(f"{package.split('.')[0]} is missing: {MISSING_MCAP}") from None


def channel_ids(settings: BagSettings) -> dict[str, int]:
    """Each plane's channel in the MCAP file: the topics' order, from 1."""
    return {plane: number for number, plane in enumerate(settings.topics(), start=1)}


class ChunkResult(NamedTuple):
    """What the threads make of a chunk of frames: the MCAP chunk of the
    frames that were read (None when none was), and the frames that failed."""

    chunk: Optional[BuiltChunk]
    written: int
    failed: list[tuple[str, str]]


def chunk_of_frames(frames: Sequence[BagFrame], settings: BagSettings) -> ChunkResult:
    """Reads and serialises the frames and makes their MCAP chunk, compressed."""
    from .mcap_file import OutgoingMessage, build_chunk

    channels = channel_ids(settings)
    messages: list[OutgoingMessage] = []
    failed = []
    for frame in frames:
        made = frame_messages(frame, settings)
        if made.failure:
            failed.append((made.name, made.failure))
            continue
        # A frame's messages share its position as their sequence number.
        messages.extend(
            OutgoingMessage(channels[plane], made.stamp_ns, cast(bytes, data), frame.position)
            for plane, data in made.messages
        )
    compression = "" if settings.compression == "none" else settings.compression
    chunk = build_chunk(messages, compression) if messages else None
    return ChunkResult(chunk, len(frames) - len(failed), failed)


def frames_per_chunk(settings: BagSettings) -> int:
    """How many frames fill a chunk of about CHUNK_BYTES."""
    depth = 4 if settings.depth_in_metres else 2
    frame_bytes = FRAME_ROWS * FRAME_COLUMNS * (depth + 2) + 1024
    return max(1, CHUNK_BYTES // frame_bytes)


class BagWriter:
    """The MCAP file of a bag being written, with its schemas and channels,
    and the counts and times that metadata.yaml records."""

    def __init__(self, stream: IO[bytes], settings: BagSettings) -> None:
        from . import distribution_version
        from .mcap_file import McapFile

        self.file = McapFile(stream, "ros2", f"larkspur-tof {distribution_version()}")
        self.topics = settings.topics()
        schemas = {}
        for _, kind in self.topics.values():
            if kind not in schemas:
                schemas[kind] = self.file.add_schema(kind, "ros2msg", ros_messages.DEFINITIONS[kind].encode("utf-8"))
        self.channels = {
            plane: self.file.add_channel(
                topic,
                "cdr",
                schemas[kind],
                {"offered_qos_profiles": "", "topic_type_hash": ros_messages.TYPE_HASHES[kind]},
            )
            for plane, (topic, kind) in self.topics.items()
        }
        assert self.channels == channel_ids(settings)

    def finish(self, file_name: str) -> dict[str, object]:
        """Ends the file, the bag's information in its metadata too, as
        rosbag2's own MCAP storage does; returns that information."""
        counts = {plane: self.file.counts[channel] for plane, channel in self.channels.items()}
        information = bag_information(file_name, self.topics, counts, self.file.start_time, self.file.end_time)
        self.file.add_metadata("rosbag2", {"serialized_metadata": "\n".join(yaml_lines(information))})
        self.file.finish()
        return information


def write_frames(
    frames: list[BagFrame],
    settings: BagSettings,
    bag: BagWriter,
    report: ExportReport,
    threads: int,
    progress: bool,
) -> None:
    """Makes the chunks of frames on `threads` threads, in order, and writes
    each as it comes; a frame that fails is reported and the others go on."""
    size = frames_per_chunk(settings)
    chunks = [frames[start : start + size] for start in range(0, len(frames), size)]
    failures: list[tuple[str, str]] = []
    with contextlib.ExitStack() as stack:
        bar = stack.enter_context(progress_bar(len(frames))) if progress else None
        executor = concurrent.futures.ThreadPoolExecutor(threads, "larkspur")
        pending: deque[concurrent.futures.Future[ChunkResult]] = deque()
        # On any way out, what was not started is dropped and the threads are waited for.
        stack.callback(executor.shutdown, wait=True, cancel_futures=True)
        next_chunk = 0
        while pending or next_chunk < len(chunks):
            while next_chunk < len(chunks) and len(pending) < threads * CHUNKS_AHEAD:
                pending.append(executor.submit(chunk_of_frames, chunks[next_chunk], settings))
                next_chunk += 1
            result = wait_for(pending.popleft())
            if result.chunk is not None:
                bag.file.add_chunk(result.chunk)
            report.written += result.written
            failures.extend(result.failed)
            if bar is not None:
                bar.update(result.written + len(result.failed))
    report.failed.extend(failures)


def wait_for(future: concurrent.futures.Future[ChunkResult]) -> ChunkResult:
    """The future's result, waited for a little at a time, so a Ctrl-C is
    seen at once."""
    while True:
        try:
            return future.result(timeout=RESULT_WAIT)
        except concurrent.futures.TimeoutError:
            raise_if_stopped()


def export_bag(
    sources: BagSources,
    bag: PathArgument,
    *,
    fps: float = 30.0,
    intrinsics: Optional[Sequence[float]] = None,
    depth_scale: Optional[float] = None,
    frames: Optional[FrameSelection] = None,
    compression: str = "zstd",
    frame_id: str = DEFAULT_FRAME_ID,
    namespace: str = DEFAULT_NAMESPACE,
    overwrite: bool = False,
    start_ns: Optional[int] = None,
    jobs: Optional[int] = None,
    progress: bool = False,
) -> ExportReport:
    """Writes the frames of `sources` as a ROS 2 bag at `bag`: a directory
    of metadata.yaml and one MCAP file, which `ros2 bag play`, Foxglove and
    Rerun open (docs/ros2.md).

    Sources are what convert() takes (directories, stream files, frame files,
    a Recording or a part of one) and converted OUT directories (or a
    Dataset), whose frames go out in the sensor's orientation with the camera
    and depth scale they were converted with: read from the images, or from
    the frame files of a recording converted in place. `frames` takes those frames of
    each source, as in convert().

    Each frame is a depth image, a grey image and, given `intrinsics` (fx,
    fy, cx, cy in pixels of the sensor's orientation), a camera info, all
    stamped start_ns + i / fps for the frame's position i: start_ns is by
    default the modification time of the first frame's file. Depth goes out
    as 16UC1, the decoded values, with no `depth_scale` or with 1000 (values
    per metre: millimetres), and as 32FC1 metres, NaN where nothing was
    measured, for any other scale.

    The bag is renamed into place once whole; an existing `bag` raises
    FileExistsError unless `overwrite`. Frames that fail are listed in the
    report's `failed`, and the bag holds the others. Ctrl-C raises
    ExportInterrupted and leaves nothing at `bag`. A missing mcap package
    raises ImportError.
    """
    check_count("jobs", jobs)
    frames = checked_selection(frames)
    settings_fps = checked_fps(fps)
    camera = checked_camera(intrinsics)
    scale = checked_scale(depth_scale)
    if compression not in COMPRESSIONS:
        raise ValueError(f"compression must be one of {COMPRESSIONS}, not {compression!r}")
    ns = checked_namespace(namespace)
    frame_id = checked_frame_id(frame_id)
    if start_ns is not None and (isinstance(start_ns, bool) or not isinstance(start_ns, int) or start_ns < 0):
        raise ValueError(f"start_ns must be an int of nanoseconds since the epoch, not {start_ns!r}")
    path = as_path(bag).rstrip("/") or as_path(bag)
    if path == "":
        raise ValueError("the bag is an empty path")

    found, cameras = bag_frames(sources, frames)
    their_camera, their_scale = converted_camera(cameras)
    camera = agreed("intrinsics", camera, their_camera)
    scale = agreed("depth_scale", scale, their_scale)
    settings = BagSettings(
        settings_fps, first_time(found[0]) if start_ns is None else start_ns, camera, scale, ns, frame_id, compression
    )
    parent, name = os.path.split(os.path.abspath(path))
    if os.path.lexists(path):
        if not overwrite:
            raise FileExistsError(errno.EEXIST, "the bag exists; --overwrite replaces it", path)
        check_not_a_source(path, found)
    check_packages(compression)  # a missing package fails now, not after the reads

    report = ExportReport(bag=path)
    os.makedirs(parent, exist_ok=True)
    report.removed_leftovers = remove_leftovers(parent, name)
    tag = new_batch_tag()
    written = os.path.join(parent, f".{name}.{tag}.tmp")
    os.mkdir(written)
    try:
        with locked_directory(written):
            file_name = f"{name}_0.mcap"
            with open(os.path.join(written, file_name), "xb") as file:
                writer = BagWriter(file, settings)
                write_frames(found, settings, writer, report, jobs or os.cpu_count() or 1, progress)
                information = writer.finish(file_name)
            with open(os.path.join(written, "metadata.yaml"), "xb") as file:
                file.write(metadata_yaml(information))
            with interrupts_deferred():
                put_in_place(written, path, overwrite, tag)
    except KeyboardInterrupt:
        shutil.rmtree(written, ignore_errors=True)
        raise ExportInterrupted(report) from None
    except BaseException:
        shutil.rmtree(written, ignore_errors=True)
        raise
    return report
