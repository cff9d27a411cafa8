"""The `larkspur` command: one subcommand per module of larkspur_frames.commands,
each exposing NAME, HELP, add_arguments(parser) and run(args) -> int."""

from __future__ import annotations

import argparse
import importlib
import sys
from importlib import metadata
from typing import Callable, Optional, Sequence

COMMAND_MODULES = ("convert", "info", "preview", "verify")

EXIT_INTERRUPTED = 130


def distribution_version() -> str:
    try:
        return metadata.version("larkspur-tof")
    except metadata.PackageNotFoundError:
        return "unknown"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="larkspur", description="Convert and inspect raw depth-sensor recordings.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {distribution_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for module_name in COMMAND_MODULES:
        command = importlib.import_module(f"{__package__}.commands.{module_name}")
        subparser = commands.add_parser(command.NAME, help=command.HELP, description=command.HELP)
        command.add_arguments(subparser)
        subparser.set_defaults(run=command.run)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    run: Callable[[argparse.Namespace], int] = args.run
    try:
        return run(args)
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
