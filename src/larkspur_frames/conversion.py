"""Batch conversion of recordings into OUT/depth/NAME.tiff and OUT/grey/NAME.png,
with OUT/index.csv listing every frame whose images are there.

The unit of work is convert_chunk(tasks, settings, temp_tag): a top-level
function of plain records, so any concurrent.futures.Executor can run it, in
threads here or pickled to the workers of a cluster. A task names its source
by path (and index, for a stream file); the worker reads the file itself. The
process that calls convert() decides what to convert, holds the lock of each
output directory and alone writes its index, from the workers' results.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import errno
import functools
import math
import operator
import os
import queue
import threading
import time
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Callable, NamedTuple, NoReturn, Optional, Union

from . import temporaries
from ._native import FRAME_SIZE
from .dataset import ConversionSettings, IndexRow, OutputLock, image_paths, index_path, read_index, write_index
from .names import PathArgument, as_path, error_message
from .recordings import FrameLocation, SourceIdentity, locate_frames, read_location

if TYPE_CHECKING:
    from tqdm import tqdm

__all__ = ["ConversionInterrupted", "ConversionReport", "ConversionSettings", "FrameResult", "FrameTask",
           "convert", "convert_chunk", "remove_temporary_files"]

# What convert() and plan() take: one path, or several.
Sources = Union[PathArgument, Iterable[PathArgument]]
# Which frames of each source: a slice or a list of positions in recording order.
FrameSelection = Union[slice, Sequence[int]]

# The images' formats that Frame.write_image_files takes.
DEPTH_FORMATS = ("tiff", "png")
COMPRESSIONS = ("small", "fast")

# Chunks for an executor the caller brings, such as a cluster's: large enough
# that scheduling costs little next to 64 conversions.
FOREIGN_CHUNK_SIZE = 64
# Local chunks stay small, so that the last ones spread over the threads.
LOCAL_CHUNK_LIMIT = 16
CHUNKS_PER_THREAD = 4
# How often, at least, the index takes in the frames converted since it was
# last written; a process killed loses no more than this of its rows.
INDEX_INTERVAL = 2.0
# How long an interrupted batch waits for a cluster's running chunks.
CANCEL_WAIT = 1.0


class FrameTask(NamedTuple):
    name: str
    source: str
    stream_index: Optional[int]  # the frame's position in a stream file; None when the file is the frame
    depth_path: str
    grey_path: str
    out: str  # the output directory, whose index lists the frame


class FrameResult(NamedTuple):
    name: str
    outcome: str  # "converted" or "failed"
    message: str = ""
    info: tuple[int, int, int] = (0, 0, 0)  # info_byte_1, info_byte_0, info_word of a converted frame
    identity: Optional[SourceIdentity] = None  # the source as it was read, for a converted frame


@dataclass
class ConversionReport:
    converted: int = 0
    skipped: int = 0
    failed: list[tuple[str, str]] = field(default_factory=list)  # (name, message) pairs, in recording order
    indexes: list[str] = field(default_factory=list)  # the index of each output directory
    removed_temporaries: int = 0  # temporary files of conversions that had died, removed


class ConversionInterrupted(KeyboardInterrupt):
    """Ctrl-C during a conversion; `report` holds what was done, all of it in
    the indexes."""

    def __init__(self, report: ConversionReport) -> None:
        super().__init__()
        self.report = report


# --- planning ----------------------------------------------------------------------


def output_paths(out: str, name: str, depth_format: str = "tiff") -> tuple[str, str]:
    depth, grey = image_paths(name, depth_format)
    return os.path.join(out, *depth.split("/")), os.path.join(out, *grey.split("/"))


def selected(locations: list[FrameLocation], frames: Optional[FrameSelection], source: str) -> list[FrameLocation]:
    if frames is None:
        return locations
    if isinstance(frames, slice):
        return locations[frames]
    positions = list(frames)
    for position in positions:
        if not -len(locations) <= position < len(locations):
            raise IndexError(f"frame position {position} is out of range for {source!r}, "
                             f"which holds {len(locations)} frames")
    return [locations[position] for position in positions]


def checked_selection(frames: object) -> Optional[FrameSelection]:
    """`frames` as convert() takes it: None, a slice, or a list of ints made
    from any iterable of integers (a range, a NumPy array)."""
    if frames is None or isinstance(frames, slice):
        return frames
    if isinstance(frames, (str, bytes)) or not isinstance(frames, Iterable):
        raise TypeError(f"frames must be a slice or a list of positions, not {type(frames).__name__}")
    return [operator.index(position) for position in frames]


def plan_source(source: PathArgument, out: Optional[PathArgument],
                frames: Optional[FrameSelection] = None, depth_format: str = "tiff") -> list[FrameTask]:
    path = as_path(source)
    locations = selected(locate_frames(path), frames, path)
    if out is not None:
        target = as_path(out)
    elif os.path.isdir(path):
        target = path
    else:
        target = os.path.dirname(path) or os.curdir
    return [FrameTask(location.name, location.path, location.stream_index,
                      *output_paths(target, location.name, depth_format), target)
            for location in locations]


def describe(task: FrameTask) -> str:
    where = repr(task.source) if task.stream_index is None else f"{task.source!r} at {task.stream_index}"
    return f"{task.name!r} of {where}"


def plan(sources: Sources, out: Optional[PathArgument], frames: Optional[FrameSelection] = None,
         depth_format: str = "tiff") -> list[FrameTask]:
    """The tasks of every source, in order; raises ValueError when two frames
    would write the same image."""
    paths: Iterable[PathArgument] = [sources] if isinstance(sources, (str, bytes, os.PathLike)) else sources
    tasks = [task for source in paths for task in plan_source(source, out, frames, depth_format)]
    writers: dict[str, FrameTask] = {}
    for task in tasks:
        for path in (task.depth_path, task.grey_path):
            key = os.path.normcase(os.path.abspath(path))
            if key in writers:
                raise ValueError(f"frames {describe(writers[key])} and {describe(task)} would both write {path!r}")
            writers[key] = task
    return tasks


def absolute(task: FrameTask) -> FrameTask:
    """The task with absolute paths, for workers whose working directory is not ours."""
    return task._replace(source=os.path.abspath(task.source), depth_path=os.path.abspath(task.depth_path),
                         grey_path=os.path.abspath(task.grey_path), out=os.path.abspath(task.out))


# --- the work of a chunk -----------------------------------------------------------


def convert_chunk(tasks: Sequence[FrameTask], settings: ConversionSettings, temp_tag: str,
                  stop: Optional[threading.Event] = None) -> list[FrameResult]:
    """Converts the frames of `tasks` in order, one FrameResult each. A frame
    that cannot be read or written is reported, and the next one goes on.
    Once `stop` is set, the chunk ends before its next frame, with the
    results of the frames before it."""
    results: list[FrameResult] = []
    made_directories: set[str] = set()
    for task in tasks:
        if stop is not None and stop.is_set():
            break
        try:
            frame, identity = read_location(FrameLocation(task.name, task.source, task.stream_index))
            if task.stream_index is None and identity.size != FRAME_SIZE:
                raise ValueError(f"{task.source!r} holds {identity.size} bytes, but a frame is {FRAME_SIZE} bytes")
            for directory in {os.path.dirname(task.depth_path), os.path.dirname(task.grey_path)}:
                if directory and directory not in made_directories:
                    os.makedirs(directory, exist_ok=True)
                    made_directories.add(directory)
            frame.write_image_files(task.depth_path, task.grey_path, settings.alpha, settings.beta,
                                    temp_tag=temp_tag, depth_format=settings.depth_format,
                                    grey_channels=settings.grey_channels, compression=settings.compression)
        except (OSError, ValueError, RuntimeError) as failure:
            results.append(FrameResult(task.name, "failed", error_message(failure)))
        else:
            info = (frame.info_byte_1, frame.info_byte_0, frame.info_word)
            results.append(FrameResult(task.name, "converted", info=info, identity=identity))
    return results


def remove_temporary_files(directories: Iterable[str], batch_id: str) -> int:
    """Removes the temporary files that the conversion of `batch_id` left in
    `directories`; returns how many went."""
    return temporaries.remove_temporaries_of_batch(directories, temporaries.BATCH_TAG_PREFIX + batch_id)


# --- output directories: lock, index, resume -----------------------------------------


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
    is now, with these settings, and both its images are there."""
    return (row is not None and row.settings == settings and row.stream_index == task.stream_index
            and row.identity == source_identity(task.source, identities)
            and os.path.exists(task.depth_path) and os.path.exists(task.grey_path))


