"""A converted recording as a dataset: OUT/index.csv and the images it names.

The index has a header row and one row per frame whose two images are in
OUT, in natural order of the frames' names. A row says where the frame came
from (the source file as it was read, and the settings its images were made
with), so a conversion knows which frames it may skip, and a reader knows what
each image is. Only the conversion that holds OUT's lock writes the index, and
always whole, through a temporary file renamed over it.
"""

from __future__ import annotations

import csv
import fcntl
import io
import os
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, NamedTuple, Optional, Union, overload

# NumPy is imported by the functions that use it, so that conversion, which
# imports this module, and the command's start-up do without it.
if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

from .names import PathArgument, as_path
from .recordings import SourceIdentity, natural_key
from .temporaries import replace_file

INDEX_FILE = "index.csv"

# How the images are stored: rows x columns, the frame turned a quarter clockwise.
IMAGE_SHAPE = (320, 240)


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


FRAME_COLUMNS = IndexRow._fields[:8]
IDENTITY_COLUMNS = tuple(f"source_{field}" for field in SourceIdentity._fields)
SETTINGS_COLUMNS = ConversionSettings._fields
COLUMNS = FRAME_COLUMNS + IDENTITY_COLUMNS + SETTINGS_COLUMNS

# Names that are not UTF-8 keep their bytes through the index.
ENCODING = "utf-8"
ENCODING_ERRORS = "surrogateescape"


def index_path(out: PathArgument) -> str:
    return os.path.join(as_path(out), INDEX_FILE)


def image_paths(name: str, depth_format: str = "tiff") -> tuple[str, str]:
    """The paths of a frame's two images relative to OUT."""
    return f"depth/{name}.{depth_format}", f"grey/{name}.png"


def row_fields(row: IndexRow) -> list[object]:
    stream_index = "" if row.stream_index is None else row.stream_index
    return [*row[:7], stream_index, *row.identity, *row.settings]


def index_text(rows: Sequence[IndexRow]) -> str:
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(COLUMNS)
    for row in sorted(rows, key=lambda row: natural_key(row.name)):
        writer.writerow(row_fields(row))
    return text.getvalue()


def write_index(out: str, rows: Sequence[IndexRow], temp_tag: str) -> None:
    replace_file(index_path(out), index_text(rows).encode(ENCODING, ENCODING_ERRORS), temp_tag)


def settings_of(fields: dict[str, str]) -> ConversionSettings:
    defaults = ConversionSettings()
    values: list[Union[float, int, str]] = []
    for column in SETTINGS_COLUMNS:
        default: Union[float, int, str] = getattr(defaults, column)
        text = fields.get(column)
        values.append(default if text is None else type(default)(text))
    return ConversionSettings._make(values)


def parse_row(fields: dict[str, str]) -> IndexRow:
    """A row read by csv.DictReader; raises ValueError for a field that is
    missing or does not parse."""
    missing = [column for column in FRAME_COLUMNS + IDENTITY_COLUMNS if fields.get(column) is None]
    if missing:
        raise ValueError(f"no {missing[0]} column")
    stream_index = fields["stream_index"]
    return IndexRow(
        fields["name"], fields["depth"], fields["grey"], int(fields["info_byte_1"]), int(fields["info_byte_0"]),
        int(fields["info_word"]), fields["source"], None if stream_index == "" else int(stream_index),
        SourceIdentity(*(int(fields[column]) for column in IDENTITY_COLUMNS)), settings_of(fields))


