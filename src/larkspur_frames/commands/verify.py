"""larkspur verify OUT : every image that OUT's index names holds what was stored, with its shape and type
(read from the header of bytes that match their CRC-32, by the extension on threads of its own; an image
without one is checked strictly and decoded); image files that no row names are reported too."""

from __future__ import annotations

import argparse
import concurrent.futures
import errno
import itertools
import json
import os
import stat
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, NamedTuple, Optional, Union

from .._native import DEPTH_FORMATS
from ..camera import CAMERA_FILE
from ..dataset import expected_images
from ..index import (
    INDEX_FILE,
    IndexRow,
    StoredImage,
    image_path_problem,
    image_paths,
    index_path,
    running_conversion,
)
from ..index_table import Changes, IndexTable, merged, merged_rows, read_out
from ..names import as_path, display_name, error_message
from ..stored_images import checked_layout, checksum_differs, not_an_image_file, size_differs
from . import positive_int, report_error

if TYPE_CHECKING:
    import numpy as np

NAME = "verify"
HELP = (
    "Check that every image OUT/index.csv names holds the bytes that were stored (size and CRC-32; an older "
    "index without them: a strict check of every PNG chunk and TIFF strip, and a decode) with the shape and "
    "type it should have, and that depth/ and grey/ hold no image that no row names; one line per problem."
)

IMAGE_FOLDERS = ("depth", "grey")


class NamedImages:
    """The image paths that an index's rows name, kept small. A row whose
    images are where its name and depth format put them (depth/NAME.tiff,
    grey/NAME.png), as nearly every row's are, is kept as one byte, its
    depth format, by its position in the table (or by its name, for a row of
    the journal); only other rows keep their paths as text. So the paths of
    a million rows take a megabyte, not a few hundred."""

    def __init__(self, table: IndexTable) -> None:
        self.positions = table.positions
        self.formats = bytearray(len(table))  # 1 + the index in DEPTH_FORMATS of each row kept by position; 0 for none
        self.changed: dict[str, int] = {}  # the same of each row kept by name
        self.paths: set[str] = set()

    def add(self, row: IndexRow, position: Optional[int]) -> None:
        """Adds the row's images: `position` is its place in the table, None for a row of the journal."""
        depth_format = row.settings.depth_format
        if depth_format not in DEPTH_FORMATS or (row.depth, row.grey) != image_paths(row.name, depth_format):
            self.paths.update((row.depth, row.grey))
        elif position is None:
            self.changed[row.name] = 1 + DEPTH_FORMATS.index(depth_format)
        else:
            self.formats[position] = 1 + DEPTH_FORMATS.index(depth_format)

    def __contains__(self, relative: str) -> bool:
        if relative in self.paths:
            return True
        # The name whose images would be there: between the folder and the suffix, neither of which holds a dot.
        name = relative.partition("/")[2].rpartition(".")[0]
        if name in self.changed:
            kept = self.changed[name]
        else:
            position = self.positions.get(name)
            kept = 0 if position is None else self.formats[position]
        return kept != 0 and relative in image_paths(name, DEPTH_FORMATS[kept - 1])


class Checked(NamedTuple):
    """An output directory, its index read as a table with the commits of a
    run that did not finish, how many rows it lists, and the image paths
    they name (any paths among them)."""

    out: str
    table: IndexTable
    changes: Changes
    frames: int
    named: NamedImages
    index_status: Optional[tuple[int, int, int]]  # index.csv as read: inode, size, mtime; None without one

    def rows(self) -> Iterator[IndexRow]:
        """The rows in order, each parsed as it is reached."""
        return merged_rows(self.table, self.changes)

    def image_path(self, relative: str) -> str:
        return os.path.join(self.out, *relative.split("/"))


def read_checked(out: str) -> Checked:
    """OUT's index, every row parsed once here, so that one that does not
    parse is an error before any output, and only the image paths of the
    rows kept: the rows are parsed again a batch at a time as they are
    checked, so a million of them take the memory of the index's bytes, not
    that of a million parsed rows. Raises FileNotFoundError when OUT has no
    index, ValueError when it or a row of it does not parse."""
    table, changes = read_out(out)
    index_status = file_status(index_path(out))
    table.check_broken()
    frames = 0
    named = NamedImages(table)
    for entry in merged(table, changes):
        if isinstance(entry, list):
            for row in entry:
                named.add(row, None)
        else:
            for position in entry:
                named.add(table.row(position), position)
        frames += len(entry)
    return Checked(out, table, changes, frames, named, index_status)


