"""Decode raw time-of-flight depth frames into images and Python data."""

from typing import List, Tuple

__all__ = ["convert_file", "read_raw_file"]

def convert_file(source_file: str, alpha: float, beta: float) -> None:
    """Convert one raw frame file into "depth.tiff" and "grey.png".

    Both images are written into the directory that holds `source_file`,
    turned 90 degrees clockwise (240 pixels wide, 320 high), replacing any
    earlier images of those names:

    - "depth.tiff": the combined depth values, 16-bit, one channel, unscaled;
    - "grey.png": 8-bit, three equal channels, each grey value v written as
      |v * beta + alpha| saturated to 0..255 (`beta` scales, `alpha` offsets).

    Raises TypeError for arguments that cannot be bound or converted (before
    any file is touched) and InternalFailure, a BaseException, for every
    failure of the conversion. An image written before a failure stays.
    """

def read_raw_file(source_file: str) -> Tuple[List[int], List[int], int, int, int]:
    """Read and decode one raw frame file.

    Returns (depth, grey, info_byte_1, info_byte_0, info_word): the depth
    plane (combined depth values 0..18219) and the grey plane (0..4095) as
    lists of 76800 ints in row-major order (240 rows of 320), then the frame's
    three information values.

    Raises TypeError for an argument that is not a str and InternalFailure, a
    BaseException, when the path names no regular file or the file is not one
    whole frame.
    """
