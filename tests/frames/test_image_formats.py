"""The batch face's image formats: every option's files decode in independent
readers to convert_file's pixels, the PNG files are sound chunk by chunk, a
full disk leaves no torn image, and convert_file keeps OpenCV's own bytes."""

from __future__ import annotations

import errno
import itertools
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest
from PIL import Image

import frame_writer
import larkspur
import larkspur_frames as lf
import reference
from conftest import run_python, small_file_system, temporary_files
from larkspur_frames import _native, cli
from larkspur_frames.planning import check_image_formats

cv2 = pytest.importorskip("cv2")

FORMATS = [
    {"depth_format": depth_format, "grey_channels": channels, "compression": compression}
    for depth_format, channels, compression in itertools.product(("tiff", "png"), (3, 1), ("small", "fast"))
]
FORMAT_IDS = ["{depth_format}-grey{grey_channels}-{compression}".format(**formats) for formats in FORMATS]

ALPHA, BETA = 0.0, 0.0625


@pytest.fixture(scope="module")
def frames(sample_bytes) -> dict[str, bytes]:
    return {
        "sample": sample_bytes,
        "zeros": bytes(frame_writer.FRAME_SIZE),
        "maximum": b"\xff" * frame_writer.FRAME_SIZE,
    }


def expected_pixels(frame: bytes, alpha: float = ALPHA, beta: float = BETA) -> tuple[np.ndarray, np.ndarray]:
    """The turned depth image and one channel of the turned grey image, from
    the independent numpy decoding."""
    depth, grey, *_ = reference.decode(frame)
    return reference.turned(depth), reference.turned(reference.grey_image(grey, alpha, beta))


def read_with_opencv(path: pathlib.Path) -> np.ndarray:
    image = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    assert image is not None, path
    return image


def read_with_pillow(path: pathlib.Path) -> np.ndarray:
    with Image.open(path) as image:
        return np.asarray(image)


READERS = {"opencv": read_with_opencv, "pillow": read_with_pillow}


def write(frame: bytes, directory: pathlib.Path, formats: dict, alpha: float = ALPHA, beta: float = BETA):
    directory.mkdir(exist_ok=True)
    lf.decode_frame(frame).write_images(directory, alpha, beta, **formats)
    return directory / f"depth.{formats['depth_format']}", directory / "grey.png"


