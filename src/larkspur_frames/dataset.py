"""A converted recording as a dataset: the frames that OUT/index.csv lists
(see index.py), their images read back as stored, one by one or stacked.
"""

from __future__ import annotations

import copy
import operator
import os
import sys
import time
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple, Optional, SupportsIndex, Union, overload

# NumPy is imported by the functions that use it, so that conversion, which
# imports this module, and the command's start-up do without it.
if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

from .camera import Camera, plane_points, read_camera
from .index import ConversionSettings, IndexRow, StoredImage, index_path, journal_changes, journal_path
from .index_table import merged, raise_for_image_path, read_out, read_table
from .names import PathArgument, as_path, display_name
from .recordings import FrameKey, FrameSelection

SETTINGS_ORIENTATION = ConversionSettings._fields.index("orientation")

# How the images are stored by default: rows x columns, the frame turned a
# quarter clockwise; in the sensor's orientation, (240, 320).
IMAGE_SHAPE = (320, 240)


# --- reading a dataset back ------------------------------------------------------


class DatasetFrame(NamedTuple):
    """One frame of a dataset: its row of the index and its images as stored."""

    name: str
    depth: npt.NDArray[np.generic]  # as stored: (320, 240) uint16 turned a quarter clockwise, or (240, 320)
    grey: npt.NDArray[np.generic]  # as stored: (320, 240, 3) uint8, (320, 240) for grey_channels 1 or 16 bits
    info_byte_1: int
    info_byte_0: int
    info_word: int
    settings: ConversionSettings
    source: str
    stream_index: Optional[int]

    @property
    def camera(self) -> Optional[Camera]:
        """The camera of the images as stored, from the settings they were
        made with; None when they were converted without intrinsics."""
        return settings_camera(self.settings)

    def points(self, keep_zeros: bool = False) -> npt.NDArray[np.float32]:
        """The frame's depth as an (M, 3) float32 point cloud through its
        camera, the same points as Frame.points gives with the intrinsics and
        depth scale it was converted with (in the sensor's orientation,
        whichever the images are stored in). Raises ValueError when the
        dataset was converted without intrinsics."""
        camera = self.camera
        if camera is None:
            raise ValueError(f"frame {self.name!r} was converted without intrinsics, so it has no camera")
        import numpy as np

        # Turned a quarter counterclockwise, a turned image is the frame again.
        plane = np.rot90(self.depth) if camera.orientation == "turned" else self.depth
        return plane_points(plane, camera.sensor(), keep_zeros)

    def __repr__(self) -> str:
        return (
            f"<DatasetFrame {self.name!r}: depth {self.depth.shape} {self.depth.dtype}, grey {self.grey.shape} "
            f"{self.grey.dtype}, {self.settings.orientation}>"
        )


def settings_camera(settings: ConversionSettings) -> Optional[Camera]:
    """The camera of the images these settings make; None without intrinsics."""
    if settings.fx is None or settings.fy is None or settings.cx is None or settings.cy is None:
        return None
    sensor = Camera(settings.fx, settings.fy, settings.cx, settings.cy, settings.depth_scale)
    return sensor.stored(settings.orientation)


def read_image(path: str, stored: Optional[StoredImage] = None) -> npt.NDArray[np.generic]:
    """The pixels of the image file at `path` as stored. Raises OSError when
    the file cannot be read and ValueError, naming it, when it is not a
    regular file, does not hold what was `stored`, or does not decode. An
    image of an older index, with no record, has its structure checked
    first, so that a damaged one never reaches a decoder that writes to
    standard error."""
    from .stored_images import checked_image

    return checked_image(path, display_name(path), stored, strict=True)


# What verify and a reader expect of each image: shape and type.
def expected_images(settings: ConversionSettings) -> dict[str, tuple[tuple[int, ...], np.dtype[np.generic]]]:
    import numpy as np

    shape = image_shape(settings.orientation)
    if settings.grey_bits == 16:
        return {"depth": (shape, np.dtype(np.uint16)), "grey": (shape, np.dtype(np.uint16))}
    grey_shape = shape if settings.grey_channels == 1 else (*shape, 3)
    return {"depth": (shape, np.dtype(np.uint16)), "grey": (grey_shape, np.dtype(np.uint8))}


def image_shape(orientation: str) -> tuple[int, int]:
    """Rows and columns of an image stored in `orientation`."""
    return IMAGE_SHAPE if orientation == "turned" else IMAGE_SHAPE[::-1]


