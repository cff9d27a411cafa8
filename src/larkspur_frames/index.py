"""A dataset's index: OUT/index.csv, the commit record OUT/index.journal,
and the lock of OUT.

The index has a header row and one row per frame whose two images are in
OUT, in natural order of the frames' names. A row says where the frame came
from (the source file as it was read, and the settings its images were made
with, and the size and CRC-32 of each image), so a conversion knows which
frames it may skip, a reader knows what each image is, and verify knows what
was stored. Only the conversion that holds OUT's lock writes the index: it
appends each commit to OUT/index.journal and, when it ends, writes index.csv
whole through a temporary file renamed over it.
"""

from __future__ import annotations

import csv
import fcntl
import io
import json
import os
import re
import zlib
from collections.abc import Iterable, Iterator, Sequence
from typing import NamedTuple, Optional, Union

from .names import PathArgument, as_path, display_name, read_regular_file
from .recordings import SourceIdentity, natural_key

INDEX_FILE = "index.csv"


class ConversionSettings(NamedTuple):
    """How a frame's images are made. Each field is a column of the index, and
    a frame whose row holds other values is converted again. A column missing
    from an older index reads as the field's default, which is what that
    version wrote."""

    alpha: float = 0.0
    beta: float = 0.0625
    # The images' formats, as Frame.write_image_files takes them.
    depth_format: str = "tiff"
    grey_channels: int = 3
    compression: str = "small"
    orientation: str = "turned"
    grey_bits: int = 8
    # The camera, in the sensor's orientation and in pixels, and the depth
    # values per metre; None where not given. They describe the images
    # without changing them: a change of them alone converts no frame again.
    fx: Optional[float] = None
    fy: Optional[float] = None
    cx: Optional[float] = None
    cy: Optional[float] = None
    depth_scale: Optional[float] = None

    def image_settings(self) -> ConversionSettings:
        """The settings that make the images: these without the camera."""
        return self._replace(fx=None, fy=None, cx=None, cy=None, depth_scale=None)


class StoredImage(NamedTuple):
    """An image as it was stored: its size and the CRC-32 of its bytes,
    computed from the encoded bytes before they were written."""

    size: int
    crc32: int


class IndexRow(NamedTuple):
    name: str
    depth: str  # image paths relative to OUT, with "/" separators
    grey: str
    info_byte_1: int
    info_byte_0: int
    info_word: int
    source: str  # the absolute path of the file the frame was read from
    stream_index: Optional[int]  # the frame's position in a stream file; None for a frame file
    identity: SourceIdentity
    settings: ConversionSettings
    # None in a row of an index written before images were recorded.
    depth_stored: Optional[StoredImage] = None
    grey_stored: Optional[StoredImage] = None


FRAME_COLUMNS = IndexRow._fields[:8]
IMAGE_COLUMNS = ("depth_size", "depth_crc32", "grey_size", "grey_crc32")
IDENTITY_COLUMNS = tuple(f"source_{field}" for field in SourceIdentity._fields)
SETTINGS_COLUMNS = ConversionSettings._fields
COLUMNS = FRAME_COLUMNS + IMAGE_COLUMNS + IDENTITY_COLUMNS + SETTINGS_COLUMNS
# Columns every index has had; the others read as None or the setting's default when missing.
REQUIRED_COLUMNS = FRAME_COLUMNS + IDENTITY_COLUMNS
# The columns that hold names and paths, written in the escaped form.
NAME_COLUMNS = ("name", "depth", "grey", "source")

# The index is UTF-8. An index of an older version may hold bytes that are
# not, which read as surrogates, as os.fsdecode gives such names.
ENCODING = "utf-8"
ENCODING_ERRORS = "surrogateescape"

# The commit record of a running conversion: one line per commit of rows,
# folded into index.csv when the run ends (see docs/datasets.md).
JOURNAL_FILE = "index.journal"


def index_path(out: PathArgument) -> str:
    return os.path.join(as_path(out), INDEX_FILE)


def journal_path(out: PathArgument) -> str:
    return os.path.join(as_path(out), JOURNAL_FILE)


def image_paths(name: str, depth_format: str = "tiff") -> tuple[str, str]:
    """The paths of a frame's two images relative to OUT."""
    return f"depth/{name}.{depth_format}", f"grey/{name}.png"


# --- names in the index: always UTF-8, reversibly --------------------------------------

ESCAPED = re.compile(r"\\\\|\\x([89a-f][0-9a-f])")


