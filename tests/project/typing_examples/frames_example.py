"""Typical uses of larkspur_frames, written to pass `mypy --strict` against
the installed stub and to run: python frames_example.py FRAME_FILE OUT_DIR"""

from __future__ import annotations

import mmap
import pathlib
import pickle
import sys

import numpy as np
import numpy.typing as npt

import larkspur_frames as lf


def planes(frame: lf.Frame) -> tuple[npt.NDArray[np.uint16], npt.NDArray[np.uint16]]:
    return frame.depth, frame.grey


def information(frame: lf.Frame) -> tuple[int, int, int]:
    return frame.info_byte_1, frame.info_byte_0, frame.info_word


def nearest_depth(frame: lf.Frame) -> int:
    depth = frame.depth
    measured = depth[depth > 0]
    return int(measured.min()) if measured.size else 0


def main(source: str, output: str) -> None:
    frame = lf.read_frame(source)
    same = [lf.read_frame(path=pathlib.Path(source)), lf.read_frame(source.encode())]
    data = pathlib.Path(source).read_bytes()
    assert len(data) == lf.FRAME_SIZE
    with open(source, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        same.append(lf.decode_frame(mapped))
    same += [lf.decode_frame(data=data), lf.decode_frame(bytearray(data)), lf.decode_frame(memoryview(data))]
    same.append(lf.decode_frame(np.frombuffer(data, dtype=np.uint8)))
    same.append(pickle.loads(pickle.dumps(frame)))
    for other in same:
        assert np.array_equal(planes(other)[0], frame.depth) and information(other) == information(frame)

    frame.write_images(output, 0.0, 0.0625)
    frame.write_images(directory=pathlib.Path(output), alpha=10, beta=0.125)
    out = pathlib.Path(output)
    frame.write_image_files(out / "d.tiff", str(out / "g.png"), alpha=0.0, beta=1.0, temp_tag="example")

    try:
        lf.read_frame(out / "missing.raw")
    except FileNotFoundError as failure:
        assert failure.filename == str(out / "missing.raw")
    try:
        lf.decode_frame(data[:-1])
    except ValueError as failure:
        assert "345599" in str(failure)
    # The picture a notebook shows: PNG file bytes.
    png: bytes = frame._repr_png_()
    assert png.startswith(b"\x89PNG")
    print(repr(frame), nearest_depth(frame))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
