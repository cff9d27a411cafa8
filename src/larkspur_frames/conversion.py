"""Batch conversion of recordings into OUT/depth/NAME.tiff and OUT/grey/NAME.png.

The unit of work is convert_chunk(tasks, settings): a top-level function of
plain records, so any concurrent.futures.Executor can run it, in threads here
or pickled to the workers of a cluster. A task names its source by path (and
index, for a stream file); the worker reads or maps the file itself.
"""

from __future__ import annotations

import concurrent.futures
import glob
import math
import os
import time
import uuid
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, NamedTuple, NoReturn, Optional, Union

from ._native import read_frame
from .recordings import PathArgument, as_path, locate_frames, map_file, stream_frame

if TYPE_CHECKING:
    import mmap

    from tqdm import tqdm

# What convert() and plan() take: one path, or several.
Sources = Union[PathArgument, Iterable[PathArgument]]

# The images' formats that Frame.write_image_files takes.
DEPTH_FORMATS = ("tiff", "png")
COMPRESSIONS = ("small", "fast")

# Chunks for an executor the caller brings, such as a cluster's: large enough
# that scheduling costs little next to 64 conversions.
FOREIGN_CHUNK_SIZE = 64
# A local chunk takes well under a second, so Ctrl-C waits for little.
LOCAL_CHUNK_LIMIT = 16
CHUNKS_PER_THREAD = 4


class FrameTask(NamedTuple):
    name: str
    source: str
    stream_index: Optional[int]  # the frame's position in a stream file; None when the file is the frame
    depth_path: str
    grey_path: str


class ConversionSettings(NamedTuple):
    alpha: float
    beta: float
    overwrite: bool
    temp_tag: str
    # When the batch began (time.time_ns()), for a batch that an executor may
    # run a chunk of twice, as a cluster does when it loses a worker: an image
    # written since then was written by this batch, so its frame counts as
    # converted, not skipped. 0 in a local run, which runs each chunk once.
    started_ns: int = 0
    # The images' formats, as Frame.write_image_files takes them.
    depth_format: str = "tiff"
    grey_channels: int = 3
    compression: str = "small"


class FrameResult(NamedTuple):
    name: str
    outcome: str  # "converted", "skipped" or "failed"
    message: str = ""


@dataclass
class ConversionReport:
    converted: int = 0
    skipped: int = 0
    failed: list[tuple[str, str]] = field(default_factory=list)  # (name, message) pairs, in recording order


def output_paths(out: str, name: str, depth_format: str = "tiff") -> tuple[str, str]:
    parts = name.split("/")
    return (
        os.path.join(out, "depth", *parts) + "." + depth_format,
        os.path.join(out, "grey", *parts) + ".png",
    )


def check_image_formats(depth_format: str, grey_channels: int, compression: str) -> None:
    """Raises ValueError for formats that Frame.write_image_files would refuse."""
    if depth_format not in DEPTH_FORMATS:
        raise ValueError(f"depth_format must be one of {DEPTH_FORMATS}, not {depth_format!r}")
    if grey_channels not in (1, 3) or isinstance(grey_channels, bool):
        raise ValueError(f"grey_channels must be 1 or 3, not {grey_channels!r}")
    if compression not in COMPRESSIONS:
        raise ValueError(f"compression must be one of {COMPRESSIONS}, not {compression!r}")


def plan_source(source: PathArgument, out: Optional[PathArgument], depth_format: str = "tiff") -> list[FrameTask]:
    path = as_path(source)
    locations = locate_frames(path)
    if out is not None:
        target = as_path(out)
    elif os.path.isdir(path):
        target = path
    else:
        target = os.path.dirname(path) or os.curdir
    return [FrameTask(location.name, location.path, location.stream_index,
                      *output_paths(target, location.name, depth_format))
            for location in locations]


