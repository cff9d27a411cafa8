"""larkspur verify OUT : every image that OUT's index names holds what was stored, with its shape and type
(read from the header of bytes that match their CRC-32; an image without one is checked strictly and
decoded); image files that no row names are reported too."""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
from collections.abc import Iterator
from typing import NamedTuple, Optional

from ..dataset import expected_images
from ..index import IndexRow, image_path_problem, index_path, read_index
from ..names import as_path, display_name, error_message
from . import positive_int, report_error

NAME = "verify"
HELP = (
    "Check that every image OUT/index.csv names holds the bytes that were stored (size and CRC-32; an older "
    "index without them: a strict check of every PNG chunk and TIFF strip, and a decode) with the shape and "
    "type it should have, and that depth/ and grey/ hold no image that no row names; one line per problem."
)

IMAGE_FOLDERS = ("depth", "grey")


class Checked(NamedTuple):
    """An output directory and its index's rows, any image paths among them."""

    out: str
    rows: list[IndexRow]

    def image_path(self, relative: str) -> str:
        return os.path.join(self.out, *relative.split("/"))


class Problem(NamedTuple):
    name: Optional[str]  # the frame's name; None for an image that no row names
    image: str  # relative to OUT, as the index names it
    problem: str


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("out", metavar="OUT", help="a directory that larkspur convert wrote")
    parser.add_argument(
        "-j", "--jobs", type=positive_int, metavar="N", help="images checked at once (default: one per CPU)"
    )
    parser.add_argument("--json", action="store_true", help="one JSON object per problem")


def row_problems(dataset: Checked, row: IndexRow) -> list[Problem]:
    from ..stored_images import checked_layout

    problems = []
    for kind, (shape, dtype) in expected_images(row.settings).items():
        relative = getattr(row, kind)
        shown = display_name(relative)
        if not relative:
            problems.append(Problem(row.name, relative, f"the index names no {kind} image"))
            continue
        leaves = image_path_problem(relative)
        if leaves is not None:
            problems.append(Problem(row.name, relative, f"the image path {shown} {leaves}"))
            continue
        try:
            layout = checked_layout(dataset.image_path(relative), shown, getattr(row, f"{kind}_stored"))
        except FileNotFoundError:
            problems.append(Problem(row.name, relative, f"{shown} is missing"))
            continue
        except OSError as error:
            problems.append(Problem(row.name, relative, f"{shown}: {error.strerror or error_message(error)}"))
            continue
        except ValueError as error:
            problems.append(Problem(row.name, relative, str(error)))
            continue
        if layout != (shape, dtype):
            problems.append(Problem(row.name, relative, f"{shown} is {layout[0]} {layout[1]}, not {shape} {dtype}"))
    return problems


def orphans(dataset: Checked) -> Iterator[Problem]:
    """Files under depth/ and grey/ that no row names, but for temporary files."""
    from ..temporaries import tag_of

    named = {relative for row in dataset.rows for relative in (row.depth, row.grey)}
    for folder in IMAGE_FOLDERS:
        found: list[str] = []
        for directory, _, files in os.walk(dataset.image_path(folder)):
            relative_directory = os.path.relpath(directory, dataset.out).replace(os.sep, "/")
            found.extend(f"{relative_directory}/{file}" for file in files if tag_of(file) is None)
        for relative in sorted(found):
            if relative not in named:
                yield Problem(
                    None, relative, f"{display_name(relative)} is an image file that no row of the index names"
                )


def shown(problem: Problem) -> str:
    if problem.name is None:
        return problem.problem
    return f"{display_name(problem.name)}: {problem.problem}"


def run(args: argparse.Namespace) -> int:
    try:
        dataset = Checked(as_path(args.out), read_index(args.out))
    except (OSError, ValueError) as error:
        return report_error(error)
    count = 0
    with concurrent.futures.ThreadPoolExecutor(args.jobs or os.cpu_count() or 1) as pool:
        checked = pool.map(lambda row: row_problems(dataset, row), dataset.rows)
        for problem in (problem for problems in checked for problem in problems):
            count += 1
            report(problem, args.json)
    for problem in orphans(dataset):
        count += 1
        report(problem, args.json)
    if not args.json:
        print(
            f"checked {len(dataset.rows)} frames of {display_name(index_path(dataset.out))}: "
            f"{'all whole' if count == 0 else f'{count} problems'}"
        )
    return 1 if count else 0


def report(problem: Problem, as_json: bool) -> None:
    if as_json:
        print(json.dumps(problem._asdict()), flush=True)
    else:
        print(shown(problem), flush=True)