def escaped_name(text: str) -> str:
    """A name or path as the index holds it: each byte that is not UTF-8
    (a surrogate from os.fsdecode) as \\xNN with two lower-case hex digits, and
    each backslash doubled, so that the index is always valid UTF-8 and the
    name comes back exactly."""
    if "\\" not in text and (text.isascii() or not any("\udc80" <= character <= "\udcff" for character in text)):
        return text
    return "".join(
        "\\\\"
        if character == "\\"
        else f"\\x{ord(character) - 0xDC00:02x}"
        if "\udc80" <= character <= "\udcff"
        else character
        for character in text
    )


def unescaped_name(text: str) -> str:
    """The name that escaped_name wrote as `text`. A backslash followed by
    anything else is kept as it is, as an older index holds it."""
    if "\\" not in text:
        return text
    return ESCAPED.sub(lambda match: "\\" if match[1] is None else chr(0xDC00 + int(match[1], 16)), text)


def image_path_problem(relative: str) -> Optional[str]:
    """Why an image path of an index row does not name a file inside OUT; None when it does."""
    if not relative:
        return "is empty"
    if relative.startswith("/") or os.path.isabs(relative):
        return "is absolute"
    if ".." in relative.split("/") or "\0" in relative:
        return "leaves OUT"
    return None


# --- rows as text ----------------------------------------------------------------------


def row_fields(row: IndexRow) -> list[str]:
    stream_index = "" if row.stream_index is None else str(row.stream_index)
    stored = [
        str(value)
        for image in (row.depth_stored, row.grey_stored)
        for value in (image if image is not None else ("", ""))
    ]
    return [
        escaped_name(row.name),
        escaped_name(row.depth),
        escaped_name(row.grey),
        str(row.info_byte_1),
        str(row.info_byte_0),
        str(row.info_word),
        escaped_name(row.source),
        stream_index,
        *stored,
        *map(str, row.identity),
        *("" if value is None else str(value) for value in row.settings),
    ]


def csv_lines(records: Iterable[Sequence[str]]) -> bytes:
    """Records as the index's lines. A record with a carriage return in a
    field is quoted whole: csv quotes only the characters of its own line
    ending ("\\n" here), and a bare CR would end the line for every other
    reader of the file."""
    text = io.StringIO()
    minimal = csv.writer(text, lineterminator="\n")
    quoted = csv.writer(text, lineterminator="\n", quoting=csv.QUOTE_ALL)
    for record in records:
        (quoted if any("\r" in field for field in record) else minimal).writerow(record)
    return text.getvalue().encode(ENCODING, ENCODING_ERRORS)


def index_text(rows: Iterable[IndexRow]) -> bytes:
    return csv_lines([COLUMNS, *(row_fields(row) for row in sorted(rows, key=lambda row: natural_key(row.name)))])


def write_index(out: str, rows: Iterable[IndexRow], temp_tag: str) -> None:
    from ._native import replace_file

    replace_file(index_path(out), index_text(rows), temp_tag)