def file_status(path: str) -> Optional[tuple[int, int, int]]:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_ino, status.st_size, status.st_mtime_ns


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
    parser.add_argument(
        "--repair",
        action="store_true",
        help="convert again, from their sources, the frames whose images are missing or damaged, and remove "
        "image files that no row names; whole frames are not touched",
    )


# Rows whose images one call into the extension checks: a few tens of
# milliseconds of work, so that Ctrl-C and the first problems are seen soon.
BATCH_ROWS = 2048


class Image(NamedTuple):
    """One image of a row, with the shape and type its row's settings give it."""

    row: IndexRow
    kind: str  # "depth" or "grey"
    expected: tuple[tuple[int, ...], np.dtype[np.generic]]

    @property
    def relative(self) -> str:
        return str(getattr(self.row, self.kind))

    @property
    def stored(self) -> Optional[StoredImage]:
        stored: Optional[StoredImage] = getattr(self.row, f"{self.kind}_stored")
        return stored

    def problem(self, text: str) -> Problem:
        return Problem(self.row.name, self.relative, text)


def path_problem(image: Image) -> Optional[Problem]:
    if not image.relative:
        return image.problem(f"the index names no {image.kind} image")
    leaves = image_path_problem(image.relative)
    if leaves is not None:
        return image.problem(f"the image path {display_name(image.relative)} {leaves}")
    return None


def layout_problem(image: Image, layout: tuple[tuple[int, ...], np.dtype[np.generic]]) -> Optional[Problem]:
    if layout == image.expected:
        return None
    shown = display_name(image.relative)
    return image.problem(f"{shown} is {layout[0]} {layout[1]}, not {image.expected[0]} {image.expected[1]}")


def unreadable_problem(image: Image, error_number: Optional[int], reason: str) -> Problem:
    shown = display_name(image.relative)
    if error_number == errno.ENOENT:
        return image.problem(f"{shown} is missing")
    return image.problem(f"{shown}: {reason}")


def decoded_problem(dataset: Checked, image: Image) -> Optional[Problem]:
    """The check of an image in Python: read, checked against its record or
    strictly without one, and decoded."""
    shown = display_name(image.relative)
    try:
        layout = checked_layout(dataset.image_path(image.relative), shown, image.stored)
    except OSError as error:
        return unreadable_problem(image, error.errno, error.strerror or error_message(error))
    except ValueError as error:
        return image.problem(str(error))
    return layout_problem(image, layout)


# (outcome, errno, mode, size, layout) as the extension's check_stored_images gives it
NativeCheck = tuple[str, int, int, int, Optional[tuple[int, int, int, int]]]
# An image's problem, None, or the future of the decode that tells it
Outcome = Union[Problem, None, "concurrent.futures.Future[Optional[Problem]]"]


def pixel_layout(layout: tuple[int, int, int, int]) -> tuple[tuple[int, ...], np.dtype[np.generic]]:
    """A header's (rows, columns, channels, bits) as the shape and type of its decoded pixels."""
    import numpy as np

    rows, columns, channels, bits = layout
    shape = (rows, columns) if channels == 1 else (rows, columns, channels)
    return shape, np.dtype(np.uint8 if bits == 8 else np.uint16)


def native_outcome(dataset: Checked, image: Image, check: NativeCheck, pool: concurrent.futures.Executor) -> Outcome:
    """What the extension's check of an image found, worded as the Python
    check words it; an image whose header does not settle its layout is
    decoded on `pool`."""
    outcome, error_number, mode, size, layout = check
    shown = display_name(image.relative)
    if outcome == "whole":
        if layout is None:
            return pool.submit(decoded_problem, dataset, image)
        return layout_problem(image, pixel_layout(layout))
    if outcome in ("cannot_open", "cannot_read"):
        return unreadable_problem(image, error_number, os.strerror(error_number))
    if outcome == "symbolic_link":
        return image.problem(not_an_image_file(shown, stat.S_IFLNK))
    if outcome == "not_regular":
        return image.problem(not_an_image_file(shown, mode))
    if outcome == "size_differs" and image.stored is not None:
        return image.problem(size_differs(shown, size, image.stored))
    return image.problem(checksum_differs(shown))