def plan(sources: Sources, out: Optional[PathArgument], depth_format: str = "tiff") -> list[FrameTask]:
    """The tasks of every source, in order; raises ValueError when two frames
    would write the same image."""
    paths: Iterable[PathArgument] = [sources] if isinstance(sources, (str, bytes, os.PathLike)) else sources
    tasks = [task for source in paths for task in plan_source(source, out, depth_format)]
    writers: dict[str, str] = {}
    for task in tasks:
        for path in (task.depth_path, task.grey_path):
            key = os.path.normcase(os.path.abspath(path))
            if key in writers:
                raise ValueError(f"frames {writers[key]!r} and {task.name!r} would both write {path!r}")
            writers[key] = task.name
    return tasks


def image_times(task: FrameTask) -> Optional[list[int]]:
    """The modification times of the two images, when both are newer than the
    frame's source file; None otherwise."""
    try:
        source_time = os.stat(task.source).st_mtime_ns
        times = [os.stat(path).st_mtime_ns for path in (task.depth_path, task.grey_path)]
    except FileNotFoundError:
        return None
    return times if all(time > source_time for time in times) else None


def is_up_to_date(task: FrameTask) -> bool:
    """Whether both images exist and are newer than the frame's source file."""
    return image_times(task) is not None


def convert_chunk(tasks: Sequence[FrameTask], settings: ConversionSettings) -> list[FrameResult]:
    """Converts the frames of `tasks` in order, one FrameResult each. A frame
    that cannot be read or written is reported, and the next one goes on."""
    results: list[FrameResult] = []
    mappings: dict[str, mmap.mmap] = {}
    made_directories: set[str] = set()
    try:
        for task in tasks:
            times = None if settings.overwrite else image_times(task)
            if times is not None:
                written_by_batch = settings.started_ns and all(time >= settings.started_ns for time in times)
                results.append(FrameResult(task.name, "converted" if written_by_batch else "skipped"))
                continue
            try:
                if task.stream_index is None:
                    frame = read_frame(task.source)
                else:
                    if task.source not in mappings:
                        mappings[task.source] = map_file(task.source)
                    frame = stream_frame(mappings[task.source], task.stream_index)
                for directory in {os.path.dirname(task.depth_path), os.path.dirname(task.grey_path)}:
                    if directory and directory not in made_directories:
                        os.makedirs(directory, exist_ok=True)
                        made_directories.add(directory)
                frame.write_image_files(task.depth_path, task.grey_path, settings.alpha, settings.beta,
                                        temp_tag=settings.temp_tag, depth_format=settings.depth_format,
                                        grey_channels=settings.grey_channels, compression=settings.compression)
            except (OSError, ValueError, RuntimeError) as failure:
                results.append(FrameResult(task.name, "failed", str(failure)))
            else:
                results.append(FrameResult(task.name, "converted"))
    finally:
        # Unmapping at the end of each chunk gives the pages back, so a long
        # stream does not grow the worker.
        for mapping in mappings.values():
            mapping.close()
    return results


def remove_temporary_files(directories: Iterable[str], batch_id: str) -> int:
    """Removes the temporary files that batch `batch_id` left in `directories`
    (an interrupted write leaves one); returns how many went."""
    removed = 0
    for directory in set(directories):
        for path in glob.glob(os.path.join(glob.escape(directory), f".*.larkspur-{batch_id}.*.tmp")):
            try:
                os.remove(path)
                removed += 1
            except FileNotFoundError:
                pass
    return removed


def new_batch_id() -> str:
    return uuid.uuid4().hex


def chunks_of(tasks: list[FrameTask], size: int) -> list[list[FrameTask]]:
    return [tasks[start : start + size] for start in range(0, len(tasks), size)]


def local_chunk_size(frames: int, threads: int) -> int:
    return max(1, min(LOCAL_CHUNK_LIMIT, math.ceil(frames / (threads * CHUNKS_PER_THREAD))))


def progress_bar(total: int) -> tqdm[NoReturn]:
    from tqdm.auto import tqdm

    return tqdm(total=total, unit="frame", dynamic_ncols=True)


