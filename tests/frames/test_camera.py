"""A dataset that 3-D tools open directly: OUT/camera.json as Open3D reads it,
the images in the sensor's orientation or turned, lossless 16-bit grey, and
datasets that slice lazily, stack and compute points through their camera;
each option through convert() and through `larkspur convert`."""

from __future__ import annotations

import csv
import json
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import frame_writer
import larkspur_frames as lf

INTRINSICS = (525.0, 520.0, 159.5, 119.5)
NAMES = ["f1", "f2", "f10", "sub/f3"]


def random_frame(seed: int) -> bytes:
    rng = np.random.default_rng(seed)
    raw = rng.integers(1, 65536, frame_writer.PLANE_SIZE)
    raw[rng.random(frame_writer.PLANE_SIZE) < 0.2] = 0
    return frame_writer.frame_from_raw_depth(raw, rng.integers(0, 4096, frame_writer.PLANE_SIZE))


@pytest.fixture(scope="module")
def frames() -> dict:
    return {name: random_frame(seed) for seed, name in enumerate(NAMES)}


@pytest.fixture
def source(tmp_path, frames) -> pathlib.Path:
    for name, data in frames.items():
        path = tmp_path / "rec" / f"{name}.raw"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return tmp_path / "rec"


def larkspur(*args) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "larkspur_frames", *map(str, args)], capture_output=True, text=True, timeout=120
    )


def convert(face: str, source, out, **options) -> None:
    """Converts through the API or the command, with the same options."""
    if face == "api":
        lf.convert(source, out, **options)
        return
    arguments = []
    for key, value in options.items():
        if key == "intrinsics":
            value = ",".join(map(str, value))
        arguments += [f"--{key.replace('_', '-')}", str(value)]
    result = larkspur("convert", source, "-o", out, "-q", *arguments)
    assert result.returncode == 0, result.stderr


def turned(plane: np.ndarray) -> np.ndarray:
    return np.rot90(plane, k=-1)


ORIENTED = {"turned": turned, "sensor": lambda plane: plane}


def image_mtimes(out: pathlib.Path) -> dict:
    return {
        str(path.relative_to(out)): path.stat().st_mtime_ns
        for folder in ("depth", "grey")
        for path in sorted((out / folder).rglob("*.*"))
    }


# --- camera.json ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("face", ["api", "command"])
@pytest.mark.parametrize(
    "orientation, size, matrix",
    [
        ("turned", (240, 320), [520.0, 0.0, 0.0, 0.0, 525.0, 0.0, 239 - 119.5, 159.5, 1.0]),
        ("sensor", (320, 240), [525.0, 0.0, 0.0, 0.0, 520.0, 0.0, 159.5, 119.5, 1.0]),
    ],
)
def test_camera_json_is_the_camera_of_the_images_as_stored(tmp_path, source, face, orientation, size, matrix):
    out = tmp_path / "out"
    convert(face, source, out, intrinsics=INTRINSICS, depth_scale=1000.0, orientation=orientation)
    fields = json.loads((out / "camera.json").read_text())
    assert (fields["width"], fields["height"], fields["intrinsic_matrix"]) == (*size, matrix)
    assert fields["larkspur_depth_scale"] == 1000.0 and fields["larkspur_orientation"] == orientation
    dataset = lf.open_dataset(out)
    assert dataset.camera is not None and dataset.orientation == orientation
    assert (dataset.camera.width, dataset.camera.height) == size
    assert dataset.camera.sensor()[:5] == (*INTRINSICS, 1000.0)
    # The depth image has the size camera.json says.
    with Image.open(out / "depth" / "f1.tiff") as image:
        assert image.size == size


def test_a_change_of_camera_alone_rewrites_camera_json_and_converts_nothing(tmp_path, source):
    out = tmp_path / "out"
    lf.convert(source, out, intrinsics=INTRINSICS, depth_scale=1000.0)
    images = image_mtimes(out)
    for intrinsics, scale in [((500.0, 500.0, 160.0, 120.0), 1000.0), ((500.0, 500.0, 160.0, 120.0), 1.0)]:
        report = lf.convert(source, out, intrinsics=intrinsics, depth_scale=scale)
        assert (report.converted, report.skipped, report.failed) == (0, len(NAMES), [])
        assert lf.open_dataset(out).camera.sensor()[:5] == (*intrinsics, scale)
        with open(out / "index.csv", newline="") as file:
            rows = list(csv.DictReader(file))
        assert {(row["fx"], row["cx"], row["depth_scale"]) for row in rows} == {("500.0", "160.0", str(scale))}
    assert image_mtimes(out) == images
    # Without intrinsics the dataset has no camera, and the images stay.
    report = lf.convert(source, out)
    assert (report.converted, report.skipped) == (0, len(NAMES))
    assert not (out / "camera.json").exists() and lf.open_dataset(out).camera is None
    assert image_mtimes(out) == images


