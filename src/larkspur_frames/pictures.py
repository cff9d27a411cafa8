"""False-colour pictures of frames, as NumPy arrays of RGB pixels.

    import larkspur_frames as lf
    picture = lf.preview(lf.read_frame("sample/frame.raw"))   # (H, W, 3) uint8 RGB

The native module draws them with OpenCV and chooses the default value
ranges; this module checks the arguments. Every panel shows its plane turned 90
degrees clockwise, as the exported images do: 240 pixels wide, 320 high.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

from . import _native
from ._native import Frame

SHEET_COLUMNS = 4
SHEET_FRAMES = 16

__all__ = ["contact_sheet", "png_bytes", "preview", "sheet_indices"]


def checked_depth_range(depth_range: object) -> tuple[float, float]:
    """`depth_range` as two floats: ValueError unless it is two finite
    numbers with low < high, TypeError when one of the two is not a real
    number, as for every other number the package takes."""
    message = f"depth_range must be two finite numbers (low, high) with low < high, not {depth_range!r}"
    if (
        not isinstance(depth_range, (Sequence, np.ndarray))
        or isinstance(depth_range, (str, bytes))
        or len(depth_range) != 2
    ):
        raise ValueError(message)
    if not all(isinstance(v, numbers.Real) for v in depth_range):
        raise TypeError(message)
    low, high = (float(v) for v in depth_range)
    if not (math.isfinite(low) and math.isfinite(high) and low < high):
        raise ValueError(message)
    return low, high


def _frame(frame: object, function: str) -> Frame:
    if not isinstance(frame, Frame):
        raise TypeError(f"{function}() needs a larkspur_frames.Frame, not {type(frame).__name__}")
    return frame


def preview(frame: Frame, *, depth_range: tuple[float, float] | None = None) -> npt.NDArray[np.uint8]:
    """The frame as a false-colour picture: a new (H, W, 3) uint8 RGB array.

    Left, the depth panel in OpenCV's TURBO colours, `depth_range` = (low,
    high) mapped onto the colormap's first to last entry and clipped outside
    it (by default the 1st to 99th percentile of the non-zero depths); depth 0,
    no measurement, is black. Beside it a colour bar with labelled ticks in
    depth units, then the grey panel with its 1st to 99th percentile stretched
    to 0..255, and below them a caption with the three info values.
    `preview_layout()` of the native module gives the boxes.
    """
    frame = _frame(frame, "preview")
    return _native.draw_preview(frame, None if depth_range is None else checked_depth_range(depth_range))


def sheet_indices(length: int, count: int = SHEET_FRAMES) -> list[int]:
    """The indices of up to `count` evenly spaced frames of `length`: all of
    them when there are no more than `count`, else the first, the last and
    round(k * (length - 1) / (count - 1)) between."""
    if length <= count:
        return list(range(length))
    if count == 1:
        return [0]
    return [(k * (length - 1) * 2 + (count - 1)) // (2 * (count - 1)) for k in range(count)]


def contact_sheet(
    frames: Sequence[Frame], names: Sequence[str], *, depth_range: tuple[float, float] | None = None
) -> npt.NDArray[np.uint8]:
    """The depth panels of `frames`, each under its name, in rows of
    SHEET_COLUMNS, with one colour bar for them all beside the first row:
    a new (H, W, 3) uint8 RGB array. All panels share `depth_range`, by
    default the 1st to 99th percentile of the non-zero depths of all of them,
    so their colours compare. `sheet_layout(len(frames), SHEET_COLUMNS)` of
    the native module gives the boxes."""
    frames = [_frame(frame, "contact_sheet") for frame in frames]
    if not frames:
        raise ValueError("contact_sheet() needs at least one frame")
    shared = None if depth_range is None else checked_depth_range(depth_range)
    return _native.draw_contact_sheet(frames, [str(name) for name in names], shared, SHEET_COLUMNS)


def png_bytes(picture: npt.NDArray[np.uint8]) -> bytes:
    """The PNG file bytes of an (H, W, 3) uint8 RGB picture."""
    return _native.encode_png(np.ascontiguousarray(picture, dtype=np.uint8))
