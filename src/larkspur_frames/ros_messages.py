"""ROS 2 messages as a bag stores them: sensor_msgs/msg/Image and
sensor_msgs/msg/CameraInfo serialised as little-endian CDR, with the
definitions and type hashes a bag lists beside them.

A serialised message is the 4-byte encapsulation header (CDR, little-endian,
no options) and then the fields in order, each aligned to its own size
counted from the end of that header: a string is a uint32 length that counts
its terminating NUL, then its bytes and the NUL; a sequence is a uint32 count,
then its elements; a fixed array is its elements alone.
"""

from __future__ import annotations

import struct
from collections.abc import Sequence
from typing import NamedTuple

ENCAPSULATION = b"\x00\x01\x00\x00"

IMAGE_TYPE = "sensor_msgs/msg/Image"
CAMERA_INFO_TYPE = "sensor_msgs/msg/CameraInfo"

# The definitions as ros2msg schemas: the type's own fields, then each type it
# uses after a line of 80 "=" and its name.
SEPARATOR = "=" * 80 + "\n"
HEADER_DEFINITION = (
    SEPARATOR
    + "MSG: std_msgs/Header\nbuiltin_interfaces/Time stamp\nstring frame_id\n"
    + SEPARATOR
    + "MSG: builtin_interfaces/Time\nint32 sec\nuint32 nanosec\n"
)
IMAGE_DEFINITION = (
    "std_msgs/Header header\nuint32 height\nuint32 width\nstring encoding\nuint8 is_bigendian\n"
    "uint32 step\nuint8[] data\n" + HEADER_DEFINITION
)
CAMERA_INFO_DEFINITION = (
    "std_msgs/Header header\nuint32 height\nuint32 width\nstring distortion_model\nfloat64[] d\n"
    "float64[9] k\nfloat64[9] r\nfloat64[12] p\nuint32 binning_x\nuint32 binning_y\n"
    "sensor_msgs/RegionOfInterest roi\n"
    + HEADER_DEFINITION
    + SEPARATOR
    + "MSG: sensor_msgs/RegionOfInterest\nuint32 x_offset\nuint32 y_offset\nuint32 height\nuint32 width\n"
    "bool do_rectify\n"
)

# The type description hashes (RIHS01) that ROS 2 Iron and later record for
# each topic; they are the same in every distribution since.
TYPE_HASHES = {
    IMAGE_TYPE: "RIHS01_d31d41a9a4c4bc8eae9be757b0beed306564f7526c88ea6a4588fb9582527d47",
    CAMERA_INFO_TYPE: "RIHS01_b3dfd68ff46c9d56c80fd3bd4ed22c7a4ddce8c8348f2f59c299e73118e7e275",
}
DEFINITIONS = {IMAGE_TYPE: IMAGE_DEFINITION, CAMERA_INFO_TYPE: CAMERA_INFO_DEFINITION}


class Header(NamedTuple):
    """std_msgs/msg/Header: a stamp in nanoseconds since the epoch and a frame."""

    stamp_ns: int
    frame_id: str


class CdrWriter:
    """A message's bytes as they are put together, field by field."""

    def __init__(self) -> None:
        self.data = bytearray(ENCAPSULATION)

    def align(self, size: int) -> None:
        # Alignment counts from the end of the encapsulation header.
        self.data.extend(b"\0" * (-(len(self.data) - len(ENCAPSULATION)) % size))

    def pack(self, form: str, *values: object) -> None:
        self.align(struct.calcsize(form[-1]))
        self.data.extend(struct.pack(form, *values))

    def uint8(self, value: int) -> None:
        self.data.append(value)

    def uint32(self, value: int) -> None:
        self.pack("<I", value)

    def string(self, text: str) -> None:
        encoded = text.encode("utf-8")
        self.uint32(len(encoded) + 1)
        self.data.extend(encoded)
        self.data.append(0)

    def float64s(self, values: Sequence[float]) -> None:
        self.pack(f"<{len(values)}d", *values)

    def header(self, header: Header) -> None:
        seconds, nanoseconds = divmod(header.stamp_ns, 1_000_000_000)
        self.pack("<iI", seconds, nanoseconds)
        self.string(header.frame_id)


def image(header: Header, width: int, height: int, encoding: str, pixels: memoryview) -> bytearray:
    """A serialised sensor_msgs/msg/Image of `pixels`, rows of `width` pixels
    as little-endian bytes (is_bigendian 0), step their length."""
    step = pixels.nbytes // height
    writer = CdrWriter()
    writer.header(header)
    writer.pack("<II", height, width)
    writer.string(encoding)
    writer.uint8(0)
    writer.pack("<II", step, pixels.nbytes)
    # The pixels are copied once, into the message's own bytes.
    writer.data += pixels.cast("B")
    return writer.data


class Intrinsics(NamedTuple):
    fx: float
    fy: float
    cx: float
    cy: float


def camera_info(header: Header, width: int, height: int, camera: Intrinsics) -> bytearray:
    """A serialised sensor_msgs/msg/CameraInfo of a pinhole camera without
    distortion ("plumb_bob", D all 0) and without rectification (R the
    identity), binned 1 by 1 over the whole image."""
    fx, fy, cx, cy = camera
    writer = CdrWriter()
    writer.header(header)
    writer.pack("<II", height, width)
    writer.string("plumb_bob")
    writer.uint32(5)
    writer.float64s([0.0] * 5)
    writer.float64s([fx, 0.0, cx, 0.0, fy, cy, 0.0, 0.0, 1.0])
    writer.float64s([1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0])
    writer.float64s([fx, 0.0, cx, 0.0, 0.0, fy, cy, 0.0, 0.0, 0.0, 1.0, 0.0])
    writer.pack("<II", 0, 0)  # binning 0 means 1, no binning
    writer.pack("<IIII", 0, 0, 0, 0)  # a region of interest of all zeros is the whole image
    writer.uint8(0)
    return writer.data