@pytest.mark.parametrize("orientation", ["turned", "sensor"])
def test_dataset_points_are_the_frames_points(tmp_path, source, frames, orientation):
    lf.convert(source, tmp_path / "out", intrinsics=INTRINSICS, depth_scale=1000.0, orientation=orientation)
    dataset = lf.open_dataset(tmp_path / "out")
    for name, data in frames.items():
        frame = lf.decode_frame(data)
        for keep_zeros in (False, True):
            expected = frame.points(*INTRINSICS, depth_scale=1000.0, keep_zeros=keep_zeros)
            assert np.array_equal(dataset[name].points(keep_zeros=keep_zeros), expected)


def test_dataset_points_need_a_camera(tmp_path, source):
    lf.convert(source, tmp_path / "out")
    with pytest.raises(ValueError, match="without intrinsics"):
        lf.open_dataset(tmp_path / "out")[0].points()


@pytest.mark.parametrize(
    "keywords, error, message",
    [
        ({"intrinsics": (1.0, 2.0, 3.0)}, TypeError, "four real numbers"),
        ({"intrinsics": ("525", 520, 159.5, 119.5)}, TypeError, "four real numbers"),
        ({"intrinsics": (0.0, 520.0, 159.5, 119.5)}, ValueError, "not 0"),
        ({"intrinsics": (1e-40, 1e-40, 159.5, 119.5)}, ValueError, "float32"),
        ({"intrinsics": INTRINSICS, "depth_scale": 1e-40}, ValueError, "float32"),
        ({"intrinsics": INTRINSICS, "depth_scale": 0.0}, ValueError, "above 0"),
        ({"depth_scale": 1000.0}, ValueError, "needs intrinsics"),
        ({"orientation": "upright"}, ValueError, "orientation"),
        ({"grey_bits": 12}, ValueError, "grey_bits"),
    ],
)
def test_convert_refuses_bad_camera_and_formats_before_any_work(tmp_path, source, keywords, error, message):
    with pytest.raises(error, match=message):
        lf.convert(source, tmp_path / "out", **keywords)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "arguments",
    [
        ["--intrinsics", "1,2,3"],
        ["--intrinsics", "1e-40,1e-40,159.5,119.5"],
        ["--intrinsics", "525,520,159.5,119.5", "--depth-scale", "0"],
        ["--orientation", "upright"],
        ["--grey-bits", "12"],
    ],
)
def test_convert_command_refuses_bad_camera_and_formats(tmp_path, source, arguments):
    result = larkspur("convert", source, "-o", tmp_path / "out", *arguments)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.startswith("usage:") or result.stderr.startswith("larkspur: error:"), result.stderr
    assert not (tmp_path / "out").exists()


# --- Open3D reads OUT ----------------------------------------------------------------------------------


@pytest.mark.parametrize("orientation", ["turned", "sensor"])
@pytest.mark.parametrize("depth_scale", [1.0, 1000.0])
def test_open3d_cloud_from_a_stored_depth_image_is_the_frames_points(
    tmp_path, source, frames, orientation, depth_scale
):
    o3d = pytest.importorskip(
        "open3d", reason="Open3D is not installed (tools/setup.sh test installs it where it has a wheel)"
    )
    out = tmp_path / "out"
    lf.convert(source, out, intrinsics=INTRINSICS, depth_scale=depth_scale, orientation=orientation, depth_format="png")
    camera = o3d.io.read_pinhole_camera_intrinsic(str(out / "camera.json"))
    scale = json.loads((out / "camera.json").read_text())["larkspur_depth_scale"]
    for name, data in frames.items():
        depth = o3d.io.read_image(str(out / "depth" / f"{name}.png"))
        cloud = o3d.geometry.PointCloud.create_from_depth_image(depth, camera, depth_scale=scale, depth_trunc=1e9)
        seen = np.asarray(cloud.points)
        frame = lf.decode_frame(data)
        # Frame.points in the stored image's pixel order, zeros left out as Open3D leaves them.
        points = frame.points(*INTRINSICS, depth_scale=depth_scale, keep_zeros=True).reshape(240, 320, 3)
        points = ORIENTED[orientation](points).reshape(-1, 3)[ORIENTED[orientation](frame.depth).reshape(-1) != 0]
        if orientation == "turned":
            # The turned camera's (x', y', z) is (-y, x, z) of the sensor's.
            points = np.stack([-points[:, 1], points[:, 0], points[:, 2]], axis=-1)
        assert seen.shape == points.shape
        np.testing.assert_allclose(seen, points, rtol=1e-5, atol=1e-9)


# --- orientation and 16-bit grey ----------------------------------------------------------------------------


@pytest.mark.parametrize("face", ["api", "command"])
@pytest.mark.parametrize("orientation", ["turned", "sensor"])
@pytest.mark.parametrize("grey_bits", [8, 16])
def test_images_are_stored_in_the_orientation_and_bits_asked_for(
    tmp_path, source, frames, face, orientation, grey_bits
):
    out = tmp_path / "out"
    convert(face, source, out, orientation=orientation, grey_bits=grey_bits, alpha=5.0, beta=0.125)
    dataset = lf.open_dataset(out)
    assert dataset.orientation == orientation
    for item in dataset:
        frame = lf.decode_frame(frames[item.name])
        assert item.settings.orientation == orientation and item.settings.grey_bits == grey_bits
        assert np.array_equal(item.depth, ORIENTED[orientation](frame.depth))
        if grey_bits == 16:
            # Lossless: the grey plane itself, read back by an independent reader.
            with Image.open(out / "grey" / f"{item.name}.png") as image:
                assert image.mode.startswith("I") and np.array_equal(np.asarray(image), item.grey)
            assert item.grey.dtype == np.uint16 and np.array_equal(item.grey, ORIENTED[orientation](frame.grey))
        else:
            assert item.grey.dtype == np.uint8 and item.grey.shape == (*item.depth.shape, 3)