class RowReader:
    """Turns the fields of rows into IndexRows, by the positions of a header's
    columns. Equal settings are shared between rows, and so is the source of
    rows one after another (the frames of a stream file), which keeps a large
    index's memory down; a reader that parses a million rows of a million
    sources keeps none of them."""

    def __init__(self, header: Sequence[str]) -> None:
        missing = [column for column in REQUIRED_COLUMNS if column not in header]
        if missing:
            raise ValueError(f"no {missing[0]} column")
        position = {column: index for index, column in enumerate(header)}
        self.width = len(header)
        self.frame = [position[column] for column in FRAME_COLUMNS]
        self.identity = [position[column] for column in IDENTITY_COLUMNS]
        self.images = [position.get(column) for column in IMAGE_COLUMNS]
        self.settings = [position.get(column) for column in SETTINGS_COLUMNS]
        self.known_settings: dict[tuple[Optional[str], ...], ConversionSettings] = {}
        self.last_source = ""

    def settings_of(self, fields: Sequence[str]) -> ConversionSettings:
        texts: tuple[Optional[str], ...] = tuple(None if index is None else fields[index] for index in self.settings)
        settings = self.known_settings.get(texts)
        if settings is None:
            defaults = ConversionSettings()
            values: list[Union[float, int, str, None]] = []
            for column, text in zip(SETTINGS_COLUMNS, texts):
                default: Union[float, int, str, None] = getattr(defaults, column)
                if text is None:
                    values.append(default)
                elif default is None:  # a number that may be missing, written empty
                    values.append(None if text == "" else float(text))
                else:
                    values.append(type(default)(text))
            settings = ConversionSettings._make(values)
            check_settings_camera(settings)
            self.known_settings[texts] = settings
        return settings

    def stored(self, fields: Sequence[str], kind: str) -> Optional[StoredImage]:
        """The record of the row's `kind` image ("depth" or "grey"); None in an older index."""
        size_index, crc_index = self.images[:2] if kind == "depth" else self.images[2:]
        if size_index is None or crc_index is None or fields[size_index] == "":
            return None
        return StoredImage(
            bounded(fields[size_index], f"{kind}_size", 0, INT64_MAX),
            bounded(fields[crc_index], f"{kind}_crc32", 0, UINT32_MAX),
        )

    def row(self, fields: Sequence[str]) -> IndexRow:
        """Raises ValueError for a row that does not parse: one whose fields
        do not fit the header, or a field out of its column's range."""
        if len(fields) != self.width:
            raise ValueError(f"{len(fields)} fields where the header has {self.width}")
        name, depth, grey, byte_1, byte_0, word, source, stream_index = (fields[index] for index in self.frame)
        if source == self.last_source:
            source = self.last_source
        else:
            self.last_source = source
        return IndexRow(
            unescaped_name(name),
            unescaped_name(depth),
            unescaped_name(grey),
            bounded(byte_1, "info_byte_1", 0, 0xFF),
            bounded(byte_0, "info_byte_0", 0, 0xFF),
            bounded(word, "info_word", 0, 0xFFFFFF),
            unescaped_name(source),
            None if stream_index == "" else bounded(stream_index, "stream_index", 0, INT64_MAX),
            SourceIdentity(
                *(
                    bounded(fields[index], column, *IDENTITY_RANGES[column])
                    for index, column in zip(self.identity, IDENTITY_COLUMNS)
                )
            ),
            self.settings_of(fields),
            self.stored(fields, "depth"),
            self.stored(fields, "grey"),
        )


INT64_MIN, INT64_MAX = -(1 << 63), (1 << 63) - 1
UINT32_MAX, UINT64_MAX = (1 << 32) - 1, (1 << 64) - 1
# What a file's status can hold, as the system's stat gives it.
IDENTITY_RANGES = {
    "source_device": (0, UINT64_MAX),
    "source_inode": (0, UINT64_MAX),
    "source_size": (0, INT64_MAX),
    "source_mtime_ns": (INT64_MIN, INT64_MAX),
    "source_ctime_ns": (INT64_MIN, INT64_MAX),
}


def bounded(text: str, what: str, low: int, high: int) -> int:
    """The integer `text` holds; ValueError when it is none, or out of low..high."""
    value = int(text)
    if not low <= value <= high:
        raise ValueError(f"{what} {text} is out of range")
    return value


def check_settings_camera(settings: ConversionSettings) -> None:
    """Raises ValueError for a row's camera or depth scale that convert's
    intrinsics would have refused."""
    from .camera import check_camera

    camera = (settings.fx, settings.fy, settings.cx, settings.cy)
    if all(value is None for value in camera) and settings.depth_scale is None:
        return
    if any(value is None for value in camera):
        if any(value is not None for value in camera):
            raise ValueError("fx, fy, cx and cy are given only in part")
        camera = (1.0, 1.0, 0.0, 0.0)  # a depth scale alone: only it is checked
    check_camera(*camera, settings.depth_scale)  # type: ignore[arg-type]


def does_not_parse(path: str, reason: str) -> ValueError:
    return ValueError(f"{display_name(path)} does not parse: {reason}")


# --- the journal: the commits of a running conversion -----------------------------------


def journal_line(record: Sequence[str]) -> bytes:
    """One commit record as a line of the journal: its CRC-32 and the record
    as JSON (ASCII, so no name can hold a newline of the line), so that a line
    cut short or damaged by a crash is known and ignored."""
    body = json.dumps(record, ensure_ascii=True, separators=(",", ":")).encode("ascii")
    return b"%08x %s\n" % (zlib.crc32(body), body)


def journal_header() -> bytes:
    return journal_line(["columns", *COLUMNS])


def added_record(row: IndexRow) -> bytes:
    return journal_line(["+", *row_fields(row)])


def dropped_record(name: str) -> bytes:
    return journal_line(["-", escaped_name(name)])


