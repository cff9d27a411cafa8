"""The output directories of a running conversion: each one's lock held, its
index read as a table (rows parsed only when needed) with the run's changes
beside it, the commits of the run appended to its journal and folded into
index.csv when the run ends; and which frames they show up to date.

A frame's images are published by the process that holds OUT: the workers
write them to temporary files, and commit() renames them into place as it
records their rows. So no image of a run that no longer holds OUT (a chunk
still running on a cluster after Ctrl-C) ever lands at an image path. Only
the threads of that process publish the images of frames that no row lists
themselves, and record() appends their rows after them.
"""

from __future__ import annotations

import contextlib
import errno
import operator
import os
import stat
from collections.abc import Callable, Collection, Iterable, Sequence
from typing import NamedTuple, Optional

from . import temporaries
from ._native import DEPTH_FORMATS, VERDICT_CURRENT, VERDICT_UNDECIDED, recorded_frame_verdicts
from .index import (
    JOURNAL_FILE,
    ConversionSettings,
    IndexRow,
    OutputLock,
    StoredImage,
    added_record,
    dropped_record,
    image_path_problem,
    index_path,
    journal_header,
    journal_path,
)
from .index_table import IndexTable, empty_table, folded_index, parse_table, read_table_and_journal
from .names import NotRegularFile, display_name
from .planning import FrameTask
from .recordings import SourceIdentity

# Tasks whose rows skips() decides in one call of the extension, so that the
# lists it is given stay small and Ctrl-C is seen between the calls.
VERDICT_BLOCK = 4096


class Publication(NamedTuple):
    """A converted frame's row and the temporary files that hold its images."""

    row: IndexRow
    temporaries: tuple[str, str]  # depth, grey
    targets: tuple[str, str]


class Recorded(NamedTuple):
    """A converted frame whose images are in place: its row, and the row's journal record."""

    row: IndexRow
    record: bytes


