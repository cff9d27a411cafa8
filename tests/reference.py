"""An independent decoding of raw frames and the images expected from them,
written from the frame layout with numpy, to check the module against."""

import numpy as np

DIVISOR = np.float32(3.597043)


def unpack_words(data: bytes) -> np.ndarray:
    """All twelve-bit words of the frame, shape (720 lines, 320 words)."""
    groups = np.frombuffer(data, dtype=np.uint8).reshape(720, 80, 6).astype(np.uint64)
    number = sum(groups[..., i] << np.uint64(8 * i) for i in range(6))
    words = (number[..., None] >> (np.arange(4, dtype=np.uint64) * np.uint64(12))) & np.uint64(0xFFF)
    return words.reshape(720, 320).astype(np.int64)


def combined_depth(raw: np.ndarray) -> np.ndarray:
    quotient = np.asarray(raw, dtype=np.float32) / DIVISOR
    # The float32 quotient plus 0.5 is exact in float64: half away from zero.
    return np.floor(quotient.astype(np.float64) + 0.5).astype(np.int64)


def decode(data: bytes):
    """(depth, grey, info_byte_1, info_byte_0, info_word), planes as flat int arrays."""
    lines = unpack_words(data).reshape(240, 3, 320)
    coarse, fine, grey = lines[:, 0].ravel(), lines[:, 1].ravel() >> 8, lines[:, 2].ravel()
    depth = combined_depth(coarse * 16 + fine)
    info = grey[76484:76488]
    return (
        depth,
        grey,
        int((info[1] & 0xFF) - 43) % 256,
        int((info[0] & 0xFF) - 43) % 256,
        int(info[2] + 4096 * info[3]),
    )


def turned(plane: np.ndarray) -> np.ndarray:
    """The 240 x 320 plane turned 90 degrees clockwise: 320 rows of 240."""
    return np.rot90(np.asarray(plane).reshape(240, 320), k=-1)


def grey_image(grey: np.ndarray, alpha: float, beta: float) -> np.ndarray:
    """|v * beta + alpha| rounded and saturated to 0..255, before turning."""
    scaled = np.abs(np.asarray(grey, dtype=np.float64) * beta + alpha)
    return np.clip(np.rint(scaled), 0, 255).astype(np.uint8)
