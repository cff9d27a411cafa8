"""Running a conversion's chunks: the work of one chunk (convert_chunk, which
any executor can run), and the calling process that takes the results as they
come and commits them to the outputs' indexes."""

from __future__ import annotations

import concurrent.futures
import errno
import functools
import math
import os
import queue
import signal
import threading
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Callable, NamedTuple, NoReturn, Optional, Union

from .index import ConversionSettings, IndexRow, StoredImage, added_record, image_paths
from .names import display_name, error_message
from .outputs import Output, Publication, Recorded
from .planning import FrameTask
from .recordings import FrameLocation, SourceIdentity, read_location
from .stopping import STOP_SIGNALS, interrupts_deferred, raise_if_stopped
from .temporaries import tag_of

if TYPE_CHECKING:
    from tqdm import tqdm

# Chunks for an executor the caller brings, such as a cluster's: large enough
# that scheduling costs little next to 64 conversions.
FOREIGN_CHUNK_SIZE = 64
# Local chunks stay small, so that the last ones spread over the threads.
LOCAL_CHUNK_LIMIT = 16
CHUNKS_PER_THREAD = 4
# How long the calling thread waits for a result at a time: it wakes this
# often even when the signal of a Ctrl-C went to a thread it does not own.
RESULT_WAIT = 0.2
# How long an interrupted batch waits for a cluster's running chunks.
CANCEL_WAIT = 1.0


class FrameResult(NamedTuple):
    name: str
    outcome: str  # "converted" or "failed"
    message: str = ""
    info: tuple[int, int, int] = (0, 0, 0)  # info_byte_1, info_byte_0, info_word of a converted frame
    identity: Optional[SourceIdentity] = None  # the source as it was read, for a converted frame
    # (temporary file, size, crc32) of the depth and grey images of a converted
    # frame, which the process holding OUT renames into place as it commits them;
    # (image path, size, crc32) where the worker published them.
    images: Optional[tuple[tuple[str, int, int], tuple[str, int, int]]] = None
    # The row and journal record of a frame whose images the worker published,
    # made where they were written, so that its commit only appends the record.
    recorded: Optional[Recorded] = None


@dataclass
class ConversionReport:
    converted: int = 0
    skipped: int = 0
    failed: list[tuple[str, str]] = field(default_factory=list)  # (name, message) pairs, in recording order
    indexes: list[str] = field(default_factory=list)  # the index of each output directory
    removed_temporaries: int = 0  # temporary files of conversions that had died, removed
    left_out: list[str] = field(default_factory=list)  # rows of an index that did not parse, each said in words
    # Each index that could not be written at the end (a full disk), said in
    # words; its rows are kept in its journal, which the next run folds.
    unwritten: list[str] = field(default_factory=list)


def convert_chunk(
    tasks: Sequence[FrameTask],
    settings: ConversionSettings,
    temp_tag: str,
    stop: Optional[threading.Event] = None,
    publish: Union[bool, Sequence[bool]] = True,
) -> list[FrameResult]:
    """Converts the frames of `tasks` in order, one FrameResult each. A frame
    that cannot be read or written is reported, and the next one goes on.
    Once `stop` is set, the chunk ends before its next frame, with the
    results of the frames before it. `publish` (for all tasks, or one for
    each): whether a frame's images are renamed into place here, its result
    holding its row and journal record; otherwise they stay in temporary
    files beside their paths, which its result names, for the process that
    holds OUT to rename as it commits them."""
    results: list[FrameResult] = []
    made_directories: set[str] = set()
    published = [publish] * len(tasks) if isinstance(publish, bool) else publish
    for task, in_place in zip(tasks, published):
        if stop is not None and stop.is_set():
            break
        try:
            frame, identity = read_location(FrameLocation(task.name, task.source, task.stream_index, task.walk_error))
            for directory in {os.path.dirname(task.depth_path), os.path.dirname(task.grey_path)}:
                if directory and directory not in made_directories:
                    os.makedirs(directory, exist_ok=True)
                    made_directories.add(directory)
            images = frame.write_image_files(
                task.depth_path,
                task.grey_path,
                settings.alpha,
                settings.beta,
                temp_tag=temp_tag,
                depth_format=settings.depth_format,
                grey_channels=settings.grey_channels,
                compression=settings.compression,
                orientation=settings.orientation,
                grey_bits=settings.grey_bits,
                publish=in_place,
            )
        except (OSError, ValueError, RuntimeError) as failure:
            results.append(FrameResult(task.name, "failed", error_message(failure)))
        else:
            info = (frame.info_byte_1, frame.info_byte_0, frame.info_word)
            result = FrameResult(task.name, "converted", info=info, identity=identity, images=images)
            if in_place:
                row = frame_row(task, result, settings)
                result = result._replace(recorded=Recorded(row, added_record(row)))
            results.append(result)
    return results