def converted_row(task: FrameTask, result: FrameResult, settings: ConversionSettings) -> IndexRow:
    assert result.identity is not None
    return IndexRow(task.name, *image_paths(task.name, settings.depth_format), *result.info,
                    os.path.abspath(task.source), task.stream_index, result.identity, settings)


# --- running the chunks ------------------------------------------------------------


class Batch:
    """What the calling process keeps of a running conversion: its outputs,
    its report, and the failures in recording order."""

    def __init__(self, chunks: list[list[FrameTask]], outputs: dict[str, Output], settings: ConversionSettings,
                 report: ConversionReport, bar: Optional[tqdm[NoReturn]]) -> None:
        self.chunks = chunks
        self.outputs = outputs
        self.settings = settings
        self.report = report
        self.bar = bar
        # ((chunk position, offset in the chunk), (name, message)): sorting restores recording order.
        self.failures: list[tuple[tuple[int, int], tuple[str, str]]] = []
        self.committed = time.monotonic()

    def take(self, position: int, results: list[FrameResult], complete: bool = True) -> None:
        chunk = self.chunks[position]
        if [result.name for result in results] != [task.name for task in chunk][: len(results)] or (
                complete and len(results) != len(chunk)):
            raise RuntimeError(f"chunk {position + 1} of {len(self.chunks)} (frames {chunk[0].name!r} to "
                               f"{chunk[-1].name!r}) returned {len(results)} results for {len(chunk)} frames")
        for offset, (task, result) in enumerate(zip(chunk, results)):
            if result.outcome == "converted":
                self.outputs[task.out].add(converted_row(task, result, self.settings))
                self.report.converted += 1
            else:
                self.failures.append(((position, offset), (result.name, result.message)))
        if self.bar is not None:
            self.bar.update(len(results))
        if time.monotonic() - self.committed >= INDEX_INTERVAL:
            self.commit()

    def commit(self) -> None:
        for output in self.outputs.values():
            output.commit()
        self.committed = time.monotonic()

    def finish(self) -> None:
        self.report.failed.extend(failure for _, failure in sorted(self.failures))
        self.failures = []
        self.commit()