class Dataset(Sequence[DatasetFrame]):
    """The frames of a converted output directory in index order, their
    images read on access. dataset[i] and dataset["name"] are frames;
    dataset[i:j] and dataset[[i, "name", ...]] are datasets of those frames,
    nothing read. `camera` is OUT/camera.json's camera of the images as
    stored (None without one); `orientation` the images' orientation,
    "turned" or "sensor" (None when frames differ)."""

    def __init__(self, out: PathArgument) -> None:
        self.out = as_path(out)
        self.index_file = index_path(self.out)
        # The index as a table, its rows parsed as they are read; the rows a
        # conversion that did not finish committed, in its journal, among them.
        self.table, changes = read_out(self.out)
        self.table.check_broken()
        self.table.check_image_paths()
        entries = merged(self.table, changes)
        # Each frame as its position in the table or, for a row of the journal, the row.
        self.entries: Sequence[Union[int, IndexRow]]
        if len(entries) == 1 and isinstance(entries[0], range) and entries[0] == range(len(self.table)):
            self.entries = entries[0]
            self.names = self.table.names
            self.positions = self.table.positions
        else:
            self.entries = [item for entry in entries for item in entry]
            for item in self.entries:
                if not isinstance(item, int):
                    raise_for_image_path(self.index_file, item.name, item.depth)
                    raise_for_image_path(self.index_file, item.name, item.grey)
            self.names = [self.name_of(item) for item in self.entries]
            self.positions = {name: position for position, name in enumerate(self.names)}
        self.camera = read_camera(self.out)
        self.known_orientation: Optional[tuple[Optional[str]]] = None

    def __len__(self) -> int:
        return len(self.entries)

    def name_of(self, entry: Union[int, IndexRow]) -> str:
        return self.table.names[entry] if isinstance(entry, int) else entry.name

    def row(self, position: int) -> IndexRow:
        """The row of the frame at `position`, parsed; ValueError, naming the
        index file and its line, when it does not parse."""
        entry = self.entries[position]
        return self.table.row(entry) if isinstance(entry, int) else entry

    @property
    def rows(self) -> list[IndexRow]:
        return [self.row(position) for position in range(len(self))]

    @property
    def orientation(self) -> Optional[str]:
        # Read once from the orientation column's text, without parsing the rows.
        if self.known_orientation is None:
            column = self.table.reader.settings[SETTINGS_ORIENTATION]
            orientations = {
                entry.settings.orientation if not isinstance(entry, int) else self.orientation_text(entry, column)
                for entry in self.entries
            }
            self.known_orientation = (orientations.pop() if len(orientations) == 1 else None,)
        return self.known_orientation[0]

    def orientation_text(self, position: int, column: Optional[int]) -> str:
        """The orientation column of the table's row at `position`; the
        default where the index or the row (a short one) has none."""
        fields = self.table.fields(position) if column is not None else []
        return fields[column] if column is not None and column < len(fields) else ConversionSettings().orientation

    @overload
    def __getitem__(self, key: FrameKey) -> DatasetFrame: ...

    @overload
    def __getitem__(self, key: FrameSelection) -> Dataset: ...

    def __getitem__(self, key: object) -> Union[DatasetFrame, Dataset]:
        if isinstance(key, slice):
            return self.part(range(len(self))[key])
        if isinstance(key, (str, SupportsIndex)) and not is_array(key):
            return self.read(self.row(self.position_of(key)))
        if isinstance(key, Iterable) and not isinstance(key, (bytes, bytearray)):
            return self.part([self.position_of(item) for item in key])
        raise TypeError(f"datasets are indexed by int, name, slice or a list of them, not {type(key).__name__}")

    def position_of(self, key: object) -> int:
        if isinstance(key, str):
            if key not in self.positions:
                raise KeyError(key)
            return self.positions[key]
        position = operator.index(key)  # type: ignore[arg-type]
        if not -len(self) <= position < len(self):
            raise IndexError(f"frame index {position} is out of range for {len(self)} frames")
        return position % len(self)

    def part(self, positions: Iterable[int]) -> Dataset:
        """A dataset of the frames at `positions`, in that order."""
        part = copy.copy(self)
        part.entries = [self.entries[position] for position in positions]
        part.names = [self.name_of(entry) for entry in part.entries]
        part.positions = {name: position for position, name in enumerate(part.names)}
        part.known_orientation = None
        return part

    def read(self, row: IndexRow) -> DatasetFrame:
        try:
            return self.read_images(row)
        except (OSError, ValueError):
            newer = self.committed_since(row)
            if newer is None:
                raise
            return self.read_images(newer)

    def committed_since(self, row: IndexRow) -> Optional[IndexRow]:
        """The frame's row as a conversion running in OUT has committed it
        since this dataset was opened, waiting out a commit in progress (its
        old row dropped, the new images put in place, the new row still to
        come); None when there is no other row, so the images are damaged."""
        journal = journal_path(self.out)
        deadline = time.monotonic() + COMMIT_WAIT
        while os.path.lexists(journal):
            try:
                latest = journal_changes(journal).get(row.name, row)
            except (OSError, ValueError):
                return None
            if latest is not None and latest != row:
                return latest
            if time.monotonic() > deadline:
                return None
            time.sleep(COMMIT_POLL)
        # The run has ended, and its rows are in index.csv.
        try:
            table = read_table(self.index_file)
            position = table.positions.get(row.name)
            latest = None if position is None else table.row(position)
        except (OSError, ValueError):
            return None
        return latest if latest is not None and latest != row else None

    def read_images(self, row: IndexRow) -> DatasetFrame:
        return DatasetFrame(
            row.name,
            read_image(self.image_path(row.depth), row.depth_stored),
            read_image(self.image_path(row.grey), row.grey_stored),
            row.info_byte_1,
            row.info_byte_0,
            row.info_word,
            row.settings,
            row.source,
            row.stream_index,
        )

    def __iter__(self) -> Iterator[DatasetFrame]:
        for position in range(len(self)):
            yield self.read(self.row(position))

    def image_path(self, relative: str) -> str:
        return os.path.join(self.out, *relative.split("/"))

    def stack(
        self,
        plane: str = "depth",
        frames: Optional[FrameSelection] = None,
        out: Optional[npt.NDArray[Any]] = None,
        dtype: Optional[npt.DTypeLike] = None,
    ) -> npt.NDArray[Any]:
        """The stored `plane` ("depth" or "grey") image of every frame, or of
        `frames` (a slice or a list of indices and names), as one array of N
        images as stored: (N, 320, 240) for turned images, (N, 240, 320) in the
        sensor's orientation, a last axis of 3 for three-channel grey. The
        images' own type by default, or `dtype`; into `out` when given (for
        example a np.memmap). The images are decoded in threads, one per CPU.
        Raises ValueError when the frames' images differ in shape."""
        if plane not in ("depth", "grey"):
            raise ValueError(f"plane must be 'depth' or 'grey', not {plane!r}")
        part = self if frames is None else self[frames]
        if not isinstance(part, Dataset):
            raise TypeError("frames must be a slice or a list of indices and names, not one frame")
        rows = part.rows
        return stack_images(
            [(part.image_path(getattr(row, plane)), getattr(row, f"{plane}_stored")) for row in rows],
            {expected_images(row.settings)[plane] for row in rows},
            out,
            dtype,
        )

    def __repr__(self) -> str:
        orientation = self.orientation or "mixed orientations"
        camera = ", camera" if self.camera is not None else ""
        return f"<Dataset {self.out!r}, {len(self)} frames, {orientation}{camera}>"


