"""larkspur points SOURCE... --intrinsics FX,FY,CX,CY : a PLY point cloud of every frame, resumable by the
points' index."""

from __future__ import annotations

import argparse
import os
import sys
import time

from ..names import display_name
from ..points import CloudReport, CloudsInterrupted, CloudTask, ply_path, point_settings, write_clouds
from ..recordings import frames_to_use, open_recording, sources_named_by
from . import (
    EXIT_FAILED,
    add_frames,
    add_sources,
    bad_source,
    depth_scale,
    empty_output,
    intrinsics,
    positive_int,
    report_error,
    report_frame_failure,
    write_line,
)

NAME = "points"
HELP = (
    "Write each frame's depth as a point cloud, OUT/points/NAME.ply (binary little-endian PLY, x right, "
    "y down, z forward, with each pixel's grey value as its intensity), listed in OUT/points/index.csv; "
    "frames whose cloud is up to date with their source and the settings are skipped."
)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_sources(parser)
    parser.add_argument(
        "--intrinsics",
        metavar="FX,FY,CX,CY",
        type=intrinsics,
        required=True,
        help="the pinhole camera in pixels: focal lengths and principal point, "
        "on frame columns (FX, CX) and rows (FY, CY)",
    )
    parser.add_argument(
        "--depth-scale",
        metavar="S",
        type=depth_scale,
        default=1.0,
        help="z = depth value / S, e.g. S=1000 for metres from millimetres (default 1)",
    )
    parser.add_argument("--keep-zeros", action="store_true", help="keep pixels without a measurement, at (0, 0, 0)")
    parser.add_argument(
        "--colour",
        "--color",
        action="store_true",
        help="add red, green and blue properties: each pixel's grey level, as in convert's grey image",
    )
    parser.add_argument("--alpha", type=float, default=0.0, help="grey offset of --colour (default 0)")
    parser.add_argument("--beta", type=float, default=0.0625, help="grey scale of --colour (default 0.0625)")
    parser.add_argument(
        "-o",
        "--out",
        metavar="OUT",
        help="output directory (default: a directory source itself, or a file's directory)",
    )
    add_frames(parser)
    parser.add_argument("-j", "--jobs", type=positive_int, metavar="N", help="threads (default: one per CPU)")
    parser.add_argument("--overwrite", action="store_true", help="write clouds that are up to date too")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar")


def output_directory(source: str, out: str | None) -> str:
    if out is not None:
        return out
    if os.path.isdir(source):
        return source
    return os.path.dirname(source) or os.curdir


def print_report(report: CloudReport, seconds: float) -> None:
    for name, message in report.failed:
        report_frame_failure(name, message)
    frames = report.written + report.skipped + len(report.failed)
    rate = frames / seconds if seconds > 0 else 0.0
    write_line(
        f"wrote {report.written}, skipped {report.skipped}, failed {len(report.failed)} "
        f"in {seconds:.2f} s ({rate:.1f} frames/s)"
    )


def run(args: argparse.Namespace) -> int:
    start = time.perf_counter()
    if args.out == "":
        return empty_output()
    try:
        settings = point_settings(
            args.intrinsics, args.depth_scale, args.keep_zeros, args.colour, args.alpha, args.beta
        )
    except ValueError as error:
        return report_error(f"--intrinsics and --depth-scale: {error}")
    try:
        recordings = [frames_to_use(open_recording(source), args.frames) for source in args.sources]
    except (OSError, ValueError) as error:
        return bad_source(error)
    tasks: list[CloudTask] = []
    for source, recording in zip(args.sources, recordings):
        directory = os.path.join(output_directory(source, args.out), "points")
        tasks.extend(
            CloudTask(location.name, location, ply_path(directory, location.name), directory)
            for location in recording.locations
        )
    writers: dict[str, str] = {}
    for task in tasks:
        key = os.path.normcase(os.path.abspath(task.ply))
        if key in writers:
            return report_error(
                f"frames {display_name(writers[key])} and {display_name(task.name)} "
                f"would both write {display_name(task.ply)}"
            )
        writers[key] = task.name
    clashes = sources_named_by(writers, recordings)
    if clashes:
        path, source = clashes[0]
        return report_error(f"{display_name(path)} is the source file {display_name(source)}; nothing was written")
    try:
        report = write_clouds(
            tasks, settings, jobs=args.jobs, overwrite=args.overwrite, progress=not args.quiet and sys.stderr.isatty()
        )
    except CloudsInterrupted as interrupted:
        print_report(interrupted.report, time.perf_counter() - start)
        raise
    except OSError as error:
        return bad_source(error)
    print_report(report, time.perf_counter() - start)
    return EXIT_FAILED if report.failed else 0
