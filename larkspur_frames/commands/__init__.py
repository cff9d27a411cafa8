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


def add_sources(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("sources", nargs="+", metavar="SOURCE",
                        help="a directory of .raw files, a stream file of frames, or a frame file")


def bad_source(error: Exception) -> int:
    """Reports a source that cannot be used, as argparse reports its own usage errors."""
    print(f"larkspur: error: {error}", file=sys.stderr)
    return EXIT_USAGE
