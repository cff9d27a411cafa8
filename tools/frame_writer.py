"""Builds raw time-of-flight frame files from readable plane values.

A raw frame is 720 lines of 480 bytes. Image row r is carried by line 3r
(coarse depth: the high 12 bits of the 16-bit raw depth), line 3r + 1 (fine
depth: the low 4 bits of the raw depth in bits 8-11 of each word) and line
3r + 2 (grey). Each line packs 320 twelve-bit words, four to a 6-byte group
that reads as a 48-bit little-endian number holding word i at bits 12i..12i+11.
"""

from __future__ import annotations

import numpy as np

COLUMNS = 320
ROWS = 240
PLANE_SIZE = COLUMNS * ROWS
FRAME_SIZE = 345600
INFO_POSITION = PLANE_SIZE - COLUMNS + 4  # grey positions 76484..76487


def pack_lines(words: np.ndarray) -> np.ndarray:
    """Packs rows of twelve-bit words (shape (lines, 320)) into bytes (lines, 480)."""
    w = np.asarray(words, dtype=np.uint64).reshape(-1, COLUMNS // 4, 4) & 0xFFF
    groups = w[..., 0] | w[..., 1] << 12 | w[..., 2] << 24 | w[..., 3] << 36
    shifts = np.arange(6, dtype=np.uint64) * 8
    packed = (groups[..., None] >> shifts) & 0xFF
    return packed.astype(np.uint8).reshape(-1, COLUMNS // 4 * 6)


def pack_frame(coarse: np.ndarray, fine: np.ndarray, grey: np.ndarray) -> bytes:
    """The frame bytes for the twelve-bit words of the three kinds of line.

    Each argument holds 76800 words in row-major order (240 rows of 320).
    `fine` words carry the fine nibble in bits 8-11; bits 0-7 are ignored by
    decoders and may hold anything.
    """
    lines = np.empty((ROWS, 3, COLUMNS), dtype=np.uint16)
    lines[:, 0] = np.asarray(coarse).reshape(ROWS, COLUMNS)
    lines[:, 1] = np.asarray(fine).reshape(ROWS, COLUMNS)
    lines[:, 2] = np.asarray(grey).reshape(ROWS, COLUMNS)
    return pack_lines(lines.reshape(-1, COLUMNS)).tobytes()


def frame_from_raw_depth(raw_depth: np.ndarray, grey: np.ndarray) -> bytes:
    """The frame bytes for 16-bit raw depth values and twelve-bit grey values."""
    raw = np.asarray(raw_depth, dtype=np.uint16).reshape(-1)
    return pack_frame(raw >> 4, (raw & 0xF) << 8, grey)


def set_info(grey: np.ndarray, info_byte_0: int, info_byte_1: int, info_word: int) -> np.ndarray:
    """A copy of the grey plane whose information words encode the given values."""
    grey = np.array(grey, dtype=np.uint16).reshape(-1)
    grey[INFO_POSITION] = (info_byte_0 + 43) % 256
    grey[INFO_POSITION + 1] = (info_byte_1 + 43) % 256
    grey[INFO_POSITION + 2] = info_word & 0xFFF
    grey[INFO_POSITION + 3] = (info_word >> 12) & 0xFFF
    return grey


def scene(seed: int = 1) -> tuple[np.ndarray, np.ndarray]:
    """Raw depth and grey planes of a plausible indoor view with sensor noise:
    a back wall, a floor that comes closer towards the bottom rows, and a box
    standing on it. Returns (raw_depth uint16, grey uint16), each 240 x 320."""
    rng = np.random.default_rng(seed)
    rows, columns = np.mgrid[0:ROWS, 0:COLUMNS].astype(np.float64)
    # Distances in millimetres; a raw unit is about 1/3.6 mm after combination.
    wall = 3200.0 + 1.5 * (columns - COLUMNS / 2)
    floor = np.where(rows > 140, 900.0 + 2300.0 * (ROWS - rows) / (ROWS - 140), np.inf)
    distance = np.minimum(wall, floor)
    box = (rows > 90) & (rows < 175) & (columns > 120) & (columns < 210)
    distance = np.where(box, 1800.0 + 0.8 * (rows - 90), distance)
    distance += rng.normal(0.0, 6.0, distance.shape) * (distance / 1000.0)
    raw = np.clip(np.rint(distance * 3.597043), 0, 65535).astype(np.uint16)
    # Reflected light falls with the square of the distance; surfaces differ.
    reflectivity = np.where(box, 0.9, np.where(np.isfinite(floor) & (floor < wall), 0.5, 0.7))
    grey = 3.0e9 * reflectivity / np.square(distance)
    grey += rng.normal(0.0, 8.0, grey.shape)
    grey = np.clip(np.rint(grey), 0, 4095).astype(np.uint16)
    return raw, grey


def sample_frame(seed: int = 1) -> bytes:
    """The bytes of the realistic sample frame, information values included."""
    raw, grey = scene(seed)
    grey = set_info(grey, info_byte_0=7, info_byte_1=42, info_word=123456)
    return frame_from_raw_depth(raw, grey)