Done = tuple[int, "concurrent.futures.Future[list[FrameResult]]"]


def receive(done: queue.Queue[Done], batch: Batch) -> None:
    """Takes the chunks' results as they finish, and writes the indexes at
    least every INDEX_INTERVAL seconds meanwhile."""
    for _ in batch.chunks:
        while True:
            try:
                position, future = done.get(timeout=INDEX_INTERVAL)
                break
            except queue.Empty:
                batch.commit()
        batch.take(position, future.result())


def drain(done: queue.Queue[Done], batch: Batch) -> None:
    """Takes what chunks stopped early or finished after an interruption did."""
    while True:
        try:
            position, future = done.get_nowait()
        except queue.Empty:
            return
        if future.done() and not future.cancelled() and future.exception() is None:
            batch.take(position, future.result(), complete=False)


def start_threads(target: Callable[[], None], count: int, threads: list[threading.Thread]) -> None:
    """Starts up to `count` threads running `target`, adding each to
    `threads` as it starts: as many as the system lets this process start,
    at least one."""
    for _ in range(count):
        thread = threading.Thread(target=target, name="larkspur")
        try:
            thread.start()
        except RuntimeError as error:  # can't start new thread
            if not threads:
                raise OSError(errno.EAGAIN, f"cannot start a thread to convert with: {error}") from None
            return
        threads.append(thread)


