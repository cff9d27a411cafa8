"""The image files of a dataset as a reader and verify take them: opened
without blocking and only when they are regular files, compared with the size
and CRC-32 the index recorded, checked strictly where it recorded none (every
PNG chunk's CRC and the whole zlib stream; every TIFF strip), and decoded.
Failures are ValueErrors in this package's words, naming the file as the
commands show names; the decoder's own warnings are not shown. verify checks
the images whose checksum the index recorded in the extension instead, on
threads of their own, and words what it finds with the texts here."""

from __future__ import annotations

import io
import os
import stat
import struct
import warnings
import zlib
from typing import TYPE_CHECKING, Optional

from ._native import read_image_file
from .names import file_kind

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    from .index import StoredImage

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def not_an_image_file(shown: str, mode: int) -> str:
    kind = file_kind(mode)
    return f"{shown} is {kind}, not an image file" if kind.startswith("a ") else f"{shown} is {kind}"


def read_image_bytes(path: str, shown: str) -> bytes:
    """The bytes of the image file at `path` (`shown` is how messages name
    it), read by the extension without the interpreter lock. A FIFO never
    blocks the read, a symbolic link is not followed: either is a
    ValueError, as anything but a regular file is. Raises OSError when the
    file cannot be opened or read."""
    outcome, error_number, mode, data = read_image_file(path)
    if outcome == "regular_file":
        return data
    if outcome == "symbolic_link":
        raise ValueError(not_an_image_file(shown, stat.S_IFLNK))
    if outcome == "not_regular":
        raise ValueError(not_an_image_file(shown, mode))
    if outcome == "cannot_open":
        raise OSError(error_number, os.strerror(error_number), path)
    # As os.fstat and a file's read word it: with no file name.
    raise OSError(error_number, os.strerror(error_number))


def size_differs(shown: str, size: int, stored: StoredImage) -> str:
    return f"{shown} holds {size} bytes, but {stored.size} were stored"


def checksum_differs(shown: str) -> str:
    return f"{shown} does not hold the bytes that were stored (its CRC-32 differs)"


def stored_problem(data: bytes, stored: StoredImage, shown: str) -> Optional[str]:
    """How the bytes differ from what the index recorded; None when they match."""
    if len(data) != stored.size:
        return size_differs(shown, len(data), stored)
    if zlib.crc32(data) != stored.crc32:
        return checksum_differs(shown)
    return None


def png_problem(data: bytes) -> Optional[str]:
    """Whether a PNG file is whole: every chunk within the file with a
    matching CRC, and the image data one zlib stream that ends, checked."""
    if not data.startswith(PNG_SIGNATURE):
        return "it does not start as a PNG file does"
    offset = len(PNG_SIGNATURE)
    compressed = []
    while True:
        if offset + 12 > len(data):
            return "it ends before its last chunk"
        length, kind = struct.unpack_from(">I4s", data, offset)
        end = offset + 12 + length
        if end > len(data):
            return f"its {kind.decode('latin-1')!r} chunk runs past the end of the file"
        (crc,) = struct.unpack_from(">I", data, end - 4)
        if zlib.crc32(data[offset + 4 : end - 4]) != crc:
            return f"the CRC of its {kind.decode('latin-1')!r} chunk does not match"
        if kind == b"IDAT":
            compressed.append(data[offset + 8 : end - 4])
        offset = end
        if kind == b"IEND":
            break
    return zlib_problem(b"".join(compressed), "image data")


def zlib_problem(compressed: bytes, what: str) -> Optional[str]:
    stream = zlib.decompressobj()
    try:
        stream.decompress(compressed)
        stream.flush()
    except zlib.error:
        return f"its {what} does not inflate"
    if not stream.eof:
        return f"its {what} ends before its compressed stream does"
    return None


def tiff_problem(data: bytes) -> Optional[str]:
    """Whether a TIFF file is whole: its first directory within the file and
    every strip within the file, each deflated strip one zlib stream that
    ends, checked."""
    byte_order = {b"II": "<", b"MM": ">"}.get(data[:2])
    if byte_order is None or len(data) < 8 or struct.unpack_from(byte_order + "H", data, 2)[0] != 42:
        return "it does not start as a TIFF file does"
    (directory,) = struct.unpack_from(byte_order + "I", data, 4)
    if directory + 2 > len(data):
        return "its directory lies past the end of the file"
    (count,) = struct.unpack_from(byte_order + "H", data, directory)
    if directory + 2 + 12 * count > len(data):
        return "its directory runs past the end of the file"
    fields: dict[int, list[int]] = {}
    sizes = {3: ("H", 2), 4: ("I", 4)}
    for entry in range(count):
        tag, kind, values = struct.unpack_from(byte_order + "HHI", data, directory + 2 + 12 * entry)
        if kind not in sizes:
            continue
        code, size = sizes[kind]
        where = directory + 2 + 12 * entry + 8
        if values * size > 4:
            (where,) = struct.unpack_from(byte_order + "I", data, where)
        if where + values * size > len(data):
            return "a field of its directory lies past the end of the file"
        fields[tag] = list(struct.unpack_from(f"{byte_order}{values}{code}", data, where))
    offsets, counts = fields.get(273), fields.get(279)  # StripOffsets, StripByteCounts
    if not offsets or not counts or len(offsets) != len(counts):
        return "its strips are not listed"
    compression = fields.get(259, [1])[0]
    for number, (start, size) in enumerate(zip(offsets, counts)):
        if start + size > len(data):
            return f"its strip {number} runs past the end of the file"
        if compression in (8, 32946):  # deflate
            problem = zlib_problem(data[start : start + size], f"strip {number}")
            if problem is not None:
                return problem
    return None


def decode_image(data: bytes, shown: str) -> npt.NDArray[np.generic]:
    """The pixels of an image file's bytes as stored; ValueError when they do
    not decode."""
    import numpy as np
    from PIL import Image

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            with Image.open(io.BytesIO(data)) as image:
                return np.asarray(image)
        except Exception:  # Pillow's decoders raise many kinds
            raise ValueError(f"{shown} does not decode as an image") from None


def structure_problem(data: bytes) -> Optional[str]:
    if data.startswith(PNG_SIGNATURE):
        return png_problem(data)
    if data[:2] in (b"II", b"MM"):
        return tiff_problem(data)
    return "it is neither a PNG nor a TIFF file"


def checked_bytes(path: str, shown: str, stored: Optional[StoredImage], strict: bool) -> bytes:
    """The bytes of a dataset's image after the recorded size and CRC-32 are
    checked, or without them (and `strict`) the strict structure check.
    `shown` names the file in messages. Raises OSError (such as
    FileNotFoundError) or ValueError."""
    data = read_image_bytes(path, shown)
    problem = stored_problem(data, stored, shown) if stored is not None else None
    if problem is not None:
        raise ValueError(problem)
    if stored is None and strict:
        reason = structure_problem(data)
        if reason is not None:
            raise ValueError(f"{shown} is damaged: {reason}")
    return data


def checked_image(path: str, shown: str, stored: Optional[StoredImage], strict: bool = True) -> npt.NDArray[np.generic]:
    """The pixels of a dataset's image, decoded after checked_bytes' checks."""
    return decode_image(checked_bytes(path, shown, stored, strict), shown)


def checked_layout(
    path: str, shown: str, stored: Optional[StoredImage]
) -> tuple[tuple[int, ...], np.dtype[np.generic]]:
    """The shape and type of a dataset's image's pixels, decoded whole after
    verify's checks."""
    pixels = decode_image(checked_bytes(path, shown, stored, strict=True), shown)
    return pixels.shape, pixels.dtype