class Output:
    """An output directory while a conversion runs."""

    def __init__(self, out: str, temp_tag: str, sources: Collection[temporaries.FileKey] = ()) -> None:
        """`sources`: the files of the run's sources that bear a temporary's name, kept from the cleanup."""
        self.out = out
        self.temp_tag = temp_tag
        make_output_directory(out)
        self.lock = OutputLock(out)
        self.journal = -1
        self.unwritten: Optional[str] = None
        try:
            self.removed_temporaries = temporaries.remove_dead_temporaries(out, temp_tag, sources)
            self.table, self.changes, unfolded, self.left_out = index_to_resume(out)
            # What a run that died committed, rows that do not fit the header, or an
            # index that does not parse, become index.csv before any work.
            if unfolded:
                self.table = parse_table(index_path(out), self.fold())
        except BaseException:
            self.lock.release()
            raise
        # The text a current row holds, for the settings of the last call of skip().
        self.expected: tuple[Optional[ConversionSettings], Optional[ExpectedText]] = (None, None)

    def append(self, records: bytes) -> None:
        """Appends whole records to the journal, which the first commit of the
        run makes, with the columns it holds."""
        if self.journal < 0:
            path = journal_path(self.out)
            with contextlib.suppress(FileNotFoundError):
                os.unlink(path)  # whatever took its name: a journal is only ever this run's
            self.journal = os.open(
                path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666
            )
            records = journal_header() + records
        view = memoryview(records)
        while view:
            view = view[os.write(self.journal, view) :]

    def holds(self, name: str) -> bool:
        """Whether the index lists a row for `name`, as the run has left it."""
        if name in self.changes:
            return self.changes[name] is not None
        return name in self.table.positions

    def row(self, name: str) -> Optional[IndexRow]:
        """The row of `name`, as the run has left it; None where there is none
        or it does not parse."""
        if name in self.changes:
            return self.changes[name]
        position = self.table.positions.get(name)
        if position is None:
            return None
        try:
            return self.table.row(position)
        except ValueError:
            return None

    def add(self, row: IndexRow) -> None:
        """Records a row whose images are already in place (a skipped frame
        whose camera alone changed)."""
        self.append(added_record(row))
        self.changes[row.name] = row

    def skips(
        self,
        tasks: Sequence[FrameTask],
        settings: ConversionSettings,
        identities: dict[str, Optional[SourceIdentity]],
        threads: int,
    ) -> list[bool]:
        """skip() of each task, in order. The rows whose line has the form of a
        current row's, as nearly all have when a run resumes, are decided in
        the extension a block at a time, their files looked at on `threads`
        threads; skip() decides the others one by one."""
        verdicts: list[Optional[bool]] = [None] * len(tasks)
        expected = self.expected_text(settings)
        if expected is not None and expected.form is not None and self.table.records is None:
            for start in range(0, len(tasks), VERDICT_BLOCK):
                block = range(start, min(start + VERDICT_BLOCK, len(tasks)))
                self.decide_by_lines(tasks, block, expected.form, threads, verdicts)
        return [
            self.skip(task, settings, identities) if verdict is None else verdict
            for task, verdict in zip(tasks, verdicts)
        ]

    def decide_by_lines(
        self,
        tasks: Sequence[FrameTask],
        block: range,
        form: RowForm,
        threads: int,
        verdicts: list[Optional[bool]],
    ) -> None:
        """Sets the verdict of each task of `block` that its row's line
        decides (see line_verdicts), and False where index.csv lists no row."""
        listed, rows = [], []
        for at in block:
            name = tasks[at].name
            if name in self.changes:
                continue
            position = self.table.positions.get(name)
            if position is None:
                verdicts[at] = False
            else:
                listed.append(at)
                rows.append(position)
        found = line_verdicts(self.table, form, rows, [tasks[at] for at in listed], threads)
        for at, verdict in zip(listed, found):
            if verdict != VERDICT_UNDECIDED:
                verdicts[at] = verdict == VERDICT_CURRENT

    def expected_text(self, settings: ConversionSettings) -> Optional[ExpectedText]:
        """What a current row of this index holds as text, for these settings."""
        if self.expected[0] is not settings:
            self.expected = (settings, expected_text(self.table.header, settings))
        return self.expected[1]

    def skip(
        self, task: FrameTask, settings: ConversionSettings, identities: dict[str, Optional[SourceIdentity]]
    ) -> bool:
        """Whether the task's frame is current (see is_current), so that it is
        skipped; a row whose camera alone differs is recorded anew. A row of
        index.csv is compared as text, field by field, with what a current
        row holds; it is parsed only when that does not decide, and one that
        does not parse is a frame to convert again."""
        position = None if task.name in self.changes else self.table.positions.get(task.name)
        if position is not None:
            expected = self.expected_text(settings)
            if expected is not None:
                fields = self.table.raw_fields(position)
                verdict = current_by_text(fields, expected, task, identities)
                if verdict is False:
                    return False
                if verdict and expected.camera_matches(fields):
                    return True
        row = self.row(task.name)
        if row is None or not is_current(row, task, settings, identities):
            return False
        if row.settings != settings:  # the camera alone changed
            self.add(row._replace(settings=settings))
        return True

    def commit(self, publications: Sequence[Publication]) -> list[tuple[str, str]]:
        """Publishes the frames' images and records their rows; returns
        (name, reason) of each frame whose images could not be put in place.
        A frame's old row goes before its new images land, so that no row
        ever names images that are not the ones it describes; images that
        its old row named and the new one does not (another depth format)
        are removed once the new row is recorded."""
        if not publications:
            return []
        listed = [publication.row.name for publication in publications if self.holds(publication.row.name)]
        replaced = {name: self.row(name) for name in listed}
        if listed:
            self.append(b"".join(dropped_record(name) for name in listed))
            for name in listed:
                self.changes[name] = None
        published, refused = [], []
        for publication in publications:
            reason = publish(publication)
            if reason is None:
                published.append(publication.row)
            else:
                refused.append((publication.row.name, reason))
        if published:
            self.append(b"".join(added_record(row) for row in published))
            for row in published:
                self.changes[row.name] = row
        for row in published:
            old = replaced.get(row.name)
            if old is not None:
                remove_former_images(self.out, old, row)
        return refused

    def record(self, recorded: Sequence[Recorded]) -> None:
        """Records the rows of frames whose images are already in place and
        that no row listed (see Batch.publish_in_place), from the journal
        records made with them."""
        self.append(b"".join(entry.record for entry in recorded))
        for entry in recorded:
            self.changes[entry.row.name] = entry.row

    def fold(self) -> bytes:
        """Writes index.csv whole, the table with the run's changes, and ends
        the journal; returns what it wrote."""
        from ._native import replace_file

        data = folded_index(self.table, self.changes)
        replace_file(index_path(self.out), data, self.temp_tag)
        self.changes = {}
        if self.journal >= 0:
            os.close(self.journal)
            self.journal = -1
        with contextlib.suppress(FileNotFoundError):
            os.unlink(journal_path(self.out))
        return data

    def close(self) -> None:
        """Folds the run's commits, if it made any, and releases OUT. Where
        index.csv cannot be written (a full disk), the journal keeps the
        commits, for the next run or reader to fold, and `unwritten` says why."""
        try:
            if self.journal >= 0:
                self.fold()
        except OSError as error:
            os.close(self.journal)
            self.journal = -1
            full = " (the disk is full)" if error.errno == errno.ENOSPC else ""
            self.unwritten = (
                f"{display_name(index_path(self.out))} could not be written: {error.strerror or error}{full}; "
                f"the run's rows are kept in {JOURNAL_FILE}, which the next run folds"
            )
        finally:
            self.lock.release()