def test_a_change_of_orientation_or_grey_bits_converts_again(tmp_path, source):
    out = tmp_path / "out"
    lf.convert(source, out)
    for options, converted in [
        ({"orientation": "sensor"}, len(NAMES)),
        ({"orientation": "sensor"}, 0),
        ({"orientation": "sensor", "grey_bits": 16}, len(NAMES)),
        # 16-bit grey maps nothing: alpha, beta and channels change no image.
        ({"orientation": "sensor", "grey_bits": 16, "alpha": 9.0, "grey_channels": 3}, 0),
        ({}, len(NAMES)),
    ]:
        report = lf.convert(source, out, **options)
        assert (report.converted, report.skipped) == (converted, len(NAMES) - converted), options


# --- datasets like recordings ----------------------------------------------------------------------------


@pytest.fixture
def dataset(tmp_path, source):
    lf.convert(source, tmp_path / "out")
    return lf.open_dataset(tmp_path / "out")


@pytest.mark.parametrize(
    "key, names",
    [
        (slice(1, 3), ["f2", "f10"]),
        (slice(None, None, -2), ["sub/f3", "f2"]),
        ([3, "f1", -1], ["sub/f3", "f1", "sub/f3"]),
        (np.array([2, 0]), ["f10", "f1"]),
        (range(0), []),
    ],
)
def test_parts_of_a_dataset_are_lazy_datasets(dataset, key, names):
    # Images removed: a part reads none until a frame is asked for.
    for path in (pathlib.Path(dataset.out) / "grey").rglob("*.png"):
        path.unlink()
    part = dataset[key]
    assert isinstance(part, lf.Dataset) and part.names == names and len(part) == len(names)
    if names:
        with pytest.raises(FileNotFoundError):
            part[0]


def test_dataset_frames_by_index_and_name(dataset):
    assert dataset[-1].name == "sub/f3" and dataset["f10"].name == "f10"
    assert dataset[1:][0].name == "f2" and dataset[1:]["f10"].name == "f10"
    with pytest.raises(IndexError):
        dataset[4]
    with pytest.raises(KeyError):
        dataset["nope"]
    with pytest.raises(TypeError):
        dataset[1.5]


@pytest.mark.parametrize("plane", ["depth", "grey"])
@pytest.mark.parametrize("frames_key", [None, slice(1, None), ["sub/f3", 0]])
def test_stack_is_the_images_read_one_by_one(dataset, plane, frames_key):
    part = dataset if frames_key is None else dataset[frames_key]
    expected = np.stack([getattr(item, plane) for item in part])
    stacked = dataset.stack(plane, frames=frames_key)
    assert stacked.dtype == expected.dtype and np.array_equal(stacked, expected)


def test_stack_into_out_and_as_another_type(tmp_path, dataset):
    expected = np.stack([item.depth for item in dataset])
    memory = np.lib.format.open_memmap(tmp_path / "depth.npy", mode="w+", dtype=np.float32, shape=expected.shape)
    assert dataset.stack(out=memory) is memory
    memory.flush()
    assert np.array_equal(np.load(tmp_path / "depth.npy"), expected.astype(np.float32))
    assert np.array_equal(dataset.stack(dtype="int64"), expected.astype(np.int64))
    with pytest.raises(ValueError, match="shape"):
        dataset.stack(out=np.empty((2, 320, 240), np.uint16))
    with pytest.raises(ValueError, match="plane"):
        dataset.stack("fine")


def test_stack_refuses_images_of_different_shapes(tmp_path, source):
    out = tmp_path / "out"
    lf.convert(source, out, frames=slice(0, 2))
    lf.convert(source, out, frames=slice(2, None), orientation="sensor")
    dataset = lf.open_dataset(out)
    assert dataset.orientation is None
    with pytest.raises(ValueError, match="differ"):
        dataset.stack()
    assert dataset.stack(frames=slice(2, None)).shape == (2, 240, 320)


def test_reprs_are_one_short_line(tmp_path, source):
    lf.convert(source, tmp_path / "out", intrinsics=INTRINSICS)
    dataset = lf.open_dataset(tmp_path / "out")
    for text in (repr(dataset), repr(dataset[0]), repr(dataset[1:])):
        assert "\n" not in text and len(text) < 150, text
    assert repr(dataset[0]) == "<DatasetFrame 'f1': depth (320, 240) uint16, grey (320, 240, 3) uint8, turned>"
    assert repr(dataset[:2]).endswith(", 2 frames, turned, camera>")
