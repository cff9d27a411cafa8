"""Point clouds of depth frames, and PLY files of them.

    import larkspur_frames as lf
    from larkspur_frames.points import Intrinsics, frame_cloud, ply_bytes
    points, intensity = frame_cloud(frame, Intrinsics(fx=525.0, fy=525.0, cx=159.5, cy=119.5))
    open("frame.ply", "wb").write(ply_bytes(points, intensity))

Frame.points does the arithmetic in native code; this module pairs each point
with its pixel's grey value and writes both as binary little-endian PLY.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
import numpy.typing as npt

from ._native import Frame

# One vertex of a PLY file: the point and its pixel's grey value.
PLY_VERTEX = np.dtype([("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("intensity", "<u2")])


class Intrinsics(NamedTuple):
    """The pinhole camera in pixels of frame columns (fx, cx) and rows (fy, cy)."""

    fx: float
    fy: float
    cx: float
    cy: float


def frame_cloud(frame: Frame, intrinsics: Intrinsics, depth_scale: float = 1.0,
                keep_zeros: bool = False) -> tuple[npt.NDArray[np.float32], npt.NDArray[np.uint16]]:
    """The frame's points, as Frame.points gives them, and the grey value of
    each point's pixel."""
    points = frame.points(*intrinsics, depth_scale=depth_scale, keep_zeros=keep_zeros)
    grey = frame.grey.reshape(-1) if keep_zeros else frame.grey[frame.depth != 0]
    return points, grey


def ply_bytes(points: npt.NDArray[np.float32], intensity: npt.NDArray[np.uint16]) -> bytes:
    """A binary little-endian PLY file of the points, each with its intensity."""
    if points.ndim != 2 or points.shape[1] != 3 or intensity.shape != (len(points),):
        raise ValueError(f"{points.shape} points need ({len(points)},) intensities, not {intensity.shape}")
    vertices = np.empty(len(points), dtype=PLY_VERTEX)
    for axis, field in enumerate("xyz"):
        vertices[field] = points[:, axis]
    vertices["intensity"] = intensity
    header = ("ply\n"
              "format binary_little_endian 1.0\n"
              f"element vertex {len(points)}\n"
              "property float x\n"
              "property float y\n"
              "property float z\n"
              "property ushort intensity\n"
              "end_header\n")
    return header.encode("ascii") + vertices.tobytes()