def frame_row(task: FrameTask, result: FrameResult, settings: ConversionSettings) -> IndexRow:
    """The index row of a converted frame."""
    assert result.identity is not None and result.images is not None
    (_, *depth_stored), (_, *grey_stored) = result.images
    return IndexRow(
        task.name,
        *image_paths(task.name, settings.depth_format),
        *result.info,
        os.path.abspath(task.source),
        task.stream_index,
        result.identity,
        settings,
        StoredImage(*depth_stored),
        StoredImage(*grey_stored),
    )


def publication(task: FrameTask, result: FrameResult, settings: ConversionSettings, temp_tag: str) -> Publication:
    """What commit() takes of a converted frame. Raises RuntimeError for
    temporary files that are not this run's, beside the frame's images: a
    result is never a way to rename some other file."""
    assert result.identity is not None
    targets = (task.depth_path, task.grey_path)
    if result.images is None or not all(
        os.path.dirname(temporary) == os.path.dirname(target) and tag_of(os.path.basename(temporary)) == temp_tag
        for (temporary, _, _), target in zip(result.images, targets)
    ):
        raise RuntimeError(
            f"the result of frame {display_name(task.name)} names no temporary files of this run beside its images"
        )
    (depth_temporary, _, _), (grey_temporary, _, _) = result.images
    return Publication(frame_row(task, result, settings), (depth_temporary, grey_temporary), targets)


class Batch:
    """What the calling process keeps of a running conversion: its outputs,
    its report, and the failures in recording order."""

    def __init__(
        self,
        chunks: list[list[FrameTask]],
        outputs: dict[str, Output],
        settings: ConversionSettings,
        report: ConversionReport,
        bar: Optional[tqdm[NoReturn]],
        temp_tag: str,
    ) -> None:
        self.chunks = chunks
        self.outputs = outputs
        self.settings = settings
        self.report = report
        self.bar = bar
        self.temp_tag = temp_tag
        # ((chunk position, offset in the chunk), (name, message)): sorting restores recording order.
        self.failures: list[tuple[tuple[int, int], tuple[str, str]]] = []
        # Per chunk, whether each frame's images are published where they are written (see publish_in_place).
        self.in_place: list[list[bool]] = [[False] * len(chunk) for chunk in chunks]

    def publish_in_place(self) -> None:
        """Lets the workers rename into place the images of the frames that no
        row lists, and make their rows' records: no row can name those paths
        before the frame's own, so no moment shows a row with a wrong image.
        A frame whose row goes keeps its images in temporary files until
        commit() has dropped the row. Only for workers of this process,
        which end before OUT is released."""
        self.in_place = [[not self.outputs[task.out].holds(task.name) for task in chunk] for chunk in self.chunks]

    def take(self, position: int, results: list[FrameResult], complete: bool = True) -> None:
        """Commits a chunk's results: its converted frames' images published
        and their rows recorded, output by output."""
        chunk = self.chunks[position]
        if [result.name for result in results] != [task.name for task in chunk][: len(results)] or (
            complete and len(results) != len(chunk)
        ):
            raise RuntimeError(
                f"chunk {position + 1} of {len(self.chunks)} (frames {chunk[0].name!r} to "
                f"{chunk[-1].name!r}) returned {len(results)} results for {len(chunk)} frames"
            )
        offsets = {task.name: offset for offset, task in enumerate(chunk)}
        publications: dict[str, list[Publication]] = {}
        recorded: dict[str, list[Recorded]] = {}
        for offset, (task, result, in_place) in enumerate(zip(chunk, results, self.in_place[position])):
            if result.outcome != "converted":
                self.failures.append(((position, offset), (result.name, result.message)))
            elif in_place:
                if result.recorded is None:
                    raise RuntimeError(f"the result of frame {display_name(task.name)} holds no record of its row")
                recorded.setdefault(task.out, []).append(result.recorded)
            else:
                publications.setdefault(task.out, []).append(publication(task, result, self.settings, self.temp_tag))
        for out, records in recorded.items():
            try:
                with interrupts_deferred():
                    self.outputs[out].record(records)
            except OSError as error:  # the journal cannot grow: a full disk
                self.not_recorded(position, offsets, [entry.row.name for entry in records], error)
                continue
            self.report.converted += len(records)
        for out, published in publications.items():
            try:
                with interrupts_deferred():
                    refused = self.outputs[out].commit(published)
            except OSError as error:
                self.not_recorded(position, offsets, [publication.row.name for publication in published], error)
                continue
            self.report.converted += len(published) - len(refused)
            self.failures.extend(((position, offsets[name]), (name, reason)) for name, reason in refused)
        if self.bar is not None:
            self.bar.update(len(results))

    def not_recorded(self, position: int, offsets: dict[str, int], names: list[str], error: OSError) -> None:
        """Reports the frames whose rows the journal could not take: no row
        names their images, so the next run converts them again."""
        reason = f"its row could not be recorded: {error_message(error)}"
        self.failures.extend(((position, offsets[name]), (name, reason)) for name in names)

    def finish(self) -> None:
        self.report.failed.extend(failure for _, failure in sorted(self.failures))
        self.failures = []