def run_locally(batch: Batch, threads: int, temp_tag: str) -> None:
    """The chunks in this process's threads; on any way out, the threads stop
    before their next frame and are waited for."""
    pending: queue.SimpleQueue[int] = queue.SimpleQueue()
    for position in range(len(batch.chunks)):
        pending.put(position)
    done: queue.Queue[Done] = queue.Queue()
    stop = threading.Event()

    def work() -> None:
        while not stop.is_set():
            try:
                position = pending.get_nowait()
            except queue.Empty:
                return
            future: concurrent.futures.Future[list[FrameResult]] = concurrent.futures.Future()
            try:
                future.set_result(convert_chunk(batch.chunks[position], batch.settings, temp_tag, stop))
            except BaseException as error:
                future.set_exception(error)
            done.put((position, future))

    workers: list[threading.Thread] = []
    try:
        start_threads(work, min(threads, len(batch.chunks)), workers)
        receive(done, batch)
    finally:
        stop.set()
        for worker in workers:
            worker.join()
        drain(done, batch)


def tell_done(done: queue.Queue[Done], position: int,
              future: concurrent.futures.Future[list[FrameResult]]) -> None:
    done.put((position, future))


def run_on_executor(batch: Batch, executor: concurrent.futures.Executor, temp_tag: str) -> None:
    done: queue.Queue[Done] = queue.Queue()
    futures = []
    for position, chunk in enumerate(batch.chunks):
        future = executor.submit(convert_chunk, chunk, batch.settings, temp_tag)
        future.add_done_callback(functools.partial(tell_done, done, position))
        futures.append(future)
    try:
        receive(done, batch)
    except BaseException:
        for future in futures:
            future.cancel()
        # A chunk already running may end soon; what it converted is kept.
        concurrent.futures.wait(futures, timeout=CANCEL_WAIT)
        drain(done, batch)
        raise


def chunks_of(tasks: list[FrameTask], size: int) -> list[list[FrameTask]]:
    return [tasks[start : start + size] for start in range(0, len(tasks), size)]


def local_chunk_size(frames: int, threads: int) -> int:
    return max(1, min(LOCAL_CHUNK_LIMIT, math.ceil(frames / (threads * CHUNKS_PER_THREAD))))


def progress_bar(total: int) -> tqdm[NoReturn]:
    from tqdm.auto import tqdm

    return tqdm(total=total, unit="frame", dynamic_ncols=True)


def check_image_formats(depth_format: str, grey_channels: int, compression: str) -> None:
    """Raises ValueError for formats that Frame.write_image_files would refuse."""
    if depth_format not in DEPTH_FORMATS:
        raise ValueError(f"depth_format must be one of {DEPTH_FORMATS}, not {depth_format!r}")
    if grey_channels not in (1, 3) or isinstance(grey_channels, bool):
        raise ValueError(f"grey_channels must be 1 or 3, not {grey_channels!r}")
    if compression not in COMPRESSIONS:
        raise ValueError(f"compression must be one of {COMPRESSIONS}, not {compression!r}")


def check_count(name: str, value: Optional[int]) -> None:
    if value is not None and (isinstance(value, bool) or not isinstance(value, int) or value < 1):
        raise ValueError(f"{name} must be a positive int, not {value!r}")


