"""larkspur points SOURCE... --intrinsics FX,FY,CX,CY : a PLY point cloud of every frame."""

from __future__ import annotations

import argparse
import math
import os

from .._native import replace_file
from ..points import Intrinsics, frame_cloud, ply_bytes
from ..names import display_name
from ..recordings import Recording, open_recording, sources_named_by
from . import EXIT_FAILED, add_sources, bad_source, report_error, report_frame_failure, write_line

NAME = "points"
HELP = ("Write each frame's depth as a point cloud, OUT/points/NAME.ply (binary little-endian PLY, x right, "
        "y down, z forward, with each pixel's grey value as its intensity).")


def intrinsics(text: str) -> Intrinsics:
    """FX,FY,CX,CY as four finite numbers with FX and FY not 0, for argparse."""
    try:
        values = [float(part) for part in text.split(",")]
    except ValueError:
        values = []
    if len(values) != 4 or not all(math.isfinite(value) for value in values) or 0 in values[:2]:
        raise argparse.ArgumentTypeError(f"expected FX,FY,CX,CY, four numbers with FX and FY not 0, not {text!r}")
    return Intrinsics(*values)


def depth_scale(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"expected a number above 0, not {text!r}")
    return value


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_sources(parser)
    parser.add_argument("--intrinsics", metavar="FX,FY,CX,CY", type=intrinsics, required=True,
                        help="the pinhole camera in pixels: focal lengths and principal point, "
                             "on frame columns (FX, CX) and rows (FY, CY)")
    parser.add_argument("--depth-scale", metavar="S", type=depth_scale, default=1.0,
                        help="z = depth value / S, e.g. S=1000 for metres from millimetres (default 1)")
    parser.add_argument("--keep-zeros", action="store_true", help="keep pixels without a measurement, at z = 0")
    parser.add_argument("-o", "--out", metavar="OUT",
                        help="output directory (default: a directory source itself, or a file's directory)")


def output_directory(source: str, out: str | None) -> str:
    if out is not None:
        return out
    if os.path.isdir(source):
        return source
    return os.path.dirname(source) or os.curdir


def ply_path(out: str, name: str) -> str:
    return os.path.join(out, "points", *name.split("/")) + ".ply"


def run(args: argparse.Namespace) -> int:
    if args.out == "":
        return report_error("-o needs a directory name")
    try:
        recordings = [open_recording(source) for source in args.sources]
    except (OSError, ValueError) as error:
        return bad_source(error)
    plan: list[tuple[Recording, int, str]] = [
        (recording, index, ply_path(output_directory(source, args.out), name))
        for source, recording in zip(args.sources, recordings) for index, name in enumerate(recording.names)]
    writers: dict[str, str] = {}
    for recording, index, path in plan:
        key = os.path.normcase(os.path.abspath(path))
        if key in writers:
            return report_error(f"frames {display_name(writers[key])} and {display_name(recording.names[index])} "
                                f"would both write {display_name(path)}")
        writers[key] = recording.names[index]
    clashes = sources_named_by(writers, recordings)
    if clashes:
        path, source = clashes[0]
        return report_error(f"{display_name(path)} is the source file {display_name(source)}; nothing was written")
    written = failed = 0
    for recording, index, path in plan:
        try:
            points, intensity = frame_cloud(recording[index], args.intrinsics, args.depth_scale, args.keep_zeros)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            replace_file(path, ply_bytes(points, intensity))
        except (OSError, ValueError, RuntimeError) as error:
            report_frame_failure(recording.names[index], error)
            failed += 1
        else:
            written += 1
    write_line(f"wrote {written}, failed {failed}")
    return EXIT_FAILED if failed else 0
