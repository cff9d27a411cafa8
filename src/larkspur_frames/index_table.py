"""OUT/index.csv as it is read: the file's bytes and where each row's line
starts, every row's name, and a row parsed into an IndexRow only when it is
asked for. So opening an index of a million rows costs a scan of its bytes,
not a million rows built, and a run that ends writes index.csv as the rows
it did not touch, byte for byte, with its own rows cut in (see merged()).

A file that holds a quote or a carriage return (a name with a comma, a quote
or a line break; an index written elsewhere) is parsed whole by csv instead,
row by row as before: correct first, quick for the common case.
"""

from __future__ import annotations

import array
import bisect
import csv
import io
import os
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, NamedTuple, Optional, Union

from .index import (
    COLUMNS,
    ENCODING,
    ENCODING_ERRORS,
    IndexRow,
    RowReader,
    csv_lines,
    does_not_parse,
    image_path_problem,
    index_path,
    journal_changes,
    journal_path,
    row_fields,
    unescaped_name,
)
from .names import PathArgument, as_path, display_name, read_regular_file
from .recordings import natural_key

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

# Below this size an index is scanned in Python, which spares a small run
# the import of NumPy; above it, with NumPy, a block of lines at a time.
NUMPY_SCAN_BYTES = 1 << 20
SCAN_LINES = 1 << 16
NEWLINE, COMMA, SLASH, DOT = b"\n,/."


class Scan(NamedTuple):
    """What one pass over the rows' lines finds, positions counted from the
    first row."""

    offsets: array.array[int]  # where each row's line starts, and the end of the last
    names: list[str]  # each row's first field, as the file holds it
    wrong: list[tuple[int, str]]  # (position, why) of each row whose fields do not fit the header
    suspects: list[int]  # rows whose image paths may leave OUT; the others' do not


class Broken(NamedTuple):
    line: int
    reason: str


