"""The depth camera beside a dataset's images: OUT/camera.json.

A conversion given the camera's intrinsics (in the sensor's orientation, in
pixels) writes OUT/camera.json in the form Open3D reads in one call,
open3d.io.read_pinhole_camera_intrinsic: the width, the height and the
intrinsic matrix, column by column, of the images as stored. The depth scale
(depth values per metre) goes under a key of this project's own, which Open3D
ignores. Light to import: NumPy is loaded only to compute points.
"""

from __future__ import annotations

import json
import math
import os
from typing import TYPE_CHECKING, Any, NamedTuple, Optional

from ._native import ORIENTATIONS
from .names import NotRegularFile, read_regular_file

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

CAMERA_FILE = "camera.json"
DEPTH_SCALE_KEY = "larkspur_depth_scale"
ORIENTATION_KEY = "larkspur_orientation"

FRAME_ROWS, FRAME_COLUMNS = 240, 320
# The largest depth value a frame holds, so the farthest z of any point.
LARGEST_DEPTH = 18219
FLOAT32_MAX = 3.4028234663852886e38


class Camera(NamedTuple):
    """A pinhole camera in pixels: focal lengths fx (across) and fy (down),
    principal point (cx, cy), in the orientation `orientation` of the images
    it describes, and the depth values per metre (None: not known, so depths
    stay in the decoded unit)."""

    fx: float
    fy: float
    cx: float
    cy: float
    depth_scale: Optional[float] = None
    orientation: str = "sensor"

    @property
    def width(self) -> int:
        return FRAME_COLUMNS if self.orientation == "sensor" else FRAME_ROWS

    @property
    def height(self) -> int:
        return FRAME_ROWS if self.orientation == "sensor" else FRAME_COLUMNS

    def stored(self, orientation: str) -> Camera:
        """This camera (of the sensor's orientation) for images stored in
        `orientation`: turned a quarter clockwise, the image's column is
        239 - the frame's row and its row the frame's column."""
        if self.orientation != "sensor":
            raise ValueError("only a camera in the sensor's orientation is turned")
        if orientation == "sensor":
            return self
        return Camera(self.fy, self.fx, FRAME_ROWS - 1 - self.cy, self.cx, self.depth_scale, "turned")

    def sensor(self) -> Camera:
        """The camera in the sensor's orientation; the inverse of stored()."""
        if self.orientation == "sensor":
            return self
        return Camera(self.fy, self.fx, self.cy, FRAME_ROWS - 1 - self.cx, self.depth_scale, "sensor")

    def open3d_fields(self) -> dict[str, Any]:
        """camera.json's fields: Open3D's pinhole camera, then our own keys."""
        matrix = [self.fx, 0.0, 0.0, 0.0, self.fy, 0.0, self.cx, self.cy, 1.0]  # column-major, as Open3D writes it
        return {
            "width": self.width,
            "height": self.height,
            "intrinsic_matrix": matrix,
            DEPTH_SCALE_KEY: self.depth_scale,
            ORIENTATION_KEY: self.orientation,
        }


def check_camera(fx: float, fy: float, cx: float, cy: float, depth_scale: Optional[float]) -> None:
    """Raises ValueError for a camera whose points some frame could not give
    as float32: one that is not finite, a focal length of 0, a scale that is
    not above 0, or a ray and depth whose product passes float32's range. The
    corner pixels at the largest depth bound every point of every frame."""
    scale = 1.0 if depth_scale is None else depth_scale
    if not all(math.isfinite(value) for value in (fx, fy, cx, cy)) or fx == 0 or fy == 0:
        raise ValueError("fx, fy, cx and cy must be finite numbers, and fx and fy not 0")
    if not (math.isfinite(scale) and scale > 0):
        raise ValueError("depth_scale must be a finite number above 0")
    try:
        z = LARGEST_DEPTH / scale
        across = max(abs(cx), abs(FRAME_COLUMNS - 1 - cx)) / abs(fx)
        down = max(abs(cy), abs(FRAME_ROWS - 1 - cy)) / abs(fy)
        largest = max(z, across * z, down * z)
    except OverflowError:
        largest = math.inf
    if not largest <= FLOAT32_MAX:
        raise ValueError(
            f"these intrinsics and depth scale put points beyond float32's range (a depth of "
            f"{LARGEST_DEPTH} at a corner pixel)"
        )


def checked_intrinsics(intrinsics: object) -> Optional[tuple[float, float, float, float]]:
    """`intrinsics` as convert() takes it: None, or four real numbers."""
    import numbers

    if intrinsics is None:
        return None
    values = tuple(intrinsics) if isinstance(intrinsics, (tuple, list)) else None
    if values is None or len(values) != 4 or not all(isinstance(value, numbers.Real) for value in values):
        raise TypeError(f"intrinsics must be four real numbers (fx, fy, cx, cy), not {intrinsics!r}")
    fx, fy, cx, cy = (float(value) for value in values)
    return fx, fy, cx, cy


def camera_path(out: str) -> str:
    return os.path.join(out, CAMERA_FILE)


def camera_json(camera: Camera) -> bytes:
    return (json.dumps(camera.open3d_fields(), indent=2) + "\n").encode("ascii")


def read_camera(out: str) -> Optional[Camera]:
    """OUT's camera as its images are stored; None when OUT has no camera.json.
    Raises ValueError naming the file when it does not hold one."""
    path = camera_path(out)
    try:
        fields = json.loads(read_regular_file(path))
    except FileNotFoundError:
        return None
    except NotRegularFile:
        raise
    except ValueError as error:
        raise ValueError(f"{path!r} is not a camera file: {error}") from None
    try:
        matrix = [float(value) for value in fields["intrinsic_matrix"]]
        orientation = fields.get(ORIENTATION_KEY, "turned")
        scale = fields.get(DEPTH_SCALE_KEY)
        camera = Camera(
            matrix[0], matrix[4], matrix[6], matrix[7], None if scale is None else float(scale), orientation
        )
        if (
            len(matrix) != 9
            or orientation not in ORIENTATIONS
            or (camera.width, camera.height) != (fields["width"], fields["height"])
        ):
            raise ValueError("its sizes, matrix or orientation do not agree")
        sensor = camera.sensor()
        check_camera(sensor.fx, sensor.fy, sensor.cx, sensor.cy, sensor.depth_scale)
    except (KeyError, TypeError, IndexError, ValueError) as error:
        raise ValueError(f"{path!r} is not a camera file: {error}") from None
    return camera


def plane_points(depth: npt.NDArray[Any], camera: Camera, keep_zeros: bool = False) -> npt.NDArray[np.float32]:
    """The points of a depth plane in `camera`'s orientation, as Frame.points
    computes them: z = depth / depth_scale, x = (column - cx) * z / fx,
    y = (row - cy) * z / fy, in float64 and then float32; pixels of depth 0
    left out unless `keep_zeros` (then at exactly (0, 0, 0))."""
    import numpy as np

    scale = 1.0 if camera.depth_scale is None else camera.depth_scale
    rows, columns = depth.shape
    z = depth.astype(np.float64) / scale
    across = (np.arange(columns, dtype=np.float64) - camera.cx) / camera.fx
    down = (np.arange(rows, dtype=np.float64) - camera.cy) / camera.fy
    points = np.empty((rows, columns, 3), dtype=np.float32)
    points[..., 0] = across[np.newaxis, :] * z
    points[..., 1] = down[:, np.newaxis] * z
    points[..., 2] = z
    points[depth == 0] = 0.0
    flat = points.reshape(-1, 3)
    return flat if keep_zeros else flat[depth.reshape(-1) != 0]
