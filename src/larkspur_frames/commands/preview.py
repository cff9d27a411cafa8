"""larkspur preview SOURCE [-o OUT.png] [--index I] [--range LO:HI]

Writes a false-colour picture of a frame as PNG. SOURCE is anything
larkspur_frames.open_recording opens: a raw frame file, a stream file of
several frames, or a directory of *.raw files. A recording of one frame, or
the frame --index I of a longer one, gives that frame's preview (as
larkspur_frames.preview draws it); otherwise the picture is a contact sheet of
up to 16 evenly spaced frames, each under its name.
"""

from __future__ import annotations

import argparse
import math
import os
import pathlib
from typing import TYPE_CHECKING

import larkspur_frames as lf
from larkspur_frames._native import replace_file
from larkspur_frames.preview import contact_sheet, png_bytes, preview, sheet_indices

from . import report_error

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

NAME = "preview"
HELP = "write a false-colour PNG of a frame, or a contact sheet of a recording"

# Exit statuses: bad arguments or an unusable source, and an output that could
# not be written.
USAGE_ERROR = 2
OUTPUT_ERROR = 1


def depth_range(text: str) -> tuple[float, float]:
    """LO:HI as two finite floats with LO < HI, for argparse."""
    low_text, colon, high_text = text.partition(":")
    try:
        low, high = float(low_text), float(high_text)
    except ValueError:
        low = high = math.nan
    if not colon or not (math.isfinite(low) and math.isfinite(high) and low < high):
        raise argparse.ArgumentTypeError(f"expected LO:HI, two numbers with LO < HI, not {text!r}")
    return low, high


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("source", metavar="SOURCE", help="a raw frame file, a stream file or a directory of *.raw")
    parser.add_argument(
        "-o",
        "--output",
        metavar="OUT.png",
        help='where to write the PNG (default: SOURCE with ".png" in place of ".raw", or SOURCE/preview.png '
        "for a directory)",
    )
    parser.add_argument("--index", metavar="I", type=int, help="preview only frame I of the recording")
    parser.add_argument(
        "--range",
        metavar="LO:HI",
        dest="depth_range",
        type=depth_range,
        help="depths shown by the colormap's first and last colour (default: 1st to 99th percentile); "
        "write --range=LO:HI when LO is negative",
    )


def default_output(source: str) -> pathlib.Path:
    path = pathlib.Path(source)
    if path.is_dir():
        return path / "preview.png"
    if path.suffix == ".raw":
        return path.with_suffix(".png")
    return path.with_name(path.name + ".png")


def _error(message: str, status: int) -> int:
    return report_error(message, status, prog=f"larkspur {NAME}")


def picture_of(recording: lf.Recording, index: int | None, depth_range: tuple[float, float] | None) -> npt.NDArray[np.uint8]:
    """The preview of frame `index` (or of the only frame), else the contact sheet."""
    if index is not None or len(recording) == 1:
        return preview(recording[index or 0], depth_range=depth_range)
    chosen = sheet_indices(len(recording))
    return contact_sheet(
        [recording[i] for i in chosen], [recording.names[i] for i in chosen], depth_range=depth_range
    )


def run(args: argparse.Namespace) -> int:
    try:
        recording = lf.open_recording(args.source)
    except (OSError, ValueError) as failure:
        return _error(str(failure), USAGE_ERROR)
    count = len(recording)
    if count == 0:
        return _error(f"{args.source} holds no frames", USAGE_ERROR)
    index = args.index
    if index is not None:
        if not -count <= index < count:
            return _error(f"--index {index} is out of range for {count} frame(s)", USAGE_ERROR)
        index %= count
    try:
        picture = picture_of(recording, index, args.depth_range)
    except (OSError, ValueError) as failure:
        # Recordings may read their frames only when asked for them.
        return _error(str(failure), USAGE_ERROR)
    output = pathlib.Path(args.output) if args.output is not None else default_output(args.source)
    try:
        # Replaced whole, like every image larkspur writes: a reader never
        # sees half a picture, and a failed write leaves the old one.
        replace_file(output, png_bytes(picture))
    except OSError as failure:
        return _error(f"cannot write {os.fspath(output)}: {failure.strerror or failure}", OUTPUT_ERROR)
    print(f"wrote {os.fspath(output)}")
    return 0