# How long a read waits for a running conversion's commit of the frame it
# found changed, and how often it looks: a commit takes milliseconds.
COMMIT_WAIT = 2.0
COMMIT_POLL = 0.01


def is_array(key: object) -> bool:
    """Whether `key` is a NumPy array of one or more dimensions."""
    numpy = sys.modules.get("numpy")
    return numpy is not None and isinstance(key, numpy.ndarray) and key.ndim > 0


def stack_images(
    images: list[tuple[str, Optional[StoredImage]]],
    kinds: set[tuple[tuple[int, ...], np.dtype[np.generic]]],
    out: Optional[npt.NDArray[Any]],
    dtype: Optional[npt.DTypeLike],
) -> npt.NDArray[Any]:
    """The images at their paths, each checked against its record (as every
    read of a dataset's image is), all of one shape and type (`kinds`), as
    one array."""
    import concurrent.futures

    import numpy as np

    if len(kinds) > 1:
        raise ValueError(
            "the frames' images differ in shape or type: "
            + ", ".join(sorted(f"{shape} {kind}" for shape, kind in kinds))
        )
    shape, stored = kinds.pop() if kinds else ((0, 0), np.dtype(np.uint16))
    full_shape = (len(images), *shape)
    if out is None:
        out = np.empty(full_shape, dtype=stored if dtype is None else dtype)
    elif not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a NumPy array, not {type(out).__name__}")
    elif out.shape != full_shape:
        raise ValueError(f"out has the shape {out.shape}, but {len(images)} images need {full_shape}")
    elif not out.flags.writeable:
        raise ValueError("out must be an array that can be written")
    elif dtype is not None and np.dtype(dtype) != out.dtype:
        raise ValueError(f"out holds {out.dtype}, but dtype {np.dtype(dtype)} was asked for")
    target = out

    def fill(index: int) -> None:
        path, record = images[index]
        image = read_image(path, record)
        if image.shape != shape or image.dtype != stored:
            raise ValueError(f"{path!r} holds a {image.shape} {image.dtype} image, not {shape} {stored}")
        target[index] = image

    if len(images) > 1:
        # Pillow decodes without the interpreter lock, so threads decode side by side.
        threads = min(len(images), os.cpu_count() or 1)
        with concurrent.futures.ThreadPoolExecutor(threads, "larkspur") as executor:
            for future in [executor.submit(fill, index) for index in range(len(images))]:
                future.result()
    elif images:
        fill(0)
    return out


def open_dataset(out: PathArgument) -> Dataset:
    """The frames that `larkspur convert` wrote into `out`, as its index lists
    them. Raises FileNotFoundError when `out` has no index."""
    return Dataset(out)