def open_outputs(directories: Iterable[str], temp_tag: str, stack: contextlib.ExitStack) -> dict[str, Output]:
    outputs = {}
    for directory in sorted(directories):
        output = Output(directory, temp_tag)
        stack.callback(output.lock.release)
        outputs[directory] = output
    return outputs


def convert(sources: Sources, out: Optional[PathArgument] = None, *, alpha: float = 0.0, beta: float = 0.0625,
            jobs: Optional[int] = None, overwrite: bool = False, progress: bool = False,
            executor: Optional[concurrent.futures.Executor] = None, chunk_size: Optional[int] = None,
            frames: Optional[FrameSelection] = None, depth_format: str = "tiff", grey_channels: int = 3,
            compression: str = "small") -> ConversionReport:
    """Converts every frame of `sources` (a path or a list of paths: directories,
    stream files, frame files) into OUT/depth/NAME.tiff and OUT/grey/NAME.png,
    and lists them in OUT/index.csv.

    OUT is `out`, or by default the source directory itself, or a file's
    parent directory. `frames` (a slice or a list of positions in recording
    order) takes only those frames of each source. A frame that the index
    lists with its source as it is now, the same settings, and both images
    there is skipped unless `overwrite`. Failing frames are listed in the
    report's `failed`; a source that cannot be opened, an output directory
    that cannot be made or that another conversion is writing to, and two
    frames writing one image raise before any work. The work runs in `jobs`
    threads (default: os.cpu_count()) or on `executor`, `chunk_size` frames
    per submitted call. Ctrl-C raises ConversionInterrupted, whose report
    holds what was done.

    `depth_format` "png" writes OUT/depth/NAME.png, a 16-bit grayscale PNG;
    `grey_channels` 1 writes the grey image with one channel instead of three
    equal ones; `compression` "fast" stores the depth image uncompressed and
    deflates the grey image less. The pixels are the same in every format.
    """
    check_count("jobs", jobs)
    check_count("chunk_size", chunk_size)
    frames = checked_selection(frames)
    if out is not None and as_path(out) == "":
        raise ValueError("the output directory is an empty path")
    check_image_formats(depth_format, grey_channels, compression)
    settings = ConversionSettings(float(alpha), float(beta), depth_format, grey_channels, compression)
    tasks = plan(sources, out, frames, depth_format)
    if executor is not None:
        tasks = [absolute(task) for task in tasks]
    temp_tag = temporaries.new_batch_tag()
    report = ConversionReport()
    try:
        with contextlib.ExitStack() as stack:
            outputs = open_outputs({task.out for task in tasks}, temp_tag, stack)
            report.indexes = [index_path(directory) for directory in outputs]
            report.removed_temporaries = sum(output.removed_temporaries for output in outputs.values())
            identities: dict[str, Optional[SourceIdentity]] = {}
            work = []
            for task in tasks:
                output = outputs[task.out]
                if not overwrite and is_current(output.rows.get(task.name), task, settings, identities):
                    report.skipped += 1
                else:
                    # Its old row goes before any image of it is written.
                    output.drop(task.name)
                    work.append(task)
            threads = jobs or os.cpu_count() or 1
            if chunk_size is None:
                chunk_size = FOREIGN_CHUNK_SIZE if executor is not None else local_chunk_size(len(work), threads)
            bar = stack.enter_context(progress_bar(len(tasks))) if progress else None
            if bar is not None:
                bar.update(report.skipped)
            batch = Batch(chunks_of(work, chunk_size), outputs, settings, report, bar)
            batch.commit()
            stack.callback(temporaries.remove_temporaries_of_batch,
                           {os.path.dirname(path) for task in work for path in (task.depth_path, task.grey_path)},
                           temp_tag)
            try:
                if executor is not None:
                    run_on_executor(batch, executor, temp_tag)
                else:
                    run_locally(batch, threads, temp_tag)
            finally:
                batch.finish()
    except KeyboardInterrupt:
        raise ConversionInterrupted(report) from None
    return report
