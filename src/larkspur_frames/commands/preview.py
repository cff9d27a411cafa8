"""larkspur preview SOURCE... [-o OUT.png] [--index I] [--range LO:HI]

Writes a false-colour picture of a frame as PNG. SOURCE is anything
larkspur_frames.open_recording opens: a raw frame file, a stream file of
several frames, or a directory of *.raw files; the frames of several sources
follow one another. One frame in all, or the frame --index I of them, gives
that frame's preview (as larkspur_frames.preview draws it, from larkspur_frames.pictures); otherwise the
picture is a contact sheet of up to 16 evenly spaced frames, each under its
name. The picture never replaces a source frame file.
"""

from __future__ import annotations

import argparse
import math
import os
import pathlib
from typing import TYPE_CHECKING

import larkspur_frames as lf
from larkspur_frames._native import replace_file
from larkspur_frames.names import display_name
from larkspur_frames.pictures import contact_sheet, png_bytes, preview, sheet_indices
from larkspur_frames.recordings import sources_named_by

from . import EXIT_FAILED, EXIT_USAGE, bad_source, empty_output, report_error, write_line

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

NAME = "preview"
HELP = "write a false-colour PNG of a frame, or a contact sheet of a recording"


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
    parser.add_argument(
        "sources",
        nargs="+",
        metavar="SOURCE",
        help="a raw frame file, a stream file or a directory of *.raw; several make one contact sheet",
    )
    parser.add_argument(
        "-o",
        "--out",
        "--output",  # the name it had first
        dest="output",
        metavar="OUT.png",
        help='where to write the PNG (default: SOURCE with ".png" in place of ".raw", or SOURCE/preview.png '
        "for a directory; needed for several sources)",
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
    if path.suffix.lower() == ".raw":
        return path.with_suffix(".png")
    return path.with_name(path.name + ".png")


def usage_error(message: str) -> int:
    return report_error(message, EXIT_USAGE)


# A frame of one of the sources: its recording and its index there.
Entry = tuple[lf.Recording, int]


def read_entry(entry: Entry) -> lf.Frame:
    recording, index = entry
    return recording[index]


def picture_of(
    entries: list[Entry], index: int | None, depth_range: tuple[float, float] | None
) -> npt.NDArray[np.uint8]:
    """The preview of frame `index` (or of the only frame), else the contact sheet."""
    if index is not None or len(entries) == 1:
        return preview(read_entry(entries[index or 0]), depth_range=depth_range)
    chosen = [entries[i] for i in sheet_indices(len(entries))]
    names = [display_name(recording.names[i]) for recording, i in chosen]
    return contact_sheet([read_entry(entry) for entry in chosen], names, depth_range=depth_range)


def run(args: argparse.Namespace) -> int:
    if args.output == "":
        return empty_output()
    if len(args.sources) > 1 and args.output is None:
        return usage_error("several sources make one contact sheet: name it with -o OUT.png")
    try:
        recordings = [lf.open_recording(source) for source in args.sources]
    except (OSError, ValueError) as failure:
        return bad_source(failure)
    entries = [(recording, index) for recording in recordings for index in range(len(recording))]
    count = len(entries)
    if count == 0:
        return usage_error(f"{' '.join(display_name(source) for source in args.sources)} holds no frames")
    index = args.index
    if index is not None:
        if not -count <= index < count:
            return usage_error(f"--index {index} is out of range for {count} frame(s)")
        index %= count
    output = pathlib.Path(args.output) if args.output is not None else default_output(args.sources[0])
    clashes = sources_named_by([os.fspath(output)], recordings)
    if clashes:
        source = clashes[0][1]
        return usage_error(
            f"{display_name(os.fspath(output))} is the source frame file {display_name(source)}; nothing was written"
        )
    try:
        picture = picture_of(entries, index, args.depth_range)
    except (OSError, ValueError) as failure:
        # Recordings read their frames only when asked for them.
        return bad_source(failure)
    try:
        # Replaced whole, like every image larkspur writes: a reader never
        # sees half a picture, and a failed write leaves the old one.
        replace_file(output, png_bytes(picture))
    except OSError as failure:
        return report_error(
            f"cannot write {display_name(os.fspath(output))}: {failure.strerror or failure}", EXIT_FAILED
        )
    write_line(f"wrote {display_name(os.fspath(output))}")
    return 0
