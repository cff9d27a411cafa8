"""convert_file end to end: the two images against an independent computation,
where they are written, and what a failure leaves behind."""

import os

import numpy as np
import pytest
from PIL import Image

import frame_writer
import larkspur
import reference
from conftest import ERROR_RESULT, failure_without_privileges, frame_outside_tmp_path, internal_failure

ABSENT = "A required value was absent"


def read_depth(path) -> np.ndarray:
    with Image.open(path) as image:
        assert image.format == "TIFF" and image.mode == "I;16"
        return np.asarray(image)


def read_grey(path) -> np.ndarray:
    with Image.open(path) as image:
        assert image.format == "PNG" and image.mode == "RGB"
        return np.asarray(image)


def test_images_match_an_independent_computation(sample_file, sample_bytes):
    assert larkspur.convert_file(str(sample_file), 0.0, 0.0625) is None
    depth, grey, *_ = reference.decode(sample_bytes)

    depth_image = read_depth(sample_file.parent / "depth.tiff")
    assert depth_image.shape == (320, 240) and depth_image.dtype == np.uint16
    assert np.array_equal(depth_image, reference.turned(depth))

    grey_image = read_grey(sample_file.parent / "grey.png")
    assert grey_image.shape == (320, 240, 3) and grey_image.dtype == np.uint8
    expected = reference.turned(reference.grey_image(grey, alpha=0.0, beta=0.0625))
    for channel in range(3):
        assert np.array_equal(grey_image[..., channel], expected)
    assert sorted(os.listdir(sample_file.parent)) == ["depth.tiff", "frame.raw", "grey.png"]