def publish(publication: Publication) -> Optional[str]:
    """Renames the two temporary files over their targets; the reason when it
    cannot, having removed what was left of them."""
    for temporary, target in zip(publication.temporaries, publication.targets):
        try:
            os.replace(temporary, target)
        except OSError as error:
            for left in publication.temporaries:
                with contextlib.suppress(OSError):
                    os.unlink(left)
            if isinstance(error, IsADirectoryError) or os.path.isdir(target):
                return f"{display_name(target)} is a directory, so the image cannot be put there"
            return f"{display_name(target)}: {error.strerror}"
    return None


def remove_former_images(out: str, old: IndexRow, new: IndexRow) -> None:
    """Removes the images of a frame's replaced row that the new row does not
    name: regular files only, and only where a conversion writes images (see
    written_image_path), since anyone may have edited the row."""
    for former, (folder, suffixes) in zip((old.depth, old.grey), IMAGE_FOLDERS):
        if former in (new.depth, new.grey) or not written_image_path(out, former, folder, suffixes):
            continue
        path = os.path.join(out, *former.split("/"))
        with contextlib.suppress(OSError):
            if stat.S_ISREG(os.lstat(path).st_mode):
                os.unlink(path)


# The folder of OUT that holds each image of a row (depth, grey), and the suffixes a conversion gives them there.
IMAGE_FOLDERS = (("depth", tuple(f".{name}" for name in DEPTH_FORMATS)), ("grey", (".png",)))


def written_image_path(out: str, relative: str, folder: str, suffixes: tuple[str, ...]) -> bool:
    """Whether an image path of a row can name an image a conversion wrote: a
    file with one of `suffixes` below OUT's `folder`, reached without a link
    that leads out of that folder. A row naming anything else (a frame kept in
    OUT, a file beyond a link) names a file that is not the conversion's to remove."""
    if image_path_problem(relative) is not None or not relative.endswith(suffixes):
        return False
    parts = relative.split("/")
    if len(parts) < 2 or parts[0] != folder:
        return False
    root = os.path.realpath(os.path.join(out, folder))
    parent = os.path.realpath(os.path.join(out, *parts[:-1]))
    return os.path.commonpath([root, parent]) == root


def index_to_resume(out: str) -> tuple[IndexTable, dict[str, Optional[IndexRow]], bool, list[str]]:
    """OUT's index as a table, the commits of a run that did not finish,
    whether index.csv must be written anew, and what of it is left out. A
    journal is left by a run that did not finish; rows whose fields do not fit
    the header are left out (their frames are converted again when a run
    includes them), and the rows of an index that does not parse at all."""
    path = index_path(out)
    try:
        table, changes = read_table_and_journal(out)
    except FileNotFoundError:
        return empty_table(path), {}, False, []
    except NotRegularFile:
        raise  # not an index that does not parse: something that is not the store's in its place
    except ValueError as error:
        return empty_table(path), {}, True, [f"{error}: its rows were left out"]
    left_out = [
        f"{display_name(path)} line {broken.line} does not parse ({broken.reason}): its row was left out"
        for broken in table.broken
    ]
    return table, changes, bool(table.broken) or os.path.lexists(journal_path(out)), left_out


