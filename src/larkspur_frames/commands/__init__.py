"""Subcommands of the `larkspur` command, listed in larkspur_frames.cli.COMMAND_MODULES."""

from __future__ import annotations

import argparse
import math
import signal
import sys
from typing import Union

from ..names import display_name, error_message

EXIT_USAGE = 2
EXIT_FAILED = 1
EXIT_INTERRUPTED = 128 + signal.SIGINT


class OutputError(Exception):
    """Standard output could not be written (other than a broken pipe); the
    OSError is its cause."""


def positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def frame_slice(text: str) -> slice:
    """START:STOP[:STEP], each part optional as in Python's slices, for argparse."""
    parts = text.split(":")
    try:
        if not 2 <= len(parts) <= 3:
            raise ValueError
        bounds = [int(part) if part.strip() else None for part in parts]
        if len(bounds) == 3 and bounds[2] == 0:
            raise ValueError
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected START:STOP[:STEP], integers, STEP not 0, not {text!r}") from None
    return slice(*bounds)


def intrinsics(text: str) -> tuple[float, float, float, float]:
    """FX,FY,CX,CY as four finite numbers with FX and FY not 0, for argparse."""
    try:
        values = [float(part) for part in text.split(",")]
    except ValueError:
        values = []
    if len(values) != 4 or not all(math.isfinite(value) for value in values) or 0 in values[:2]:
        raise argparse.ArgumentTypeError(f"expected FX,FY,CX,CY, four numbers with FX and FY not 0, not {text!r}")
    fx, fy, cx, cy = values
    return fx, fy, cx, cy


def depth_scale(text: str) -> float:
    """A finite number above 0, for argparse."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"expected a number above 0, not {text!r}")
    return value


def add_frames(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--frames",
        type=frame_slice,
        metavar="START:STOP[:STEP]",
        help="only these frames of each source, by position in recording order",
    )


def add_sources(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "sources",
        nargs="+",
        metavar="SOURCE",
        help="a directory of .raw files, a stream file of frames, or a frame file",
    )


def report_error(message: object, status: int = EXIT_USAGE, prog: str = "larkspur") -> int:
    """Reports an error as argparse reports its own usage errors; returns `status`."""
    print(f"{prog}: error: {message}", file=sys.stderr)
    return status


def bad_source(error: Exception, prog: str = "larkspur") -> int:
    """Reports a source that cannot be used."""
    return report_error(error_message(error), prog=prog)


# The one usage error of every command whose -o is given as an empty path.
EMPTY_OUTPUT = "-o needs a path, not an empty string"


def empty_output(prog: str = "larkspur") -> int:
    """Reports an empty -o, whatever the command writes there."""
    return report_error(EMPTY_OUTPUT, prog=prog)


def report_frame_failure(name: str, reason: Union[BaseException, str]) -> None:
    """One line on standard error for a frame that failed: NAME: reason."""
    text = display_name(reason) if isinstance(reason, str) else error_message(reason)
    print(f"{display_name(name)}: {text}", file=sys.stderr)


def write_line(text: str) -> None:
    """Writes one line to standard output at once, so whoever reads it sees
    each line as it comes. A broken pipe raises BrokenPipeError, any other
    failed write OutputError."""
    try:
        print(text, flush=True)
    except BrokenPipeError:
        raise
    except OSError as error:
        raise OutputError(error) from error