def png_chunks(data: bytes) -> list[tuple[bytes, bytes]]:
    """(type, data) of every chunk, each CRC checked with zlib."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    chunks, at = [], 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at : at + 8])
        body = data[at + 8 : at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length : at + 12 + length])
        assert crc == zlib.crc32(kind + body), f"{kind!r} chunk at {at} has a wrong CRC"
        chunks.append((kind, body))
        at += 12 + length
    assert at == len(data)
    return chunks


@pytest.mark.parametrize("formats", FORMATS, ids=FORMAT_IDS)
@pytest.mark.parametrize("name", ["sample", "zeros", "maximum"])
@pytest.mark.parametrize("reader", READERS)
def test_every_format_decodes_to_the_expected_pixels(tmp_path, frames, formats, name, reader):
    depth_path, grey_path = write(frames[name], tmp_path, formats)
    depth, grey = expected_pixels(frames[name])
    depth_image, grey_image = READERS[reader](depth_path), READERS[reader](grey_path)
    assert depth_image.shape == (320, 240)
    assert np.array_equal(depth_image, depth)
    if formats["grey_channels"] == 3:
        assert grey_image.shape == (320, 240, 3) and grey_image.dtype == np.uint8
        assert all(np.array_equal(grey_image[..., channel], grey) for channel in range(3))
    else:
        assert grey_image.shape == (320, 240) and grey_image.dtype == np.uint8
        assert np.array_equal(grey_image, grey)


@pytest.mark.parametrize("formats", FORMATS, ids=FORMAT_IDS)
@pytest.mark.parametrize("alpha, beta", [(0.0, 0.0625), (10.0, 0.125), (-300.0, 0.5), (0.5, 1.0), (1e9, -2.0)])
def test_every_format_has_the_pixels_of_convert_file(tmp_path, frames, formats, alpha, beta):
    source = tmp_path / "frame.raw"
    source.write_bytes(frames["sample"])
    larkspur.convert_file(str(source), alpha, beta)
    depth_path, grey_path = write(frames["sample"], tmp_path / "out", formats, alpha, beta)
    assert np.array_equal(read_with_opencv(depth_path), read_with_opencv(tmp_path / "depth.tiff"))
    converted_grey = read_with_opencv(tmp_path / "grey.png")
    if formats["grey_channels"] == 1:
        converted_grey = converted_grey[..., 0]
    assert np.array_equal(read_with_opencv(grey_path), converted_grey)


@pytest.mark.parametrize("formats", FORMATS, ids=FORMAT_IDS)
@pytest.mark.parametrize("name", ["sample", "maximum"])
@pytest.mark.parametrize("reader", READERS)
def test_sensor_orientation_stores_the_frame_as_it_is(tmp_path, frames, formats, name, reader):
    depth_path, grey_path = write(frames[name], tmp_path, {**formats, "orientation": "sensor"})
    frame = lf.decode_frame(frames[name])
    depth_image, grey_image = READERS[reader](depth_path), READERS[reader](grey_path)
    assert depth_image.shape == (240, 320) and np.array_equal(depth_image, frame.depth)
    # The turned image turned back a quarter, counterclockwise.
    turned_grey = expected_pixels(frames[name])[1]
    grey = grey_image if formats["grey_channels"] == 1 else grey_image[..., 0]
    assert grey.shape == (240, 320) and np.array_equal(grey, np.rot90(turned_grey))


@pytest.mark.parametrize("depth_format", ["tiff", "png"])
@pytest.mark.parametrize("orientation, turn", [("turned", reference.turned), ("sensor", lambda plane: plane)])
@pytest.mark.parametrize("name", ["sample", "zeros", "maximum"])
@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("alpha, beta", [(None, None), (0.0, 0.0625), (1e9, -2.0)])
def test_sixteen_bit_grey_is_the_grey_plane_itself(
    tmp_path, frames, depth_format, orientation, turn, name, reader, alpha, beta
):
    frame = lf.decode_frame(frames[name])
    frame.write_image_files(
        tmp_path / "d",
        tmp_path / "g.png",
        alpha,
        beta,
        depth_format=depth_format,
        orientation=orientation,
        grey_bits=16,
    )
    grey = READERS[reader](tmp_path / "g.png")
    assert grey.dtype == np.uint16 and np.array_equal(grey, turn(frame.grey))
    width, height, bit_depth, colour = struct.unpack(">IIBB", png_chunks((tmp_path / "g.png").read_bytes())[0][1][:10])
    assert (width, height, bit_depth, colour) == (grey.shape[1], grey.shape[0], 16, 0)


def test_eight_bit_grey_still_needs_alpha_and_beta(tmp_path, frames):
    with pytest.raises(TypeError, match="alpha must be a real number"):
        lf.decode_frame(frames["sample"]).write_images(tmp_path, None, None)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("formats", FORMATS, ids=FORMAT_IDS)
def test_png_files_have_sound_chunks_and_whole_streams(tmp_path, frames, formats):
    depth_path, grey_path = write(frames["sample"], tmp_path, formats)
    for path in [grey_path] + ([depth_path] if formats["depth_format"] == "png" else []):
        chunks = png_chunks(path.read_bytes())
        assert [kind for kind, _ in chunks] == [b"IHDR", b"IDAT", b"IEND"]
        width, height, bit_depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
        assert (width, height) == (240, 320)
        channels = 3 if colour == 2 else 1
        stream = zlib.decompressobj()
        rows = stream.decompress(chunks[1][1])
        assert stream.eof and not stream.unused_data, path
        assert len(rows) == height * (1 + width * channels * bit_depth // 8)


@pytest.mark.skipif(not shutil.which("pngcheck"), reason="pngcheck is not installed")
@pytest.mark.parametrize("formats", FORMATS, ids=FORMAT_IDS)
def test_pngcheck_finds_no_fault(tmp_path, frames, formats):
    depth_path, grey_path = write(frames["sample"], tmp_path, formats)
    for path in [grey_path] + ([depth_path] if formats["depth_format"] == "png" else []):
        checked = subprocess.run(["pngcheck", "-q", str(path)], capture_output=True, text=True)
        assert checked.returncode == 0, checked.stdout + checked.stderr


@pytest.mark.skipif(not shutil.which("tiffinfo"), reason="tiffinfo is not installed")
@pytest.mark.parametrize("compression, scheme", [("small", "AdobeDeflate"), ("fast", "None")])
def test_tiffinfo_reads_every_strip(tmp_path, frames, compression, scheme):
    depth_path, _ = write(
        frames["sample"], tmp_path, {"depth_format": "tiff", "grey_channels": 3, "compression": compression}
    )
    info = subprocess.run(["tiffinfo", "-D", str(depth_path)], capture_output=True, text=True)
    assert info.returncode == 0 and not info.stderr, info.stderr
    assert f"Compression Scheme: {scheme}" in info.stdout
    assert "Rows/Strip: 320" in info.stdout


READ_WITHOUT_IMAGECODECS = """
import sys
sys.modules["imagecodecs"] = None  # as if it were not installed
import numpy as np
import tifffile
image = tifffile.imread(sys.argv[1])
np.save(sys.argv[2], image)
"""


def test_tifffile_reads_the_default_depth_image_without_imagecodecs(tmp_path, frames):
    pytest.importorskip("tifffile")
    depth_path, _ = write(
        frames["sample"], tmp_path, {"depth_format": "tiff", "grey_channels": 3, "compression": "small"}
    )
    result = run_python(READ_WITHOUT_IMAGECODECS, str(depth_path), str(tmp_path / "read.npy"))
    assert result.returncode == 0, result.stderr
    assert np.array_equal(np.load(tmp_path / "read.npy"), expected_pixels(frames["sample"])[0])


@pytest.mark.parametrize("formats", FORMATS, ids=FORMAT_IDS)
def test_a_full_disk_leaves_no_torn_image(tmp_path, frames, formats):
    """The depth image is refused on a disk too small for it, then the grey
    image on one that holds the depth image and little more: each time the
    earlier file stays whole and no temporary file is left."""
    depth_name = f"depth.{formats['depth_format']}"
    sizes = [path.stat().st_size for path in write(frames["sample"], tmp_path / "sizes", formats)]
    pages = -(-sizes[0] // 4096)
    for size, refused in [("60k", depth_name), (f"{4 * (pages + 3)}k", "grey.png")]:
        with small_file_system(tmp_path / f"small-{refused}", size) as directory:
            earlier = {depth_name: b"earlier depth", "grey.png": b"earlier grey"}
            for name, contents in earlier.items():
                (directory / name).write_bytes(contents)
            with pytest.raises(OSError) as caught:
                lf.decode_frame(frames["sample"]).write_images(directory, ALPHA, BETA, **formats)
            assert caught.value.errno == errno.ENOSPC
            assert caught.value.filename == str(directory / refused)
            assert (directory / refused).read_bytes() == earlier[refused]
            if refused == "grey.png":
                assert np.array_equal(read_with_pillow(directory / depth_name), expected_pixels(frames["sample"])[0])
            assert temporary_files(directory) == []


@pytest.mark.parametrize(
    "formats, message",
    [
        ({"depth_format": "jpeg"}, "depth_format must be 'tiff' or 'png', not 'jpeg'"),
        ({"grey_channels": 2}, "grey_channels must be 1 or 3, not 2"),
        ({"compression": "none"}, "compression must be 'small' or 'fast', not 'none'"),
        ({"orientation": "upright"}, "orientation must be 'turned' or 'sensor', not 'upright'"),
        ({"grey_bits": 12}, "grey_bits must be 8 or 16, not 12"),
    ],
)
def test_unknown_formats_raise_valueerror_before_writing(tmp_path, frames, formats, message):
    frame = lf.decode_frame(frames["sample"])
    with pytest.raises(ValueError, match=message):
        frame.write_images(tmp_path, ALPHA, BETA, **formats)
    with pytest.raises(ValueError, match=message):
        frame.write_image_files(tmp_path / "d", tmp_path / "g", ALPHA, BETA, **formats)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "option, flag, names",
    [
        ("depth_format", "--depth-format", _native.DEPTH_FORMATS),
        ("compression", "--compression", _native.COMPRESSIONS),
        ("orientation", "--orientation", _native.ORIENTATIONS),
    ],
)
def test_the_extensions_format_names_are_the_ones_every_face_takes(tmp_path, frames, capsys, option, flag, names):
    """One list of names per option: the extension's writer, convert()'s
    checks and the command take each name the extension lists, and refuse
    another naming exactly those."""
    frame = lf.decode_frame(frames["sample"])
    parser = cli.build_parser(["convert"])
    defaults = {"depth_format": "tiff", "grey_channels": 3, "compression": "small"}
    assert names and all(isinstance(name, str) for name in names)
    for name in names:
        frame.write_image_files(tmp_path / f"depth-{name}", tmp_path / f"grey-{name}", ALPHA, BETA, **{option: name})
        check_image_formats(**{**defaults, option: name})
        assert getattr(parser.parse_args(["convert", "x", flag, name]), option) == name
    listed = " or ".join(repr(name) for name in names)
    native_message = f"{option} must be {listed}, not 'other'"
    with pytest.raises(ValueError, match=f"^{re.escape(native_message)}$"):
        frame.write_image_files(tmp_path / "depth", tmp_path / "grey", ALPHA, BETA, **{option: "other"})
    python_message = f"{option} must be one of {names}, not 'other'"
    with pytest.raises(ValueError, match=f"^{re.escape(python_message)}$"):
        check_image_formats(**{**defaults, option: "other"})
    with pytest.raises(SystemExit) as caught:
        parser.parse_args(["convert", "x", flag, "other"])
    assert caught.value.code == 2
    assert "invalid choice: 'other'" in capsys.readouterr().err


@pytest.mark.parametrize("alpha, beta", [(0.0, 0.0625), (-300.0, 0.5), (1e9, -2.0)])
def test_convert_file_writes_the_bytes_of_opencvs_encoders(tmp_path, frames, alpha, beta):
    """convert_file's files are exactly what OpenCV's own encoders make of the
    expected pixels, with the parameters the exports pass."""
    source = tmp_path / "frame.raw"
    source.write_bytes(frames["sample"])
    larkspur.convert_file(str(source), alpha, beta)
    depth, grey = expected_pixels(frames["sample"], alpha, beta)
    _, depth_bytes = cv2.imencode(".tiff", np.ascontiguousarray(depth, dtype=np.uint16))
    grey_bgr = np.ascontiguousarray(np.repeat(grey[..., None], 3, axis=2))
    _, grey_bytes = cv2.imencode(".png", grey_bgr, [cv2.IMWRITE_PNG_COMPRESSION, 3])
    assert (tmp_path / "depth.tiff").read_bytes() == depth_bytes.tobytes()
    assert (tmp_path / "grey.png").read_bytes() == grey_bytes.tobytes()


CONVERSIONS = [
    ("python", {"depth_format": "png", "grey_channels": 1, "compression": "fast"}),
    ("python", {"depth_format": "tiff", "grey_channels": 1, "compression": "small"}),
    ("command", {"depth_format": "png", "grey_channels": 3, "compression": "small"}),
    ("command", {"depth_format": "tiff", "grey_channels": 1, "compression": "fast"}),
]


@pytest.mark.parametrize(
    "face, formats",
    CONVERSIONS,
    ids=[f"{face}-" + "-".join(map(str, formats.values())) for face, formats in CONVERSIONS],
)
def test_convert_writes_the_formats_it_is_given(tmp_path, frames, face, formats):
    source = tmp_path / "rec"
    source.mkdir()
    for name in frames:
        (source / f"{name}.raw").write_bytes(frames[name])
    out = tmp_path / "out"
    if face == "python":
        report = lf.convert(source, out, alpha=ALPHA, beta=BETA, **formats)
        assert (report.converted, report.failed) == (3, [])
    else:
        options = [f"--{key.replace('_', '-')}={value}" for key, value in formats.items()]
        result = subprocess.run(
            [
                sys.executable,
                "-m",
                "larkspur_frames",
                "convert",
                str(source),
                "-o",
                str(out),
                "--alpha",
                str(ALPHA),
                "--beta",
                str(BETA),
                "-q",
                *options,
            ],
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert (result.returncode, result.stderr) == (0, "")
    for name, frame in frames.items():
        depth, grey = expected_pixels(frame)
        assert np.array_equal(read_with_pillow(out / "depth" / f"{name}.{formats['depth_format']}"), depth)
        grey_image = read_with_pillow(out / "grey" / f"{name}.png")
        assert grey_image.shape == ((320, 240) if formats["grey_channels"] == 1 else (320, 240, 3))
        assert np.array_equal(grey_image if grey_image.ndim == 2 else grey_image[..., 1], grey)
    assert sorted(path.name for path in (out / "depth").iterdir()) == sorted(
        f"{name}.{formats['depth_format']}" for name in frames
    )
    # The index records the formats, and the dataset reads and verifies by them.
    dataset = lf.open_dataset(out)
    assert {item.settings for item in dataset} == {lf.ConversionSettings(ALPHA, BETA, **formats)}
    assert all(
        np.array_equal(item.grey, grey if item.grey.ndim == 2 else np.dstack([grey] * 3))
        for item, grey in ((item, expected_pixels(frames[item.name])[1]) for item in dataset)
    )
    verified = subprocess.run(
        [sys.executable, "-m", "larkspur_frames", "verify", str(out)], capture_output=True, text=True, timeout=120
    )
    assert verified.returncode == 0, verified.stdout + verified.stderr


def test_a_chunk_writes_the_formats_of_its_settings(tmp_path, frames):
    (tmp_path / "f.raw").write_bytes(frames["sample"])
    settings = lf.ConversionSettings(ALPHA, BETA, "png", 1, "fast")
    tasks = lf.conversion.plan(tmp_path / "f.raw", tmp_path / "out", None, "png")
    results = lf.convert_chunk(tasks, settings, "tag")
    assert [result.outcome for result in results] == ["converted"]
    assert read_with_pillow(tmp_path / "out" / "depth" / "f.png").dtype == np.uint16
    assert read_with_pillow(tmp_path / "out" / "grey" / "f.png").shape == (320, 240)
    assert lf.ConversionSettings(ALPHA, BETA)[2:7] == ("tiff", 3, "small", "turned", 8)


@pytest.mark.parametrize("formats", [{"depth_format": "exr"}, {"grey_channels": 4}, {"compression": 9}])
def test_convert_refuses_unknown_formats_before_any_work(tmp_path, frames, formats):
    (tmp_path / "f.raw").write_bytes(frames["sample"])
    with pytest.raises(ValueError):
        lf.convert(tmp_path / "f.raw", tmp_path / "out", **formats)
    assert not (tmp_path / "out").exists()