def run_chunks(executor: concurrent.futures.Executor, chunks: list[list[FrameTask]], settings: ConversionSettings,
               report: ConversionReport, bar: Optional[tqdm[NoReturn]]) -> None:
    futures = {executor.submit(convert_chunk, chunk, settings): position for position, chunk in enumerate(chunks)}
    # ((chunk position, offset in the chunk), (name, message)): sorting restores recording order.
    failures: list[tuple[tuple[int, int], tuple[str, str]]] = []
    try:
        for future in concurrent.futures.as_completed(futures):
            for offset, result in enumerate(future.result()):
                if result.outcome == "converted":
                    report.converted += 1
                elif result.outcome == "skipped":
                    report.skipped += 1
                else:
                    failures.append(((futures[future], offset), (result.name, result.message)))
            if bar is not None:
                bar.update(len(chunks[futures[future]]))
    except BaseException:
        for future in futures:
            future.cancel()
        # A chunk already running ends within its few frames; waiting for it
        # lets the cleanup that follows find every temporary file it made.
        concurrent.futures.wait(futures, timeout=1.0)
        raise
    finally:
        report.failed.extend(failure for _, failure in sorted(failures))


def convert(sources: Sources, out: Optional[PathArgument] = None, *, alpha: float = 0.0, beta: float = 0.0625,
            jobs: Optional[int] = None, overwrite: bool = False, progress: bool = False,
            executor: Optional[concurrent.futures.Executor] = None,
            chunk_size: Optional[int] = None, depth_format: str = "tiff", grey_channels: int = 3,
            compression: str = "small") -> ConversionReport:
    """Converts every frame of `sources` (a path or a list of paths: directories,
    stream files, frame files) into OUT/depth/NAME.tiff and OUT/grey/NAME.png.

    `depth_format` "png" writes OUT/depth/NAME.png, a 16-bit grayscale PNG;
    `grey_channels` 1 writes the grey image with one channel instead of three
    equal ones; `compression` "fast" stores the depth image uncompressed and
    deflates the grey image less. The pixels are the same in every format.

    OUT is `out`, or by default the source directory itself, or a file's
    parent directory. Frames whose images are newer than their source are
    skipped unless `overwrite`. Failing frames are listed in the report's
    `failed`; a source that cannot be opened, or two frames writing one
    image, raise before any work. The work runs in `jobs` threads (default:
    os.cpu_count()) or on `executor`, `chunk_size` frames per submitted call.
    """
    if jobs is not None and (isinstance(jobs, bool) or not isinstance(jobs, int) or jobs < 1):
        raise ValueError(f"jobs must be a positive int, not {jobs!r}")
    if chunk_size is not None and (isinstance(chunk_size, bool) or not isinstance(chunk_size, int)
                                   or chunk_size < 1):
        raise ValueError(f"chunk_size must be a positive int, not {chunk_size!r}")
    check_image_formats(depth_format, grey_channels, compression)
    tasks = plan(sources, out, depth_format)
    batch_id = new_batch_id()
    settings = ConversionSettings(float(alpha), float(beta), bool(overwrite), f"larkspur-{batch_id}",
                                  time.time_ns() if executor is not None else 0, depth_format, grey_channels,
                                  compression)
    threads = jobs or os.cpu_count() or 1
    if chunk_size is None:
        chunk_size = FOREIGN_CHUNK_SIZE if executor is not None else local_chunk_size(len(tasks), threads)
    chunks = chunks_of(tasks, chunk_size)
    report = ConversionReport()
    bar = progress_bar(len(tasks)) if progress else None
    try:
        if executor is not None:
            run_chunks(executor, chunks, settings, report, bar)
        else:
            pool = concurrent.futures.ThreadPoolExecutor(max_workers=threads, thread_name_prefix="larkspur")
            try:
                run_chunks(pool, chunks, settings, report, bar)
            finally:
                pool.shutdown(wait=True, cancel_futures=True)
    finally:
        if bar is not None:
            bar.close()
        directories = {os.path.dirname(path) for task in tasks for path in (task.depth_path, task.grey_path)}
        remove_temporary_files(directories, batch_id)
    return report