def read_index(out: PathArgument) -> list[IndexRow]:
    """The rows of OUT's index. Raises OSError when it cannot be read (such as
    FileNotFoundError when OUT has none) and ValueError naming the line of a
    row that does not parse."""
    path = index_path(out)
    with open(path, encoding=ENCODING, errors=ENCODING_ERRORS, newline="") as file:
        reader = csv.DictReader(file)
        rows = []
        for fields in reader:
            try:
                rows.append(parse_row(fields))
            except ValueError as error:
                raise ValueError(f"{path!r}, line {reader.line_num}: {error}") from None
    return rows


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
    device = f"{os.major(directory.st_dev):02x}:{os.minor(directory.st_dev):02x}:{directory.st_ino}"
    try:
        with open(LOCK_TABLE, encoding="ascii", errors="replace") as table:
            for line in table:
                fields = line.split()
                if len(fields) > 5 and fields[1] == "FLOCK" and fields[5] == device and fields[4] != "0":
                    return f"process {fields[4]}"
    except OSError:
        pass
    return "another process"


# --- reading a dataset back ------------------------------------------------------


class DatasetFrame(NamedTuple):
    """One frame of a dataset: its row of the index and its images as stored."""

    name: str
    depth: npt.NDArray[np.generic]  # as stored: (320, 240) uint16, the frame's depth turned a quarter clockwise
    grey: npt.NDArray[np.generic]  # as stored: (320, 240, 3) uint8, or (320, 240) for grey_channels 1
    info_byte_1: int
    info_byte_0: int
    info_word: int
    settings: ConversionSettings
    source: str
    stream_index: Optional[int]


def read_image(path: str) -> npt.NDArray[np.generic]:
    """The pixels of the image file at `path` as stored. Raises OSError when
    the file cannot be read and ValueError, naming it, when it does not decode."""
    import numpy as np
    from PIL import Image

    with open(path, "rb") as file:
        try:
            with Image.open(file) as image:
                return np.asarray(image)
        except Exception as error:  # Pillow's decoders raise many kinds
            raise ValueError(f"{path!r} does not decode as an image: {error}") from None


# What verify and a reader expect of each image: shape and type.
def expected_images(settings: ConversionSettings) -> dict[str, tuple[tuple[int, ...], np.dtype[np.generic]]]:
    import numpy as np

    grey_shape = IMAGE_SHAPE if settings.grey_channels == 1 else (*IMAGE_SHAPE, 3)
    return {"depth": (IMAGE_SHAPE, np.dtype(np.uint16)), "grey": (grey_shape, np.dtype(np.uint8))}


class Dataset(Sequence[DatasetFrame]):
    """The frames of a converted output directory in index order, their
    images read on access."""

    def __init__(self, out: PathArgument) -> None:
        self.out = as_path(out)
        self.index_file = index_path(self.out)
        self.rows = read_index(self.out)
        self.names = [row.name for row in self.rows]
        self.positions = {name: position for position, name in enumerate(self.names)}

    def __len__(self) -> int:
        return len(self.rows)

    @overload
    def __getitem__(self, key: Union[int, str]) -> DatasetFrame: ...

    @overload
    def __getitem__(self, key: slice) -> list[DatasetFrame]: ...

    def __getitem__(self, key: Union[int, str, slice]) -> Union[DatasetFrame, list[DatasetFrame]]:
        if isinstance(key, slice):
            return [self[position] for position in range(*key.indices(len(self)))]
        if isinstance(key, str):
            if key not in self.positions:
                raise KeyError(key)
            key = self.positions[key]
        row = self.rows[key]
        return DatasetFrame(row.name, read_image(self.image_path(row.depth)), read_image(self.image_path(row.grey)),
                            row.info_byte_1, row.info_byte_0, row.info_word, row.settings, row.source,
                            row.stream_index)

    def __iter__(self) -> Iterator[DatasetFrame]:
        for position in range(len(self)):
            yield self[position]

    def image_path(self, relative: str) -> str:
        return os.path.join(self.out, *relative.split("/"))

    def __repr__(self) -> str:
        return f"<Dataset {self.out!r}, {len(self)} frames>"


def open_dataset(out: PathArgument) -> Dataset:
    """The frames that `larkspur convert` wrote into `out`, as its index lists
    them. Raises FileNotFoundError when `out` has no index."""
    return Dataset(out)
