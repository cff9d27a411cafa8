"""Repair of a dataset that verify found damaged: each frame whose images are
missing or do not hold what was stored is converted again from its source,
with the settings its row records, and image files that no row names are
removed. Whole frames are not touched."""

from __future__ import annotations

import contextlib
import os
import stat
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field

from .conversion import convert
from .index import ConversionSettings, IndexRow
from .names import display_name
from .outputs import IMAGE_FOLDERS, written_image_path
from .recordings import FrameLocation, Recording


@dataclass
class RepairReport:
    converted: list[str] = field(default_factory=list)  # names of the frames converted again
    removed: list[str] = field(default_factory=list)  # image paths, relative to OUT, removed as orphans
    unrepaired: list[tuple[str, str]] = field(default_factory=list)  # (name or image path, why)


def repair(out: str, damaged: Iterable[IndexRow], orphans: Iterable[str]) -> RepairReport:
    """Converts the frames of `damaged` again into OUT and removes the image
    files `orphans` (paths relative to OUT), each only where a conversion
    writes images. A frame whose source is gone is left as it is, and said."""
    report = RepairReport()
    by_settings: dict[ConversionSettings, list[IndexRow]] = {}
    for row in damaged:
        if not os.path.lexists(row.source):
            report.unrepaired.append((row.name, f"its source {display_name(row.source)} is gone"))
        else:
            by_settings.setdefault(row.settings, []).append(row)
    for settings, rows in by_settings.items():
        convert_again(out, settings, rows, report)
    for relative in orphans:
        remove_orphan(out, relative, report)
    return report


def convert_again(out: str, settings: ConversionSettings, rows: Sequence[IndexRow], report: RepairReport) -> None:
    locations = [FrameLocation(row.name, row.source, row.stream_index) for row in rows]
    camera = (settings.fx, settings.fy, settings.cx, settings.cy)
    converted = convert(
        Recording.of_locations(out, locations),
        out,
        overwrite=True,  # these frames only: their images may be of the recorded size and still damaged
        alpha=settings.alpha,
        beta=settings.beta,
        depth_format=settings.depth_format,
        grey_channels=settings.grey_channels,
        compression=settings.compression,
        orientation=settings.orientation,
        grey_bits=settings.grey_bits,
        intrinsics=None if None in camera else camera,  # type: ignore[arg-type]
        depth_scale=settings.depth_scale if None not in camera else None,
    )
    failed = dict(converted.failed)
    report.converted.extend(row.name for row in rows if row.name not in failed)
    report.unrepaired.extend(converted.failed)


def remove_orphan(out: str, relative: str, report: RepairReport) -> None:
    """Removes an image file no row names: a regular file, only where a
    conversion writes images; anything else there is the user's."""
    folder = relative.partition("/")[0]
    suffixes = dict(IMAGE_FOLDERS).get(folder)
    path = os.path.join(out, *relative.split("/"))
    if suffixes is None or not written_image_path(out, relative, folder, suffixes):
        report.unrepaired.append((relative, "it is not an image a conversion writes, so it is left as it is"))
        return
    with contextlib.suppress(FileNotFoundError):
        if not stat.S_ISREG(os.lstat(path).st_mode):
            report.unrepaired.append((relative, "it is not a regular file, so it is left as it is"))
            return
        os.unlink(path)
    report.removed.append(relative)
