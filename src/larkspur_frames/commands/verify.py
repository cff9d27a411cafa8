"""larkspur verify OUT : every image that OUT's index names decodes, with its shape and type."""

from __future__ import annotations

import argparse
import json
from collections.abc import Iterator
from typing import NamedTuple

from ..dataset import Dataset, IndexRow, expected_images, read_image
from . import report_error

NAME = "verify"
HELP = ("Check that every image OUT/index.csv names is there and decodes with the shape and type it should have; "
        "one line per problem.")


class Problem(NamedTuple):
    name: str
    image: str  # relative to OUT, as the index names it
    problem: str


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("out", metavar="OUT", help="a directory that larkspur convert wrote")
    parser.add_argument("--json", action="store_true", help="one JSON object per problem")


def row_problems(dataset: Dataset, row: IndexRow) -> Iterator[Problem]:
    for kind, (shape, dtype) in expected_images(row.settings).items():
        relative = getattr(row, kind)
        if not relative:
            yield Problem(row.name, relative, f"the index names no {kind} image")
            continue
        try:
            pixels = read_image(dataset.image_path(relative))
        except FileNotFoundError:
            yield Problem(row.name, relative, f"{relative} is missing")
            continue
        except (OSError, ValueError) as error:
            yield Problem(row.name, relative, f"{relative}: {error}")
            continue
        if pixels.shape != shape or pixels.dtype != dtype:
            yield Problem(row.name, relative, f"{relative} is {pixels.shape} {pixels.dtype}, not {shape} {dtype}")


def run(args: argparse.Namespace) -> int:
    try:
        dataset = Dataset(args.out)
    except (OSError, ValueError) as error:
        return report_error(error)
    problems = 0
    for row in dataset.rows:
        for problem in row_problems(dataset, row):
            problems += 1
            if args.json:
                print(json.dumps(problem._asdict()), flush=True)
            else:
                print(f"{problem.name}: {problem.problem}", flush=True)
    if not args.json:
        print(f"checked {len(dataset)} frames of {dataset.index_file}: "
              f"{'all whole' if problems == 0 else f'{problems} problems'}")
    return 1 if problems else 0