class IndexTable:
    """The rows of one index file. A position is a row's place in the file
    (0 for the line after the header); `positions` maps each name to the
    position of its row. Rows whose fields do not fit the header (`broken`),
    and a name's earlier rows where it has several, are `dead`: no name maps
    to them and a fold leaves them out."""

    def __init__(
        self,
        path: str,
        header: Sequence[str],
        data: bytes = b"",
        offsets: Optional[array.array[int]] = None,
        names: Optional[list[str]] = None,
        records: Optional[list[list[str]]] = None,
        lines: Optional[list[int]] = None,
    ) -> None:
        self.path = path
        self.header = list(header)
        self.reader = RowReader(self.header)
        # The bytes of the rows, where each line is one row; or, for a file
        # that csv parsed whole, its records and the line each ends on.
        self.data = data
        self.offsets = offsets if offsets is not None else array.array("q", [0])
        self.records = records
        self.lines = lines
        self.names = names if names is not None else []
        self.broken: list[Broken] = []
        self.dead: set[int] = set()
        self.overridden: list[int] = []  # the earlier rows of a name listed more than once
        self.suspects: Sequence[int] = range(len(self.names))
        self.positions: dict[str, int] = {}

    def __len__(self) -> int:
        return len(self.names)

    def fields(self, position: int) -> list[str]:
        if self.records is not None:
            return self.records[position]
        start, end = self.offsets[position], self.offsets[position + 1] - 1
        return self.data[start:end].decode(ENCODING, ENCODING_ERRORS).split(",")

    def raw_fields(self, position: int) -> list[bytes]:
        """The row's fields as the file holds them, for comparing without decoding."""
        if self.records is not None:
            return [field.encode(ENCODING, ENCODING_ERRORS) for field in self.records[position]]
        return self.data[self.offsets[position] : self.offsets[position + 1] - 1].split(b",")

    def line(self, position: int) -> int:
        """The line of the file the row ends on."""
        return self.lines[position] if self.lines is not None else position + 2

    def row(self, position: int) -> IndexRow:
        """Raises ValueError, naming the file and the line, for a row that does not parse."""
        try:
            return self.reader.row(self.fields(position))
        except ValueError as error:
            raise does_not_parse(self.path, f"line {self.line(position)}: {error}") from None

    def text(self, start: int, stop: int) -> Union[bytes, memoryview]:
        """The rows from `start` up to `stop` as the index's lines (a view of
        the file's bytes, which a fold joins without copying them twice)."""
        if self.records is not None:
            return csv_lines(self.records[start:stop])
        return memoryview(self.data)[self.offsets[start] : self.offsets[stop]]

    def live(self) -> Sequence[int]:
        """The positions of the rows that are in the table, in file order."""
        if not self.dead:
            return range(len(self))
        return [position for position in range(len(self)) if position not in self.dead]

    def check_broken(self) -> None:
        """Raises ValueError for the first row whose fields do not fit the header."""
        if self.broken:
            raise does_not_parse(self.path, f"line {self.broken[0].line}: {self.broken[0].reason}")

    def check_image_paths(self) -> None:
        """Raises ValueError for the first row whose image path leaves OUT."""
        name_at, depth_at, grey_at = self.reader.frame[:3]
        for position in self.suspects:
            if position in self.dead:
                continue
            fields = self.fields(position)
            for relative in (unescaped_name(fields[depth_at]), unescaped_name(fields[grey_at])):
                raise_for_image_path(self.path, unescaped_name(fields[name_at]), relative)

    def set_names(self, names: list[str], wrong: Iterable[tuple[int, str]], escaped: bool = True) -> None:
        """Takes the rows' names as the file holds them (`escaped`: where any
        may hold a backslash), and the rows whose fields do not fit the header."""
        if escaped:
            names = [unescaped_name(name) for name in names]
        self.names = names
        self.suspects = range(len(names))
        for position, reason in wrong:
            self.broken.append(Broken(self.line(position), reason))
            self.dead.add(position)
        if not self.dead:
            self.positions = dict(zip(names, range(len(names))))
        else:
            self.positions = {names[position]: position for position in range(len(names)) if position not in self.dead}
        if len(self.positions) < len(names) - len(self.dead):
            # A name listed twice: its last row stands, as in a dict of the rows.
            self.overridden = [
                position
                for position, name in enumerate(names)
                if position not in self.dead and self.positions[name] != position
            ]
            self.dead.update(self.overridden)


def raise_for_image_path(path: str, name: str, relative: str) -> None:
    problem = image_path_problem(relative)
    if problem is not None:
        raise ValueError(
            f"{display_name(path)}: the image path {display_name(relative)!r} of frame {display_name(name)!r} {problem}"
        )


def empty_table(path: str) -> IndexTable:
    return IndexTable(path, COLUMNS)


def read_table(path: str) -> IndexTable:
    """The index file at `path`. Raises OSError when it cannot be read and
    ValueError saying that it "does not parse", naming it, for a file that is
    not an index at all: empty, zeros, NUL bytes, no header or one without
    the columns every index has, a field over csv's limit."""
    return parse_table(path, read_regular_file(path))


def read_out(out: PathArgument) -> tuple[IndexTable, dict[str, Optional[IndexRow]]]:
    """OUT's index.csv as a table, and the commits of a conversion that did
    not finish (its journal). A journal that no running conversion holds is
    folded into index.csv first, where OUT can be written, so that a reader of
    index.csv alone sees the same rows. Raises FileNotFoundError when OUT has
    neither, ValueError when index.csv does not parse."""
    table, changes = read_table_and_journal(out)
    # Rows that do not parse are left for a conversion to drop, which says so.
    if os.path.lexists(journal_path(out)) and not table.broken:
        return fold_dead_journal(as_path(out), table, changes)
    return table, changes


def read_table_and_journal(out: PathArgument) -> tuple[IndexTable, dict[str, Optional[IndexRow]]]:
    path = index_path(out)
    try:
        table = read_table(path)
    except FileNotFoundError:
        if not os.path.lexists(journal_path(out)):
            raise
        table = empty_table(path)
    return table, journal_changes(journal_path(out))


