"""larkspur export SOURCE... -o BAG : a ROS 2 bag of every frame."""

from __future__ import annotations

import argparse
import sys
import time

from ..names import display_name
from . import (
    EXIT_FAILED,
    add_frames,
    add_sources,
    bad_source,
    depth_scale,
    empty_output,
    intrinsics,
    report_error,
    report_frame_failure,
    write_line,
)

NAME = "export"
HELP = (
    "Write the frames as a ROS 2 bag: BAG/metadata.yaml and one MCAP file of depth and grey images "
    "(sensor_msgs/msg/Image) and, with --intrinsics, camera info, which ros2 bag play, Foxglove and Rerun open."
)

# The bag module's names, kept here so that parsing does not load it (nor NumPy).
COMPRESSIONS = ("zstd", "lz4", "none")
DEFAULT_NAMESPACE = "/larkspur"
DEFAULT_FRAME_ID = "larkspur_optical_frame"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_sources(parser)
    parser.add_argument("-o", "--out", metavar="BAG", required=True, help="the bag directory to write")
    parser.add_argument(
        "--fps",
        type=depth_scale,
        default=30.0,
        metavar="F",
        help="frames per second: frame i is stamped 1/F after frame i - 1 (default 30)",
    )
    parser.add_argument(
        "--intrinsics",
        metavar="FX,FY,CX,CY",
        type=intrinsics,
        help="the depth camera in pixels of the sensor's orientation: with it, each frame has a camera info",
    )
    parser.add_argument(
        "--depth-scale",
        metavar="S",
        type=depth_scale,
        help="depth values per metre: none or 1000 keeps 16UC1 values, any other writes 32FC1 metres",
    )
    add_frames(parser)
    parser.add_argument(
        "--compression",
        choices=COMPRESSIONS,
        default="zstd",
        help="how the MCAP file's chunks are compressed (default zstd)",
    )
    parser.add_argument(
        "--frame-id",
        metavar="ID",
        default=DEFAULT_FRAME_ID,
        help=f"the frame_id of every message's header (default {DEFAULT_FRAME_ID})",
    )
    parser.add_argument(
        "--namespace",
        metavar="NS",
        default=DEFAULT_NAMESPACE,
        help=f"the topics' namespace (default {DEFAULT_NAMESPACE})",
    )
    parser.add_argument("--overwrite", action="store_true", help="replace BAG when it exists")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar")


def print_report(report: object, seconds: float) -> None:
    from ..bags import ExportReport

    assert isinstance(report, ExportReport)
    if report.removed_leftovers:
        write_line(f"removed {report.removed_leftovers} unfinished bags left by exports that did not finish")
    for name, message in report.failed:
        report_frame_failure(name, message)
    frames = report.written + len(report.failed)
    rate = frames / seconds if seconds > 0 else 0.0
    write_line(f"wrote {report.written}, failed {len(report.failed)} in {seconds:.2f} s ({rate:.1f} frames/s)")


def run(args: argparse.Namespace) -> int:
    from ..bags import ExportInterrupted, export_bag

    start = time.perf_counter()
    if args.out == "":
        return empty_output()
    try:
        report = export_bag(
            args.sources,
            args.out,
            fps=args.fps,
            intrinsics=args.intrinsics,
            depth_scale=args.depth_scale,
            frames=args.frames,
            compression=args.compression,
            frame_id=args.frame_id,
            namespace=args.namespace,
            overwrite=args.overwrite,
            progress=not args.quiet and sys.stderr.isatty(),
        )
    except ExportInterrupted as interrupted:
        write_line(
            f"read {interrupted.report.written} frames before the interruption; nothing was left at "
            f"{display_name(interrupted.report.bag)}"
        )
        raise
    except (OSError, ValueError, TypeError, ImportError) as error:
        return bad_source(error)
    except RuntimeError as error:
        return report_error(error, status=EXIT_FAILED)
    print_report(report, time.perf_counter() - start)
    return EXIT_FAILED if report.failed else 0