class ExpectedText(NamedTuple):
    """What a current row holds as text, in the columns of one index: the
    settings that make the images, and the camera, in the writer's form;
    and getters of the columns a row is compared by (several at once, which
    keeps the comparison of a million rows quick)."""

    width: int
    image_settings: Callable[[Sequence[bytes]], tuple[bytes, ...]]
    image_texts: tuple[bytes, ...]
    camera: Callable[[Sequence[bytes]], tuple[bytes, ...]]
    camera_texts: tuple[bytes, ...]
    stream_index: int
    identity: Callable[[Sequence[bytes]], tuple[bytes, ...]]
    info: Callable[[Sequence[bytes]], tuple[bytes, ...]]  # integers the row must hold to parse
    stored: Callable[[Sequence[bytes]], tuple[bytes, ...]]  # the size and CRC-32 of the depth image, then the grey
    form: Optional[RowForm]  # of the line of a row that holds these settings and camera (see row_form)

    def camera_matches(self, fields: Sequence[bytes]) -> bool:
        return self.camera(fields) == self.camera_texts


def expected_text(header: Sequence[str], settings: ConversionSettings) -> Optional[ExpectedText]:
    """None for an index without every column of this version (an older
    one's), whose rows are parsed."""
    from .index import COLUMNS, IDENTITY_COLUMNS, IMAGE_COLUMNS

    if any(column not in header for column in COLUMNS):
        return None
    at = {column: position for position, column in enumerate(header)}
    texts = {field: b"" if value is None else str(value).encode() for field, value in zip(settings._fields, settings)}
    camera = ("fx", "fy", "cx", "cy", "depth_scale")
    image = [field for field in settings._fields if field not in camera]
    return ExpectedText(
        len(header),
        operator.itemgetter(*(at[field] for field in image)),
        tuple(texts[field] for field in image),
        operator.itemgetter(*(at[field] for field in camera)),
        tuple(texts[field] for field in camera),
        at["stream_index"],
        operator.itemgetter(*(at[column] for column in IDENTITY_COLUMNS)),
        operator.itemgetter(at["info_byte_1"], at["info_byte_0"], at["info_word"]),
        operator.itemgetter(*(at[column] for column in IMAGE_COLUMNS)),
        row_form(header, texts),
    )


# How each column of a current row's line reads, for the extension (see
# recorded_frame_verdicts): a rule's name, and the text a "text" column holds.
RowForm = list[tuple[str, bytes]]


def row_form(header: Sequence[str], texts: dict[str, bytes]) -> Optional[RowForm]:
    """The form of a current row's line in the columns of `header`: the
    settings' and the camera's texts as the writer writes them, digits in
    every column of a number but the stream index and the identity (which
    are compared with the frame and its source), any field in the others.
    None where a text holds a comma, which no field does. A column whose
    name comes again later is not the one compared (as in expected_text)
    and reads as any field."""
    from .index import IDENTITY_COLUMNS, IMAGE_COLUMNS

    if any(b"," in text for text in texts.values()):
        return None
    at = {column: position for position, column in enumerate(header)}
    compared = ("stream_index", *IDENTITY_COLUMNS, "depth_size", "grey_size")  # each its own rule
    digits = ("info_byte_1", "info_byte_0", "info_word", *IMAGE_COLUMNS)
    form = []
    for position, column in enumerate(header):
        if at[column] != position:
            form.append(("any", b""))
        elif column in texts:
            form.append(("text", texts[column]))
        elif column in compared:
            form.append((column, b""))
        elif column in digits:
            form.append(("digits", b""))
        else:
            form.append(("any", b""))
    return form


def line_verdicts(table: IndexTable, form: RowForm, rows: list[int], tasks: Sequence[FrameTask], threads: int) -> bytes:
    """The verdict of each task whose row is at that position of the table
    (read by lines, not by csv), as current_by_text and the camera's
    comparison would decide it: VERDICT_CURRENT or VERDICT_STALE where the
    line has the form and decides, VERDICT_UNDECIDED where only the parsed
    row can."""
    return recorded_frame_verdicts(
        table.data,
        table.offsets,
        rows,
        form,
        [task.source for task in tasks],
        [task.stream_index for task in tasks],
        [task.depth_path for task in tasks],
        [task.grey_path for task in tasks],
        max(1, min(threads, len(rows))),  # no thread without a frame, nor more than the extension counts
    )


