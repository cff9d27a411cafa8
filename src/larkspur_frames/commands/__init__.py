"""Subcommands of the `larkspur` command, listed in larkspur_frames.cli.COMMAND_MODULES."""

from __future__ import annotations

import argparse
import sys

EXIT_USAGE = 2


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


def add_sources(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("sources", nargs="+", metavar="SOURCE",
                        help="a directory of .raw files, a stream file of frames, or a frame file")


def report_error(message: object, status: int = EXIT_USAGE, prog: str = "larkspur") -> int:
    """Reports an error as argparse reports its own usage errors; returns `status`."""
    print(f"{prog}: error: {message}", file=sys.stderr)
    return status


def bad_source(error: Exception) -> int:
    """Reports a source that cannot be used."""
    return report_error(error)