def fold_dead_journal(
    out: str, table: IndexTable, changes: dict[str, Optional[IndexRow]]
) -> tuple[IndexTable, dict[str, Optional[IndexRow]]]:
    """The table and journal of OUT, with the journal folded into index.csv
    when OUT's lock can be taken: no conversion runs there, so the journal is
    a dead run's. Where a run holds OUT, or OUT cannot be written, the two are
    returned as they were read, the journal applied by the reader."""
    from ._native import replace_file
    from .index import OutputLock
    from .temporaries import new_batch_tag

    try:
        lock = OutputLock(out)
    except OSError:
        return table, changes
    try:
        # Read again under the lock: the run that held OUT may have folded it since.
        table, changes = read_table_and_journal(out)
        if not os.path.lexists(journal_path(out)):
            return table, changes
        data = folded_index(table, changes)
        replace_file(index_path(out), data, new_batch_tag())
        os.unlink(journal_path(out))
        return parse_table(index_path(out), data), {}
    except OSError:
        return table, changes
    finally:
        lock.release()


def parse_table(path: str, data: bytes) -> IndexTable:
    """The index file's bytes as a table. A row with a NUL byte is damage to
    that row alone: it is left out as a row that does not fit the header, and
    the rows around it stand."""
    if not data:
        raise does_not_parse(path, "it is empty")
    nul = data.find(b"\0")
    if nul >= 0 and data.find(b"\n", 0, nul) < 0:
        raise does_not_parse(path, "line 1 holds a NUL byte")
    if b'"' in data or b"\r" in data:
        return parse_with_csv(path, data)
    if not data.endswith(b"\n"):
        data += b"\n"
    first = data.index(b"\n") + 1
    try:
        table = IndexTable(path, data[: first - 1].decode(ENCODING, ENCODING_ERRORS).split(","), data)
    except ValueError as error:
        raise does_not_parse(path, f"line 1: {error}") from None
    scan = (numpy_scan if len(data) > NUMPY_SCAN_BYTES else python_scan)(data, first, len(table.header))
    table.offsets = scan.offsets
    wrong = scan.wrong
    if nul >= 0:
        nul_rows = set(rows_with_nul(data, scan.offsets))
        wrong = sorted([*(w for w in wrong if w[0] not in nul_rows), *((row, NUL_REASON) for row in nul_rows)])
    table.set_names(scan.names, wrong, b"\\" in data)
    # The cheap check of the image paths assumes the usual order of the first columns.
    if table.reader.frame[:3] == [0, 1, 2]:
        table.suspects = scan.suspects
    return table


NUL_REASON = "it holds a NUL byte"


def rows_with_nul(data: bytes, offsets: array.array[int]) -> list[int]:
    positions = []
    at = data.find(b"\0", offsets[0])
    while at >= 0:
        row = bisect.bisect_right(offsets, at) - 1
        positions.append(row)
        at = data.find(b"\0", offsets[row + 1])
    return positions


def parse_with_csv(path: str, data: bytes) -> IndexTable:
    # CPython before 3.11 refuses a NUL byte in a csv line: each stands in as a
    # character that no decoded index holds, and marks its row.
    reader = csv.reader(io.StringIO(data.decode(ENCODING, ENCODING_ERRORS).replace("\0", NUL_MARK), newline=""))
    try:
        header = next(reader)
        table = IndexTable(path, header, records=[], lines=[])
        assert table.records is not None and table.lines is not None
        for fields in reader:
            table.records.append(fields)
            table.lines.append(reader.line_num)
    except StopIteration:
        raise does_not_parse(path, "it has no header") from None
    except (csv.Error, ValueError) as error:
        raise does_not_parse(path, f"line {reader.line_num}: {error}") from None
    width = len(header)
    names = [fields[0] if fields else "" for fields in table.records]
    table.set_names(
        names,
        [
            (position, NUL_REASON if any(NUL_MARK in field for field in fields) else fields_reason(len(fields), width))
            for position, fields in enumerate(table.records)
            if len(fields) != width or any(NUL_MARK in field for field in fields)
        ],
    )
    return table


# A lone surrogate that surrogateescape never makes (it makes U+DC80..U+DCFF).
NUL_MARK = "\udc00"