Done = tuple[int, "concurrent.futures.Future[list[FrameResult]]"]


def receive(
    done: queue.Queue[Done],
    batch: Batch,
    futures: Optional[dict[int, concurrent.futures.Future[list[FrameResult]]]] = None,
) -> None:
    """Commits the chunks' results as they finish, dropping each chunk's
    entry in `futures` once its result is taken."""
    for _ in batch.chunks:
        while True:
            try:
                position, future = done.get(timeout=RESULT_WAIT)
                break
            except queue.Empty:
                raise_if_stopped()
        results = future.result()
        del future
        if futures is not None:
            del futures[position]
        batch.take(position, results)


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
        # A Ctrl-C between a thread's start and its entry in `threads` would
        # leave it running unjoined, writing temporaries after the run has
        # removed its own.
        with interrupts_deferred():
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
        # A Ctrl-C goes to the calling thread, which alone runs Python's
        # handlers; so its wait for results ends at once. Threads this one
        # starts (the encoders') inherit the mask.
        signal.pthread_sigmask(signal.SIG_BLOCK, set(STOP_SIGNALS))
        while not stop.is_set():
            try:
                position = pending.get_nowait()
            except queue.Empty:
                return
            future: concurrent.futures.Future[list[FrameResult]] = concurrent.futures.Future()
            chunk, publish = batch.chunks[position], batch.in_place[position]
            try:
                future.set_result(convert_chunk(chunk, batch.settings, temp_tag, stop, publish))
            except BaseException as error:
                future.set_exception(error)
            done.put((position, future))

    batch.publish_in_place()
    workers: list[threading.Thread] = []
    try:
        start_threads(work, min(threads, len(batch.chunks)), workers)
        receive(done, batch)
    finally:
        stop.set()
        for worker in workers:
            worker.join()
        drain(done, batch)


def tell_done(done: queue.Queue[Done], position: int, future: concurrent.futures.Future[list[FrameResult]]) -> None:
    done.put((position, future))


def run_on_executor(batch: Batch, executor: concurrent.futures.Executor, temp_tag: str) -> None:
    done: queue.Queue[Done] = queue.Queue()
    # The futures of the chunks whose results are still to come. A chunk's
    # future goes as soon as its result is taken: while a Dask client holds a
    # finished future, the scheduler runs its chunk again when the worker that
    # holds the result dies, and that second run writes temporary files that
    # may outlive the batch's removal of its own.
    futures: dict[int, concurrent.futures.Future[list[FrameResult]]] = {}
    for position, chunk in enumerate(batch.chunks):
        futures[position] = executor.submit(convert_chunk, chunk, batch.settings, temp_tag, publish=False)
        futures[position].add_done_callback(functools.partial(tell_done, done, position))
    try:
        receive(done, batch, futures)
    except BaseException:
        for future in futures.values():
            future.cancel()
        # A chunk already running may end soon; what it converted is kept.
        concurrent.futures.wait(futures.values(), timeout=CANCEL_WAIT)
        drain(done, batch)
        raise


def chunks_of(tasks: list[FrameTask], size: int) -> list[list[FrameTask]]:
    return [tasks[start : start + size] for start in range(0, len(tasks), size)]


def local_chunk_size(frames: int, threads: int) -> int:
    return max(1, min(LOCAL_CHUNK_LIMIT, math.ceil(frames / (threads * CHUNKS_PER_THREAD))))


def progress_bar(total: int) -> tqdm[NoReturn]:
    from tqdm.auto import tqdm

    return tqdm(total=total, unit="frame", dynamic_ncols=True)
