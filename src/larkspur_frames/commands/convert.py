"""larkspur convert SOURCE... : images of every frame, resumable by the index."""

from __future__ import annotations

import argparse
import contextlib
import sys
import time

from .. import cluster, conversion
from . import (
    EXIT_INTERRUPTED,
    add_frames,
    add_sources,
    bad_source,
    depth_scale,
    empty_output,
    intrinsics,
    positive_int,
    report_error,
    report_frame_failure,
)

NAME = "convert"
HELP = (
    "Convert frames into OUT/depth/NAME.tiff (or .png) and OUT/grey/NAME.png, listed in OUT/index.csv; frames "
    "the index shows converted from their source as it is, with the same settings, are skipped."
)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_sources(parser)
    parser.add_argument(
        "-o",
        "--out",
        metavar="OUT",
        help="output directory (default: a directory source itself, or a file's directory)",
    )
    parser.add_argument("--alpha", type=float, default=0.0, help="grey offset (default 0)")
    parser.add_argument("--beta", type=float, default=0.0625, help="grey scale (default 0.0625)")
    add_frames(parser)
    parser.add_argument(
        "-j",
        "--jobs",
        type=positive_int,
        metavar="N",
        help="threads (default: one per CPU; the workers' own with --scheduler)",
    )
    parser.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run on the Dask cluster of this scheduler, e.g. tcp://10.0.0.5:8786; its workers must see the same paths",
    )
    parser.add_argument("--overwrite", action="store_true", help="convert frames whose images are up to date too")
    parser.add_argument(
        "--depth-format",
        choices=conversion.DEPTH_FORMATS,
        default="tiff",
        help="depth image as a 16-bit TIFF or a 16-bit grayscale PNG (default tiff)",
    )
    parser.add_argument(
        "--grey-channels",
        type=int,
        choices=(1, 3),
        default=3,
        help="grey image with three equal channels or one (default 3)",
    )
    parser.add_argument(
        "--compression",
        choices=conversion.COMPRESSIONS,
        default="small",
        help="small: deflate both images; fast: depth uncompressed, grey deflated less (default small)",
    )
    parser.add_argument(
        "--orientation",
        choices=conversion.ORIENTATIONS,
        default="turned",
        help="turned: images turned a quarter clockwise, 240 wide and 320 high; sensor: 320 wide "
        "and 240 high, as the frame is (default turned)",
    )
    parser.add_argument(
        "--grey-bits",
        type=int,
        choices=(8, 16),
        default=8,
        help="8: grey levels mapped by --alpha and --beta; 16: the grey values 0..4095 themselves "
        "as a 16-bit grayscale PNG, where --alpha, --beta and --grey-channels do not apply "
        "(default 8)",
    )
    parser.add_argument(
        "--intrinsics",
        metavar="FX,FY,CX,CY",
        type=intrinsics,
        help="the depth camera in pixels of the sensor's orientation (as for points): with it, "
        "OUT/camera.json holds the camera of the images as stored, as Open3D reads it",
    )
    parser.add_argument(
        "--depth-scale",
        metavar="S",
        type=depth_scale,
        help="depth values per metre, e.g. 1000 when a value is a millimetre; recorded in camera.json",
    )
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar")


def print_report(report: conversion.ConversionReport, seconds: float, interrupted: bool = False) -> None:
    if report.removed_temporaries:
        files = plural(report.removed_temporaries, "temporary file")
        print(f"removed {files} left by conversions that did not finish")
    for line in report.left_out:
        print(f"larkspur: warning: {line}", file=sys.stderr)
    for name, message in report.failed:
        report_frame_failure(name, message)
    for line in report.unwritten:
        print(f"larkspur: error: {line}", file=sys.stderr)
    # The rate of the work done: skipped frames cost a stat, not a conversion.
    rate = report.converted / seconds if seconds > 0 else 0.0
    indexes = ", ".join(report.indexes) if report.indexes else "none"
    print(
        f"converted {report.converted}, skipped {report.skipped}, failed {len(report.failed)} "
        f"in {seconds:.2f} s ({rate:.1f} frames/s); index {indexes}",
        flush=True,
    )
    if interrupted:
        print("interrupted: run it again to resume", file=sys.stderr)


def plural(count: int, noun: str) -> str:
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


def run(args: argparse.Namespace) -> int:
    start = time.perf_counter()
    if args.out == "":
        return empty_output()
    with contextlib.ExitStack() as stack:
        executor = None
        if args.scheduler is not None:
            try:
                client = stack.enter_context(cluster.connect(args.scheduler))
            except (ImportError, OSError, TimeoutError, ValueError) as error:
                return bad_source(error)
            executor = client.get_executor()
        try:
            report = conversion.convert(
                args.sources,
                args.out,
                alpha=args.alpha,
                beta=args.beta,
                jobs=args.jobs,
                overwrite=args.overwrite,
                progress=not args.quiet and sys.stderr.isatty(),
                executor=executor,
                frames=args.frames,
                depth_format=args.depth_format,
                grey_channels=args.grey_channels,
                compression=args.compression,
                orientation=args.orientation,
                grey_bits=args.grey_bits,
                intrinsics=args.intrinsics,
                depth_scale=args.depth_scale,
            )
        except conversion.ConversionInterrupted as interrupted:
            print_report(interrupted.report, time.perf_counter() - start, interrupted=True)
            return EXIT_INTERRUPTED
        except (OSError, ValueError) as error:
            return bad_source(error)
        except RuntimeError as error:
            return report_error(error, status=1)
    print_report(report, time.perf_counter() - start)
    return 1 if report.failed or report.unwritten else 0