def fields_reason(count: int, width: int) -> str:
    return f"{count} fields where the header has {width}"


def over_limit(length: int, limit: int) -> str:
    # No row the index writes comes near it; csv readers would refuse a field this long.
    return f"a line of {length} bytes, over csv's field limit of {limit}"


def python_scan(data: bytes, first: int, width: int) -> Scan:
    offsets, names, wrong, suspects = [first], [], [], []
    limit = csv.field_size_limit()
    for position, line in enumerate(data[first:-1].split(b"\n") if len(data) > first else ()):
        offsets.append(offsets[-1] + len(line) + 1)
        fields = line.split(b",")
        names.append(fields[0].decode(ENCODING, ENCODING_ERRORS))
        if len(line) > limit:
            wrong.append((position, over_limit(len(line), limit)))
        elif len(fields) != width:
            wrong.append((position, fields_reason(len(fields), width)))
        elif any(
            image_path_problem(unescaped_name(field.decode(ENCODING, ENCODING_ERRORS))) is not None
            for field in fields[1:3]
        ):
            suspects.append(position)
    return Scan(array.array("q", offsets), names, wrong, suspects)


def numpy_scan(data: bytes, first: int, width: int) -> Scan:
    """The scan of python_scan with NumPy, SCAN_LINES lines at a time, so
    that its arrays stay small beside the file's bytes. Its suspects are
    every row whose depth or grey path is empty, starts with "/" or holds
    "..": a few more than leave OUT, never fewer."""
    import numpy as np

    view = np.frombuffer(data, np.uint8)
    block = SCAN_LINES * 256
    ends = np.concatenate(
        [np.flatnonzero(view[start : start + block] == NEWLINE) + start for start in range(first, len(data), block)]
        or [np.zeros(0, np.int64)]
    )
    starts = np.concatenate([[first], ends[:-1] + 1]).astype(np.int64) if len(ends) else ends
    names: list[str] = []
    wrong: list[tuple[int, str]] = []
    limit = csv.field_size_limit()
    suspects: list[int] = []
    for group in range(0, len(ends), SCAN_LINES):
        begin, end = starts[group : group + SCAN_LINES], ends[group : group + SCAN_LINES]
        low, high = int(begin[0]), int(end[-1]) + 1
        part = view[low:high]
        # Three past the last comma, so that the third comma of every line can be looked up.
        commas = np.concatenate([np.flatnonzero(part == COMMA) + low, np.full(3, high - 1, np.int64)])
        at = np.searchsorted(commas, begin)
        counts = np.searchsorted(commas[:-3], end) - at + 1
        lengths = end - begin
        bad = np.flatnonzero((counts != width) | (lengths > limit))
        wrong.extend(
            (position, over_limit(length, limit) if length > limit else fields_reason(count, width))
            for position, count, length in zip((bad + group).tolist(), counts[bad].tolist(), lengths[bad].tolist())
        )
        names.extend(first_fields(view, begin, np.where(counts > 1, commas[at], end)))
        first_comma, second, third = commas[at], commas[at + 1], commas[at + 2]
        last = len(data) - 1
        flagged = (
            (view[np.minimum(first_comma + 1, last)] == SLASH)
            | (view[np.minimum(second + 1, last)] == SLASH)
            | (second == first_comma + 1)
            | (third == second + 1)
        )
        dots = np.flatnonzero((part[:-1] == DOT) & (part[1:] == DOT)) + low
        if len(dots):
            line = np.searchsorted(begin, dots, "right") - 1
            inside = (dots > first_comma[line]) & (dots < third[line])
            flagged[line[inside]] = True
        suspects.extend((np.flatnonzero(flagged) + group).tolist())
    if not len(ends):
        return Scan(array.array("q", [first]), names, wrong, suspects)
    # An array of the standard library: as compact as NumPy's, and quicker to index one at a time.
    offsets = array.array("q", np.concatenate([starts, [len(data)]]).astype(np.int64).tobytes())
    return Scan(offsets, names, wrong, suspects)