def journal_records(data: bytes) -> Iterator[list[str]]:
    """The whole records of a journal, in order, up to the first line that is
    cut short or does not match its CRC: what follows it was written after it
    and may be no more whole than it."""
    start = 0
    while True:
        end = data.find(b"\n", start)
        if end < 0:
            return
        line = data[start:end]
        start = end + 1
        crc, _, body = line.partition(b" ")
        try:
            if len(crc) != 8 or int(crc, 16) != zlib.crc32(body):
                return
            record = json.loads(body)
        except ValueError:
            return
        if not isinstance(record, list) or not record or not all(isinstance(field, str) for field in record):
            return
        yield record


def journal_changes(path: str) -> dict[str, Optional[IndexRow]]:
    """The commits of the journal at `path` by name: the row a name was last
    given, or None where its row was dropped. A journal that is missing
    holds none."""
    changes: dict[str, Optional[IndexRow]] = {}
    try:
        data = read_regular_file(path)
    except FileNotFoundError:
        return changes
    reader: Optional[RowReader] = None
    for record in journal_records(data):
        kind = record[0]
        try:
            if kind == "columns":
                reader = RowReader(record[1:])
            elif kind == "+" and reader is not None:
                row = reader.row(record[1:])
                changes[row.name] = row
            elif kind == "-" and len(record) == 2:
                changes[unescaped_name(record[1])] = None
            else:
                break
        except ValueError:
            break
    return changes


def read_rows(out: PathArgument) -> dict[str, IndexRow]:
    """OUT's rows by name: its index.csv, with the commits of a conversion
    that did not finish (the journal) applied, each row parsed. Raises
    FileNotFoundError when OUT has neither, ValueError when the index or a
    row of it does not parse."""
    from .index_table import merged_rows, read_out

    table, changes = read_out(out)
    table.check_broken()
    return {row.name: row for row in merged_rows(table, changes)}


def read_index(out: PathArgument) -> list[IndexRow]:
    """The rows of OUT's index, in natural order of their names."""
    return list(read_rows(out).values())


# --- the lock of an output directory ---------------------------------------------


class OutputLock:
    """The lock a conversion holds on its output directory while it runs, so
    that no other conversion writes there at the same time: an flock on the
    directory itself, which the system releases when the process ends however
    it ends. No lock file is opened or written, so nothing that a folder
    carries (a link, a FIFO, a file named like an older version's lock) can be
    turned into a target, and nothing is left behind."""

    def __init__(self, out: str) -> None:
        self.out = out
        self.descriptor = os.open(out, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            fcntl.flock(self.descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = lock_holder(os.fstat(self.descriptor))
            os.close(self.descriptor)
            raise BlockingIOError(f"{out} is being converted by {holder}") from None
        except BaseException:
            os.close(self.descriptor)
            raise

    def release(self) -> None:
        if self.descriptor >= 0:
            os.close(self.descriptor)  # closing the last descriptor releases the lock
            self.descriptor = -1


# The system's table of held locks: "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF",
# waiters' lines marked "->". The process id comes from the kernel, so no file
# anyone can write decides what the message says.
LOCK_TABLE = "/proc/locks"


def lock_holder(directory: os.stat_result) -> str:
    """Who holds the flock of the directory: "process N", or "another
    process" where the system does not say (another host sharing the file
    system, a process in another namespace)."""
    return listed_lock_holder(directory) or "another process"


def listed_lock_holder(directory: os.stat_result) -> Optional[str]:
    """ "process N" where the system's table lists a process holding the
    directory's flock; None where it lists none. Looking takes no lock, so a
    reader that asks never stands in a conversion's way."""
    device = f"{os.major(directory.st_dev):02x}:{os.minor(directory.st_dev):02x}:{directory.st_ino}"
    try:
        with open(LOCK_TABLE, encoding="ascii", errors="replace") as table:
            for line in table:
                fields = line.split()
                if len(fields) > 5 and fields[1] == "FLOCK" and fields[5] == device and fields[4] != "0":
                    return f"process {fields[4]}"
    except OSError:
        pass
    return None


def running_conversion(out: str) -> Optional[str]:
    """Who is converting into OUT, as lock_holder says it; None when no
    conversion has committed there since it last ended (it has no journal)
    or none holds it."""
    if not os.path.lexists(journal_path(out)):
        return None
    try:
        return listed_lock_holder(os.stat(out))
    except OSError:
        return None
