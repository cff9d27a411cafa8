"""The `larkspur` command: one subcommand per module of larkspur_frames.commands,
each exposing NAME, HELP, add_arguments(parser) and run(args) -> int."""

from __future__ import annotations

import argparse
import importlib
import io
import os
import signal
import sys

TYPE_CHECKING = False  # typing is not imported: it would slow every start of the command
if TYPE_CHECKING:
    from typing import Callable, Optional, Sequence

from .commands import EXIT_FAILED, EXIT_INTERRUPTED, OutputError, report_error
from .stopping import raise_if_stopped, stop_on_signals

COMMAND_MODULES = ("convert", "export", "info", "points", "preview", "verify", "view")

# What a shell reports for a tool that a closed pipe ended, as `head` ends `yes`.
EXIT_BROKEN_PIPE = 128 + signal.SIGPIPE


class ShowVersion(argparse.Action):
    """--version, the distribution's version looked up only when asked for."""

    def __init__(
        self,
        option_strings: Sequence[str],
        dest: str = argparse.SUPPRESS,
        default: str = argparse.SUPPRESS,
        help: str = "show program's version number and exit",
    ) -> None:
        super().__init__(option_strings=option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: object,
        option_string: Optional[str] = None,
    ) -> None:
        from . import __version__

        print(f"{parser.prog} {__version__}")
        parser.exit()


def commands_to_load(argv: Sequence[str]) -> Sequence[str]:
    """The command modules that parsing `argv` needs: the chosen command's
    (the first argument that is not an option), all of them for the help that
    lists them, none for --version or a usage error before the command."""
    for argument in argv:
        if not argument.startswith("-"):
            return [argument] if argument in COMMAND_MODULES else []
    return COMMAND_MODULES if any(argument in ("-h", "--help") for argument in argv) else []


def build_parser(loaded: Sequence[str] = COMMAND_MODULES) -> argparse.ArgumentParser:
    """The parser of every command; only the commands in `loaded` get their
    arguments and help, so only their modules (and what those import) load."""
    parser = argparse.ArgumentParser(prog="larkspur", description="Convert and inspect raw depth-sensor recordings.")
    parser.add_argument("--version", action=ShowVersion)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for module_name in COMMAND_MODULES:
        if module_name not in loaded:
            commands.add_parser(module_name)
            continue
        command = importlib.import_module(f"{__package__}.commands.{module_name}")
        subparser = commands.add_parser(command.NAME, help=command.HELP, description=command.HELP)
        command.add_arguments(subparser)
        subparser.set_defaults(run=command.run)
    return parser


def flush_output() -> None:
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as error:
        raise OutputError(error) from error


def discard_output() -> None:
    """Points standard output at /dev/null, so the interpreter's last flush
    of what could not be written neither fails nor reports it."""
    try:
        descriptor = sys.stdout.fileno()
    except (AttributeError, ValueError, io.UnsupportedOperation):
        return  # not a file, such as a test's capture
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, descriptor)
    finally:
        os.close(null)


def main(argv: Optional[Sequence[str]] = None) -> int:
    try:
        stop_on_signals()
        status = run_command(sys.argv[1:] if argv is None else list(argv))
        raise_if_stopped()  # a stop that came where it could not be raised
        return status
    except KeyboardInterrupt:
        # Wherever it lands, the loading of a command's modules included.
        print("interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader has gone, as when `head` has its lines: end quietly.
        discard_output()
        return EXIT_BROKEN_PIPE
    except OutputError as error:
        return output_failed(error.__cause__)
    except OSError as error:
        # The commands report every failure of their files themselves, by
        # path; one without a path that still gets here came from a write
        # of their output.
        if error.filename is not None:
            raise
        return output_failed(error)


def run_command(arguments: list[str]) -> int:
    args = build_parser(commands_to_load(arguments)).parse_args(arguments)
    if sys.stdout is None:
        return report_error("standard output is closed", EXIT_FAILED)
    # Names are shown with escapes; anything a locale cannot encode still prints.
    if isinstance(sys.stdout, io.TextIOWrapper):
        sys.stdout.reconfigure(errors="backslashreplace")
    run: Callable[[argparse.Namespace], int] = args.run
    status = run(args)
    flush_output()
    return status


def output_failed(error: Optional[BaseException]) -> int:
    discard_output()
    reason = error.strerror if isinstance(error, OSError) and error.strerror else error
    return report_error(f"cannot write standard output: {reason}", EXIT_FAILED)