def first_fields(view: npt.NDArray[np.uint8], begin: npt.NDArray[np.int64], stop: npt.NDArray[np.int64]) -> list[str]:
    """The text of view[begin[i]:stop[i]] for each line, gathered into one
    string with NumPy and split, rather than sliced a million times."""
    import numpy as np

    lengths = stop - begin
    spans = lengths + 1  # each field and the byte after it, which becomes the separator
    placed = np.cumsum(spans) - spans
    gathered = view[np.repeat(begin - placed, spans) + np.arange(int(spans.sum()))]
    gathered[placed + lengths] = NEWLINE
    # Older NumPy types the gathered array as Any.
    text: str = gathered.tobytes().decode(ENCODING, ENCODING_ERRORS)
    return text.split("\n")[:-1]


# --- a table and changes to it: what a reader sees, what a fold writes ------------------

Changes = Mapping[str, Optional[IndexRow]]  # by name: a row added or put in place of one, or None for a row dropped
Entry = Union[range, list[IndexRow]]


def merged(table: IndexTable, changes: Changes) -> list[Entry]:
    """The rows of `table` with `changes` applied, in order: ranges of the
    table's positions kept as they are, and lists of the changed rows, each
    put where natural order of the names places it among the table's rows
    (which are in that order as the index writes them; where they are not,
    the result still holds each row once)."""
    cut = {table.positions[name] for name in changes if name in table.positions} | table.dead
    added = sorted((row for row in changes.values() if row is not None), key=lambda row: natural_key(row.name))
    points = insertion_points(table.names, [natural_key(row.name) for row in added])
    entries: list[Entry] = []
    position = 0
    taken = 0
    for boundary in [*sorted(cut.union(points)), len(table)]:
        if boundary > position:
            entries.append(range(position, boundary))
        batch = []
        while taken < len(added) and points[taken] == boundary:
            batch.append(added[taken])
            taken += 1
        if batch:
            entries.append(batch)
        position = max(position, boundary + 1 if boundary in cut else boundary)
    return entries


def merged_rows(table: IndexTable, changes: Changes) -> Iterator[IndexRow]:
    """The rows of merged(table, changes), each parsed as it is reached;
    raises ValueError, naming the file and the line, for one that does not
    parse."""
    for entry in merged(table, changes):
        yield from entry if isinstance(entry, list) else map(table.row, entry)


def insertion_points(names: list[str], keys: list) -> list[int]:  # type: ignore[type-arg]
    """For each of `keys` (in order), the position among `names` before which
    it goes: after every name whose key is not greater. Each search starts
    where the previous one ended, so the points never go back."""
    points: list[int] = []
    low = 0
    if len(keys) * 32 > len(names):
        # Many keys: the key of each name once, searched by bisect.
        name_keys = [natural_key(name) for name in names]
        for key in keys:
            low = bisect.bisect_right(name_keys, key, low)
            points.append(low)
        return points
    for key in keys:
        high = len(names)
        while low < high:
            middle = (low + high) // 2
            if key < natural_key(names[middle]):
                high = middle
            else:
                low = middle + 1
        points.append(low)
    return points


def folded_index(table: IndexTable, changes: Changes) -> bytes:
    """The whole index.csv of `table` with `changes` applied: the table's
    rows that stand copied as they are, the changed rows written in place.
    A table of other columns (an older version's) is written anew in the
    columns of this one, each of its rows parsed; rows that do not parse
    are left out (their frames are converted again)."""
    header = csv_lines([COLUMNS])
    if table.header != list(COLUMNS):
        rows = []
        for position in table.live():
            if table.names[position] not in changes:
                try:
                    rows.append(table.row(position))
                except ValueError:
                    continue
        rows.extend(row for row in changes.values() if row is not None)
        rows.sort(key=lambda row: natural_key(row.name))
        return header + csv_lines(row_fields(row) for row in rows)
    return header + b"".join(
        table.text(entry.start, entry.stop) if isinstance(entry, range) else csv_lines(row_fields(row) for row in entry)
        for entry in merged(table, changes)
    )