def current_by_text(
    fields: Sequence[bytes],
    expected: ExpectedText,
    task: FrameTask,
    identities: dict[str, Optional[SourceIdentity]],
) -> Optional[bool]:
    """is_current of a row by its text: True or False where the text decides,
    None where only the parsed row can (a number written otherwise than this
    version writes it, a row of other width)."""
    if len(fields) != expected.width or expected.image_settings(fields) != expected.image_texts:
        return None
    if fields[expected.stream_index] != (b"" if task.stream_index is None else b"%d" % task.stream_index):
        return None
    identity = source_identity(task.source, identities)
    if identity is None:
        return False
    # One text of the fields against one of the numbers: equal only where each field is its number,
    # since the numbers' text holds no comma but those between them.
    if b",".join(expected.identity(fields)) != IDENTITY_TEXT % identity:
        return None
    depth_size, depth_crc, grey_size, grey_crc = expected.stored(fields)
    try:
        for text in expected.info(fields):
            int(text)
        depth = size_by_text(depth_size, depth_crc)
        grey = size_by_text(grey_size, grey_crc)
    except ValueError:
        return False  # a row that does not parse: the frame is converted again
    return image_has_size(task.depth_path, depth) and image_has_size(task.grey_path, grey)


# The identity of a source as one text, its numbers as the index writes them.
IDENTITY_TEXT = b",".join([b"%d"] * len(SourceIdentity._fields))


def size_by_text(size: bytes, crc: bytes) -> Optional[int]:
    """The recorded size of an image, None where the row records none; raises
    ValueError when the size or its CRC-32 is no number."""
    if size == b"":
        return None
    int(crc)
    return int(size)


def source_identity(path: str, known: dict[str, Optional[SourceIdentity]]) -> Optional[SourceIdentity]:
    """The identity of the file at `path` now; None when it cannot be had."""
    if path in known:
        return known[path]
    try:
        identity: Optional[SourceIdentity] = SourceIdentity.of(os.stat(path))
    except (OSError, ValueError):
        identity = None
    known[path] = identity
    return identity


def image_is_whole(path: str, stored: Optional[StoredImage]) -> bool:
    """The cheap check of resume: a regular file, of the recorded size when
    the row records one."""
    return image_has_size(path, None if stored is None else stored.size)


def image_has_size(path: str, size: Optional[int]) -> bool:
    """A regular file at `path`, of `size` bytes unless that is None."""
    try:
        status = os.lstat(path)
    except (OSError, ValueError):
        return False
    return stat.S_ISREG(status.st_mode) and (size is None or status.st_size == size)


def is_current(
    row: Optional[IndexRow],
    task: FrameTask,
    settings: ConversionSettings,
    identities: dict[str, Optional[SourceIdentity]],
) -> bool:
    """Whether the row shows the task's frame converted from its source as it
    is now, with these settings (the camera aside, which changes no image),
    and both its images are there, whole."""
    return (
        row is not None
        and row.settings.image_settings() == settings.image_settings()
        and row.stream_index == task.stream_index
        and row.identity == source_identity(task.source, identities)
        and image_is_whole(task.depth_path, row.depth_stored)
        and image_is_whole(task.grey_path, row.grey_stored)
    )


def make_output_directory(out: str) -> None:
    """Makes OUT where it is missing; ValueError, in words, where a file has its name."""
    try:
        os.makedirs(out, exist_ok=True)
    except FileExistsError:
        raise ValueError(f"{display_name(out)} is a file, not a directory, so it cannot hold a dataset") from None


def open_outputs(
    directories: Iterable[str],
    temp_tag: str,
    stack: contextlib.ExitStack,
    sources: Collection[temporaries.FileKey] = (),
) -> dict[str, Output]:
    """Locks each output directory; raises ValueError when two of the names
    are one directory (a link to it), which one run cannot lock twice.
    `sources` as Output takes them."""
    outputs: dict[str, Output] = {}
    seen: dict[tuple[int, int], str] = {}
    for directory in sorted(directories):
        make_output_directory(directory)
        status = os.stat(directory)
        other = seen.setdefault((status.st_dev, status.st_ino), directory)
        if other != directory:
            raise ValueError(
                f"{display_name(other)} and {display_name(directory)} are one directory, so its frames "
                "would be converted twice; name it once"
            )
        output = Output(directory, temp_tag, sources)
        stack.callback(output.close)
        outputs[directory] = output
    return outputs