def test_corners_land_turned_clockwise(tmp_path):
    # Distinct raw depths and greys at the four corners of the frame.
    raw = np.zeros((240, 320), dtype=np.uint16)
    grey = np.zeros((240, 320), dtype=np.uint16)
    corners = {(0, 0): 1000, (0, 319): 2000, (239, 0): 3000, (239, 319): 4000}
    for (row, column), value in corners.items():
        raw[row, column] = value * 3.597043
        grey[row, column] = value // 20
    path = tmp_path / "frame.raw"
    path.write_bytes(frame_writer.frame_from_raw_depth(raw, grey))
    larkspur.convert_file(str(path), 0, 1)
    depth_image = read_depth(tmp_path / "depth.tiff")
    grey_image = read_grey(tmp_path / "grey.png")
    # Frame (r, c) lands at image row c, column 239 - r.
    for (row, column), value in corners.items():
        assert depth_image[column, 239 - row] == value
        assert tuple(grey_image[column, 239 - row]) == (value // 20,) * 3


GREY_SCALING = [
    # (alpha, beta, grey values, expected samples)
    (0, 1, [0, 255, 256, 4095], [0, 255, 255, 255]),
    (1, 0, [0, 255, 4095, 17], [1, 1, 1, 1]),
    (0, 0.0625, [100, 4095, 0, 16], [6, 255, 0, 1]),
    (0.0625, 0, [100, 4095, 0, 16], [0, 0, 0, 0]),
    (100, 0, [7, 4095, 0, 1], [100, 100, 100, 100]),
    (-100, 0, [7, 4095, 0, 1], [100, 100, 100, 100]),
    (300, 0, [7, 4095, 0, 1], [255, 255, 255, 255]),
    (0, -1, [0, 100, 255, 4095], [0, 100, 255, 255]),
    (-4095, 1, [4095, 0, 4000, 4095], [0, 255, 95, 0]),
]


@pytest.mark.parametrize("alpha, beta, values, expected", GREY_SCALING)
def test_grey_is_scaled_by_beta_and_offset_by_alpha(tmp_path, alpha, beta, values, expected):
    grey = np.resize(np.array(values, dtype=np.uint16), frame_writer.PLANE_SIZE)
    path = tmp_path / "frame.raw"
    path.write_bytes(frame_writer.pack_frame(np.zeros(76800), np.zeros(76800), grey))
    larkspur.convert_file(str(path), alpha, beta)
    image = read_grey(tmp_path / "grey.png")
    # Plane positions 0..3 are frame row 0, columns 0..3: image rows 0..3, column 239.
    assert image[0:4, 239, 0].tolist() == expected
    assert np.array_equal(image[..., 0], image[..., 1]) and np.array_equal(image[..., 0], image[..., 2])


def test_depth_is_written_unscaled(tmp_path):
    path = tmp_path / "frame.raw"
    path.write_bytes(b"\xff" * frame_writer.FRAME_SIZE)
    larkspur.convert_file(str(path), 0, 1)
    assert np.all(read_depth(tmp_path / "depth.tiff") == 18219)


OUTPUT_PATHS = [
    # (directories to make, source, where the images go)
    (["run1"], "run1/frame.raw", "run1"),
    ([], "frame.raw", "."),
    ([], "./frame.raw", "."),
    (["run1"], "run1//frame.raw", "run1"),
    (["run1"], "run1/./frame.raw", "run1"),
    (["a/b"], "a/b/../frame.raw", "a/b/.."),
    (["run 7"], "run 7/frame.raw", "run 7"),
]


@pytest.mark.parametrize("directories, source, output", OUTPUT_PATHS)
def test_images_go_to_the_directory_of_the_source(tmp_path, monkeypatch, sample_bytes, directories, source, output):
    monkeypatch.chdir(tmp_path)
    for directory in directories:
        os.makedirs(directory)
    with open(source, "wb") as file:
        file.write(sample_bytes)
    larkspur.convert_file(source, 0, 0.0625)
    assert os.path.isfile(os.path.join(output, "depth.tiff"))
    assert os.path.isfile(os.path.join(output, "grey.png"))


def test_parent_directory_source(tmp_path, monkeypatch, sample_bytes):
    (tmp_path / "frame.raw").write_bytes(sample_bytes)
    (tmp_path / "work").mkdir()
    monkeypatch.chdir(tmp_path / "work")
    larkspur.convert_file("../frame.raw", 0, 1)
    assert sorted(os.listdir(tmp_path)) == ["depth.tiff", "frame.raw", "grey.png", "work"]


def test_images_go_beside_a_symbolic_link_not_its_target(tmp_path, sample_file):
    (tmp_path / "links").mkdir()
    link = tmp_path / "links" / "frame.raw"
    link.symlink_to(sample_file)
    larkspur.convert_file(str(link), 0, 1)
    assert sorted(os.listdir(tmp_path / "links")) == ["depth.tiff", "frame.raw", "grey.png"]
    assert sorted(os.listdir(tmp_path)) == ["frame.raw", "links"]


def test_two_frames_in_one_directory_leave_the_second_ones_images(tmp_path):
    for name, byte in (("a.raw", b"\x00"), ("b.raw", b"\xff")):
        (tmp_path / name).write_bytes(byte * frame_writer.FRAME_SIZE)
        larkspur.convert_file(str(tmp_path / name), 0, 1)
    assert np.all(read_depth(tmp_path / "depth.tiff") == 18219)


def test_paths_without_a_parent_fail_before_anything_is_opened(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for source in ("", "/"):
        assert internal_failure(lambda: larkspur.convert_file(source, 0, 1)) == ABSENT
    assert os.listdir(tmp_path) == []


def test_read_failures_write_nothing_and_keep_earlier_images(tmp_path, sample_bytes):
    (tmp_path / "depth.tiff").write_bytes(b"earlier depth")
    (tmp_path / "grey.png").write_bytes(b"earlier grey")
    (tmp_path / "short.raw").write_bytes(sample_bytes[:-1])
    (tmp_path / "dir.raw").mkdir()
    cases = [
        ("missing.raw", ERROR_RESULT + 'Os { code: 2, kind: NotFound, message: "No such file or directory" }'),
        ("dir.raw", ERROR_RESULT + 'Os { code: 21, kind: IsADirectory, message: "Is a directory" }'),
        ("short.raw", "Byte image has wrong length!"),
        (
            "frame\0.raw",
            ERROR_RESULT + 'Error { kind: InvalidInput, message: "file name contained an unexpected NUL byte" }',
        ),
    ]
    for name, message in cases:
        assert internal_failure(lambda: larkspur.convert_file(str(tmp_path / name), 0, 1)) == message
    assert (tmp_path / "depth.tiff").read_bytes() == b"earlier depth"
    assert (tmp_path / "grey.png").read_bytes() == b"earlier grey"


def test_null_device_is_read_and_has_the_wrong_length():
    assert internal_failure(lambda: larkspur.convert_file("/dev/null", 0, 1)) == "Byte image has wrong length!"


def test_an_unwritable_depth_image_stops_before_the_grey_one(tmp_path, sample_file):
    (tmp_path / "depth.tiff").mkdir()
    message = internal_failure(lambda: larkspur.convert_file(str(sample_file), 0, 1))
    assert message.startswith(f'Problem writing the file: "{tmp_path}/depth.tiff": Error {{ code: ')
    assert not (tmp_path / "grey.png").exists()


def test_an_unwritable_grey_image_leaves_the_depth_image(tmp_path, sample_file):
    (tmp_path / "grey.png").mkdir()
    message = internal_failure(lambda: larkspur.convert_file(str(sample_file), 0, 1))
    assert message.startswith(f"Problem writing the file {tmp_path}/grey.png: Error {{ code: ")
    assert read_depth(tmp_path / "depth.tiff").shape == (320, 240)


def test_a_read_only_directory_fails_the_call(sample_bytes):
    with frame_outside_tmp_path(sample_bytes, directory_mode=0o555, file_mode=0o444) as (directory, path):
        message = failure_without_privileges("convert_file", path, 0, 1)
        assert message.startswith(f'Problem writing the file: "{directory}/depth.tiff": Error {{ code: -2, ')
        assert "Permission denied (os error 13) while creating a temporary file" in message
        assert os.listdir(directory) == ["frame.raw"]
