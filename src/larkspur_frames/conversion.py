"""Batch conversion of recordings into OUT/depth/NAME.tiff and OUT/grey/NAME.png,
with OUT/index.csv listing every frame whose images are there.

The unit of work is convert_chunk(tasks, settings, temp_tag): a top-level
function of plain records, so any concurrent.futures.Executor can run it, in
threads here or pickled to the workers of a cluster. A task names its source
by path (and index, for a stream file); the worker reads the file itself. The
process that calls convert() decides what to convert (planning), holds the
lock of each output directory (outputs) and alone writes its index, from the
workers' results (running).
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import gc
import math
import os
from collections.abc import Iterable, Iterator, Sequence
from typing import Optional

from . import temporaries
from ._native import COMPRESSIONS, DEPTH_FORMATS, ORIENTATIONS, replace_file
from .camera import camera_json, camera_path, check_camera, checked_intrinsics
from .dataset import settings_camera
from .index import ConversionSettings, index_path
from .names import PathArgument, as_path, read_regular_file
from .outputs import Output, open_outputs
from .planning import (
    FrameSelection,
    FrameTask,
    Sources,
    absolute,
    check_count,
    check_image_formats,
    checked_number,
    checked_selection,
    plan,
)
from .recordings import SourceIdentity
from .running import (
    FOREIGN_CHUNK_SIZE,
    Batch,
    ConversionReport,
    FrameResult,
    chunks_of,
    convert_chunk,
    local_chunk_size,
    progress_bar,
    run_locally,
    run_on_executor,
)

__all__ = [
    "COMPRESSIONS",
    "DEPTH_FORMATS",
    "ORIENTATIONS",
    "ConversionInterrupted",
    "ConversionReport",
    "ConversionSettings",
    "FrameResult",
    "FrameTask",
    "convert",
    "convert_chunk",
    "plan",
    "remove_temporary_files",
]


def conversion_settings(
    alpha: object,
    beta: object,
    depth_format: str,
    grey_channels: int,
    compression: str,
    orientation: str,
    grey_bits: int,
    intrinsics: object,
    depth_scale: object,
) -> ConversionSettings:
    """The settings of convert()'s arguments, checked. A 16-bit grey image maps
    nothing, so it records the defaults of what it does not use."""
    camera = checked_intrinsics(intrinsics)
    scale = None if depth_scale is None else checked_number("depth_scale", depth_scale)
    if camera is None and scale is not None:
        raise ValueError("depth_scale describes the camera, so it needs intrinsics")
    if camera is not None:
        check_camera(*camera, scale)
    fx, fy, cx, cy = camera if camera is not None else (None, None, None, None)
    if grey_bits == 16:
        defaults = ConversionSettings()
        alpha, beta, grey_channels = defaults.alpha, defaults.beta, 1
    return ConversionSettings(
        finite("alpha", checked_number("alpha", alpha)),
        finite("beta", checked_number("beta", beta)),
        depth_format,
        grey_channels,
        compression,
        orientation,
        grey_bits,
        fx,
        fy,
        cx,
        cy,
        scale,
    )


def write_camera(out: str, settings: ConversionSettings, temp_tag: str) -> None:
    """Makes OUT/camera.json the camera of these settings: written when it
    differs, removed when the settings have none. Anything but a regular file
    in its place is refused (ValueError), never read or removed."""
    path = camera_path(out)
    camera = settings_camera(settings)
    try:
        stored: Optional[bytes] = read_regular_file(path)
    except FileNotFoundError:
        stored = None
    if camera is None:
        # Nothing written without a camera, so a run can check a dataset on a read-only disk.
        if stored is not None:
            os.remove(path)
        return
    data = camera_json(camera)
    if stored != data:
        replace_file(path, data, temp_tag)


@contextlib.contextmanager
def collection_paused() -> Iterator[None]:
    """Holds off the cyclic garbage collector, where it is on, for as long as
    the block runs. Planning and the resume check make a few records per frame
    that hold no cycles, and the collector would go over all of them again
    and again as they pile up."""
    if not gc.isenabled():
        yield
        return
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


def unskipped(
    tasks: Sequence[FrameTask], outputs: dict[str, Output], settings: ConversionSettings, threads: int
) -> list[FrameTask]:
    """The tasks that their output directories do not skip, in order."""
    identities: dict[str, Optional[SourceIdentity]] = {}
    by_output: dict[str, list[int]] = {}
    for at, task in enumerate(tasks):
        by_output.setdefault(task.out, []).append(at)
    skipped = [False] * len(tasks)
    for out, positions in by_output.items():
        verdicts = outputs[out].skips([tasks[at] for at in positions], settings, identities, threads)
        for at, verdict in zip(positions, verdicts):
            skipped[at] = verdict
    return [task for task, skip in zip(tasks, skipped) if not skip]


class ConversionInterrupted(KeyboardInterrupt):
    """Ctrl-C during a conversion; `report` holds what was done, all of it in
    the indexes."""

    def __init__(self, report: ConversionReport) -> None:
        super().__init__()
        self.report = report


def remove_temporary_files(directories: Iterable[str], batch_id: str) -> int:
    """Removes the temporary files that the conversion of `batch_id` left in
    `directories`; returns how many went."""
    return temporaries.remove_temporaries_of_batch(directories, temporaries.BATCH_TAG_PREFIX + batch_id)


def note_unwritten(report: ConversionReport, outputs: dict[str, Output]) -> None:
    report.unwritten = [output.unwritten for output in outputs.values() if output.unwritten is not None]


def finite(name: str, value: float) -> float:
    """A grey mapping's number: NaN or an infinity would make images that no
    later run could tell current (NaN equals nothing), so they are refused."""
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be a finite number, not {number!r}")
    return number


def convert(
    sources: Sources,
    out: Optional[PathArgument] = None,
    *,
    alpha: float = 0.0,
    beta: float = 0.0625,
    jobs: Optional[int] = None,
    overwrite: bool = False,
    progress: bool = False,
    executor: Optional[concurrent.futures.Executor] = None,
    chunk_size: Optional[int] = None,
    frames: Optional[FrameSelection] = None,
    depth_format: str = "tiff",
    grey_channels: int = 3,
    compression: str = "small",
    orientation: str = "turned",
    grey_bits: int = 8,
    intrinsics: Optional[Sequence[float]] = None,
    depth_scale: Optional[float] = None,
) -> ConversionReport:
    """Converts every frame of `sources` (a path or a list of paths: directories,
    stream files, frame files; or a Recording, or a part of one, whose frames
    keep their names) into OUT/depth/NAME.tiff and OUT/grey/NAME.png, and
    lists them in OUT/index.csv.

    OUT is `out`, or by default the source directory itself, or a file's
    parent directory. `frames` (a slice or a list of positions in recording
    order) takes only those frames of each source. A frame that the index
    lists with its source as it is now, the same settings, and both images
    there is skipped unless `overwrite`. Failing frames are listed in the
    report's `failed`; a source that cannot be opened, an output directory
    that cannot be made or that another conversion is writing to, and two
    frames writing one image raise before any work, as do a source or a
    selection that holds no frame (ValueError) and an alpha or beta that is
    not a real number (TypeError). The work runs in `jobs` threads (default:
    os.cpu_count()) or on `executor`, `chunk_size` frames per submitted call. Ctrl-C raises ConversionInterrupted, whose report
    holds what was done.

    `depth_format` "png" writes OUT/depth/NAME.png, a 16-bit grayscale PNG;
    `grey_channels` 1 writes the grey image with one channel instead of three
    equal ones; `compression` "fast" stores the depth image uncompressed and
    deflates the grey image less. The pixels are the same in every format.
    `orientation` "sensor" stores the images 320 wide and 240 high as the
    frame is, instead of turned a quarter clockwise; `grey_bits` 16 stores
    the grey values 0..4095 themselves as a 16-bit grayscale PNG, where
    alpha, beta and grey_channels do not apply (the index records their
    defaults and one channel).

    `intrinsics` (fx, fy, cx, cy: the camera in the sensor's orientation, in
    pixels) and `depth_scale` (depth values per metre) write OUT/camera.json,
    the camera of the images as stored, in the form Open3D reads. They are
    settings of the index too, but a change of them alone converts nothing.
    """
    check_count("jobs", jobs)
    check_count("chunk_size", chunk_size)
    frames = checked_selection(frames)
    if out is not None and as_path(out) == "":
        raise ValueError("the output directory is an empty path")
    check_image_formats(depth_format, grey_channels, compression, orientation, grey_bits)
    settings = conversion_settings(
        alpha, beta, depth_format, grey_channels, compression, orientation, grey_bits, intrinsics, depth_scale
    )
    with collection_paused():
        tasks = plan(sources, out, frames, depth_format)
    if executor is not None:
        tasks = [absolute(task) for task in tasks]
    temp_tag = temporaries.new_batch_tag()
    report = ConversionReport()
    try:
        with contextlib.ExitStack() as stack:
            spared = temporaries.sources_named_like_temporaries(task.source for task in tasks)
            outputs: dict[str, Output] = {}
            # Registered first, so it runs last: once every output has closed.
            stack.callback(note_unwritten, report, outputs)
            outputs.update(open_outputs({task.out for task in tasks}, temp_tag, stack, spared))
            report.indexes = [index_path(directory) for directory in outputs]
            report.removed_temporaries = sum(output.removed_temporaries for output in outputs.values())
            report.left_out = [line for output in outputs.values() for line in output.left_out]
            for directory in outputs:
                write_camera(directory, settings, temp_tag)
            threads = jobs or os.cpu_count() or 1
            if overwrite:
                work = tasks
            else:
                with collection_paused():
                    work = unskipped(tasks, outputs, settings, threads)
                report.skipped = len(tasks) - len(work)
            if chunk_size is None:
                chunk_size = FOREIGN_CHUNK_SIZE if executor is not None else local_chunk_size(len(work), threads)
            bar = stack.enter_context(progress_bar(len(tasks))) if progress else None
            if bar is not None:
                bar.update(report.skipped)
            batch = Batch(chunks_of(work, chunk_size), outputs, settings, report, bar, temp_tag)
            stack.callback(
                temporaries.remove_temporaries_of_batch,
                {os.path.dirname(path) for task in work for path in (task.depth_path, task.grey_path)},
                temp_tag,
            )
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