def batch_problems(
    dataset: Checked, rows: Sequence[IndexRow], jobs: int, pool: concurrent.futures.Executor
) -> Iterator[Problem]:
    """The problems of the rows' images, in order. Images with a recorded
    size and CRC-32 are checked by the extension on `jobs` threads, their
    header telling their layout; images without, and the rare header that
    does not settle a layout, are read and decoded on `pool`."""
    from .._native import check_stored_images

    images = [Image(row, kind, expected) for row in rows for kind, expected in expected_images(row.settings).items()]
    outcomes: list[Outcome] = []
    recorded: list[tuple[int, Image, StoredImage]] = []  # (position in outcomes, image, its record)
    for image in images:
        problem = path_problem(image)
        if problem is None and image.stored is not None:
            recorded.append((len(outcomes), image, image.stored))
            outcomes.append(None)
        elif problem is None:
            outcomes.append(pool.submit(decoded_problem, dataset, image))
        else:
            outcomes.append(problem)
    checks = check_stored_images(
        [(dataset.image_path(image.relative), stored.size, stored.crc32) for _, image, stored in recorded],
        max(1, min(jobs, len(recorded))),  # no thread without an image to check
    )
    for (at, image, _), check in zip(recorded, checks):
        outcomes[at] = native_outcome(dataset, image, check, pool)
    for outcome in outcomes:
        found = outcome.result() if isinstance(outcome, concurrent.futures.Future) else outcome
        if found is not None:
            yield found


def misplaced(row: IndexRow) -> Optional[Problem]:
    """A row whose images are not named as its name and depth format name
    them: an edited name or format. Images moved to another folder, with
    their names, are the user's to keep."""
    expected = image_paths(row.name, row.settings.depth_format)
    # Each expected path less its folder: NAME.tiff, NAME.png (a name may hold folders of its own).
    names = [path.partition("/")[2] for path in expected]
    if all(f"/{path}".endswith(f"/{name}") for path, name in zip((row.depth, row.grey), names)):
        return None
    shown_paths = " and ".join(display_name(path) for path in expected)
    return Problem(
        row.name, row.depth, f"its row names other images than its name and depth format give ({shown_paths})"
    )


def listed_again(dataset: Checked) -> Iterator[Problem]:
    """Names that index.csv lists more than once: a reader of the file alone
    sees each of their rows, the dataset only the last."""
    for name in sorted({dataset.table.names[position] for position in dataset.table.overridden}):
        yield Problem(name, "", "index.csv lists it more than once (its last row stands)")


def orphans(dataset: Checked) -> Iterator[Problem]:
    """Files under depth/ and grey/ that no row names, but for temporary files."""
    from ..temporaries import tag_of

    for folder in IMAGE_FOLDERS:
        found: list[str] = []
        for directory, _, files in os.walk(dataset.image_path(folder)):
            relative_directory = os.path.relpath(directory, dataset.out).replace(os.sep, "/")
            found.extend(f"{relative_directory}/{file}" for file in files if tag_of(file) is None)
        for relative in sorted(found):
            if relative not in dataset.named:
                yield Problem(
                    None, relative, f"{display_name(relative)} is an image file that no row of the index names"
                )


def camera_problems(out: str) -> list[Problem]:
    """OUT/camera.json, when there is one, as a reader takes it."""
    from ..camera import read_camera

    try:
        read_camera(out)
    except (OSError, ValueError) as error:
        return [Problem(None, CAMERA_FILE, error_message(error) if isinstance(error, OSError) else str(error))]
    return []


def shown(problem: Problem) -> str:
    if problem.name is None:
        return problem.problem
    return f"{display_name(problem.name)}: {problem.problem}"


def run(args: argparse.Namespace) -> int:
    out = as_path(args.out)
    try:
        dataset = read_checked(out)
    except FileNotFoundError as error:
        if error.filename == index_path(out) and os.path.isdir(out):
            return report_error(f"{display_name(out)} is not a dataset: it has no {INDEX_FILE}")
        return report_error(error_message(error))
    except (OSError, ValueError) as error:
        return report_error(error_message(error) if isinstance(error, OSError) else error)
    try:
        found = check(dataset, args.jobs or os.cpu_count() or 1, args.json)
    except BeingConverted as converting:
        return report_error(converting)
    if not args.json:
        frames = "1 frame" if dataset.frames == 1 else f"{dataset.frames} frames"
        print(f"checked {frames} of {display_name(index_path(dataset.out))}: {problem_count(found.problems)}")
    if args.repair and (found.damaged or found.orphans):
        return repair_found(dataset, found, args.json)
    return 1 if found.problems else 0


class Found(NamedTuple):
    problems: int  # problems reported
    damaged: set[str]  # frames whose images are missing or damaged, which --repair converts again
    orphans: list[str]  # image files that no row names, which --repair removes
    others: int  # problems --repair leaves: a row's paths, a name listed twice, camera.json


def check(dataset: Checked, jobs: int, as_json: bool) -> Found:
    """Reports every problem of the dataset, in order; raises BeingConverted
    where a conversion changes OUT under the check."""
    count = others = 0
    damaged: set[str] = set()
    rows = dataset.rows()
    check_not_converting(dataset)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        while batch := list(itertools.islice(rows, BATCH_ROWS)):
            edited = [problem for row in batch if (problem := misplaced(row)) is not None]
            for problem in [*edited, *batch_problems(dataset, batch, jobs, pool)]:
                report_unless_converting(dataset, problem, as_json)
                count += 1
                if problem in edited:
                    others += 1
                elif problem.name is not None:
                    damaged.add(problem.name)
    lost = []
    for problem in [*listed_again(dataset), *camera_problems(dataset.out), *orphans(dataset)]:
        report_unless_converting(dataset, problem, as_json)
        count += 1
        if problem.name is None and problem.image != CAMERA_FILE:
            lost.append(problem.image)
        else:
            others += 1
    return Found(count, damaged, lost, others)


def repair_found(dataset: Checked, found: Found, as_json: bool) -> int:
    """Converts the damaged frames again and removes the orphans, one line
    each; 0 when nothing is left to mend by hand."""
    from ..repair import repair

    rows = [row for row in dataset.rows() if row.name in found.damaged]
    repaired = repair(dataset.out, rows, found.orphans)
    lines = [
        *((name, "", "converted again from its source") for name in repaired.converted),
        *((None, relative, f"{display_name(relative)} removed: no row named it") for relative in repaired.removed),
        *((what, "", f"not repaired: {why}") for what, why in repaired.unrepaired),
    ]
    for name, image, text in lines:
        if as_json:
            print(json.dumps({"name": name, "image": image, "repair": text}), flush=True)
        else:
            print(f"{display_name(name)}: {text}" if name is not None else text, flush=True)
    return 1 if repaired.unrepaired or found.others else 0


def problem_count(count: int) -> str:
    if count == 0:
        return "all whole"
    return "1 problem" if count == 1 else f"{count} problems"


class BeingConverted(Exception):
    pass


def report_unless_converting(dataset: Checked, problem: Problem, as_json: bool) -> None:
    """Reports a problem, unless a conversion is committing into OUT or has
    since: its commits change images under the check, so what looks damaged
    may be a frame that is being replaced. Then verify stops, saying so."""
    check_not_converting(dataset)
    report(problem, as_json)


def check_not_converting(dataset: Checked) -> None:
    holder = running_conversion(dataset.out)
    shown = display_name(dataset.out)
    if holder is not None:
        raise BeingConverted(f"{shown} is being converted by {holder}: verify it when that run ends")
    if file_status(index_path(dataset.out)) != dataset.index_status:
        raise BeingConverted(f"{shown} changed while it was checked (a conversion ended there): verify it again")


def report(problem: Problem, as_json: bool) -> None:
    if as_json:
        print(json.dumps(problem._asdict()), flush=True)
    else:
        print(shown(problem), flush=True)
