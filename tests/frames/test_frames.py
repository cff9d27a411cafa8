"""larkspur_frames: frames whose planes are read-only NumPy arrays over the
frame's own memory, checked against an independent decoding and against
larkspur itself; its failures as Python's own exceptions; the interpreter
lock released while it reads, decodes and writes."""

import array
import errno
import fcntl
import gc
import json
import mmap
import os
import pathlib
import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest
from PIL import Image

import frame_writer
import larkspur
import larkspur_frames as lf
import reference
from conftest import frame_outside_tmp_path, run_python

FRAME_SIZE = frame_writer.FRAME_SIZE


def every_raw_depth_frame() -> bytes:
    """A frame whose raw depth takes each of the 65536 values at least once."""
    raw = np.arange(frame_writer.PLANE_SIZE) % 65536
    grey = np.random.default_rng(11).integers(0, 4096, frame_writer.PLANE_SIZE, dtype=np.uint16)
    grey = frame_writer.set_info(grey, info_byte_0=255, info_byte_1=0, info_word=0xFFFFFF)
    return frame_writer.frame_from_raw_depth(raw, grey)


@pytest.fixture(scope="module")
def frames(sample_bytes) -> dict:
    return {
        "sample": sample_bytes,
        "random": np.random.default_rng(5).integers(0, 256, FRAME_SIZE, dtype=np.uint8).tobytes(),
        "zeros": bytes(FRAME_SIZE),
        "ones": b"\xff" * FRAME_SIZE,
        "every raw depth": every_raw_depth_frame(),
    }


def write_frame(directory: pathlib.Path, data: bytes, name: str = "frame.raw") -> pathlib.Path:
    path = directory / name
    path.write_bytes(data)
    return path


def frame_values(frame) -> tuple:
    return (
        frame.depth.ravel().tolist(),
        frame.grey.ravel().tolist(),
        frame.info_byte_1,
        frame.info_byte_0,
        frame.info_word,
    )


def data_address(plane: np.ndarray) -> int:
    return plane.__array_interface__["data"][0]


# --- values --------------------------------------------------------------------

FRAME_NAMES = ["sample", "random", "zeros", "ones", "every raw depth"]


@pytest.mark.parametrize("name", FRAME_NAMES)
@pytest.mark.parametrize("source", ["read_frame", "decode_frame"])
def test_values_match_an_independent_decoding_and_read_raw_file(tmp_path, frames, name, source):
    data = frames[name]
    path = write_frame(tmp_path, data)
    frame = lf.read_frame(path) if source == "read_frame" else lf.decode_frame(data)
    depth, grey, info_byte_1, info_byte_0, info_word = reference.decode(data)
    for plane in (frame.depth, frame.grey):
        assert type(plane) is np.ndarray
        assert plane.dtype == np.uint16 and plane.shape == (240, 320) and plane.flags.c_contiguous
    assert np.array_equal(frame.depth.ravel(), depth)
    assert np.array_equal(frame.grey.ravel(), grey)
    assert (frame.info_byte_1, frame.info_byte_0, frame.info_word) == (info_byte_1, info_byte_0, info_word)
    assert all(type(value) is int for value in (frame.info_byte_1, frame.info_byte_0, frame.info_word))
    assert frame_values(frame) == larkspur.read_raw_file(str(path))


def test_every_raw_depth_is_combined_as_read_raw_file_combines_it(tmp_path, frames):
    frame = lf.decode_frame(frames["every raw depth"])
    raw = np.arange(frame_writer.PLANE_SIZE) % 65536
    assert np.array_equal(frame.depth.ravel(), reference.combined_depth(raw))
    assert (frame.depth.min(), frame.depth.max()) == (0, 18219)
    assert (frame.info_byte_1, frame.info_byte_0, frame.info_word) == (0, 255, 0xFFFFFF)


@pytest.mark.parametrize(
    "name, expected",
    [
        ("sample", None),
        ("zeros", "<Frame 320x240, depth none, info_word 0>"),
        ("every raw depth", "<Frame 320x240, depth 1..18219, info_word 16777215>"),
    ],
)
def test_repr_shows_the_size_the_depth_range_and_the_info_word(frames, name, expected):
    if expected is None:
        depth, _, _, _, info_word = reference.decode(frames[name])
        measured = depth[depth > 0]
        expected = f"<Frame 320x240, depth {measured.min()}..{measured.max()}, info_word {info_word}>"
    assert repr(lf.decode_frame(frames[name])) == expected


# --- arrays over the frame's memory ----------------------------------------------


def test_every_access_views_the_same_memory(sample_bytes):
    frame = lf.decode_frame(sample_bytes)
    for plane in ("depth", "grey"):
        first, second = getattr(frame, plane), getattr(frame, plane)
        assert data_address(first) == data_address(second)
        assert np.shares_memory(first, second)
    assert not np.shares_memory(frame.depth, frame.grey)


def test_an_array_holds_a_reference_to_its_frame(sample_bytes):
    frame = lf.decode_frame(sample_bytes)
    before = sys.getrefcount(frame)
    depth = frame.depth
    assert sys.getrefcount(frame) == before + 1
    assert depth.base is not None
    del depth
    gc.collect()
    assert sys.getrefcount(frame) == before


def test_arrays_outlive_their_frame(frames):
    frame = lf.decode_frame(frames["sample"])
    depth, grey = frame.depth, frame.grey
    expected_depth, expected_grey = depth.copy(), grey.copy()
    del frame
    gc.collect()
    # New frames would take the freed memory if the arrays had not kept it.
    others = [lf.decode_frame(frames["every raw depth"]) for _ in range(8)]
    assert np.array_equal(depth, expected_depth) and np.array_equal(grey, expected_grey)
    assert len(others) == 8


@pytest.mark.parametrize("plane", ["depth", "grey"])
@pytest.mark.parametrize(
    "write",
    [
        lambda a: a.__setitem__((0, 0), 1),
        lambda a: a.fill(0),
        lambda a: np.add(a, 1, out=a),
        lambda a: a.setflags(write=True),
        lambda a: a.ravel().__setitem__(0, 1),
        lambda a: a.base.__setitem__(0, 1),
    ],
    ids=["item", "fill", "ufunc out", "setflags", "ravel", "base"],
)
def test_planes_cannot_be_written(sample_bytes, plane, write):
    frame = lf.decode_frame(sample_bytes)
    array_ = getattr(frame, plane)
    before = array_.copy()
    assert array_.flags.writeable is False
    with pytest.raises((ValueError, TypeError)):
        write(array_)
    assert np.array_equal(getattr(frame, plane), before)


def test_a_decoded_frame_keeps_no_tie_to_its_buffer(sample_bytes):
    data = bytearray(sample_bytes)
    frame = lf.decode_frame(data)
    expected = frame_values(frame)
    data[:] = bytes(FRAME_SIZE)
    data.extend(b"more")
    assert frame_values(frame) == expected


# --- buffers and paths -----------------------------------------------------------


def with_mmap(data: bytes, tmp_path: pathlib.Path):
    path = write_frame(tmp_path, data, "mapped.raw")
    with open(path, "rb") as file:
        return mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)


BUFFER_KINDS = {
    "bytes": lambda data, _: data,
    "bytearray": lambda data, _: bytearray(data),
    "memoryview": lambda data, _: memoryview(data),
    "memoryview of a slice": lambda data, _: memoryview(b"xy" + data + b"z")[2:-1],
    "mmap": with_mmap,
    "numpy uint8": lambda data, _: np.frombuffer(data, dtype=np.uint8),
    "numpy uint16": lambda data, _: np.frombuffer(data, dtype=np.uint16),
    "numpy uint8 (720, 480)": lambda data, _: np.frombuffer(data, dtype=np.uint8).reshape(720, 480).copy(),
    "array.array": lambda data, _: array.array("B", data),
}


@pytest.mark.parametrize("kind", BUFFER_KINDS)
def test_every_kind_of_buffer_decodes_alike(tmp_path, sample_bytes, kind):
    expected = frame_values(lf.decode_frame(sample_bytes))
    buffer = BUFFER_KINDS[kind](sample_bytes, tmp_path)
    assert frame_values(lf.decode_frame(buffer)) == expected
    assert frame_values(lf.decode_frame(data=buffer)) == expected


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda data: np.frombuffer(data * 2, dtype=np.uint8)[::2], ValueError),
        (lambda data: memoryview(data * 2)[::2], BufferError),
        (lambda data: np.frombuffer(data * 2, dtype=np.uint8).reshape(2 * 720, 480)[::2], ValueError),
    ],
    ids=["numpy step 2", "memoryview step 2", "numpy every other line"],
)
def test_a_non_contiguous_buffer_is_refused(sample_bytes, make, error):
    with pytest.raises(error):
        lf.decode_frame(make(sample_bytes))


class BytesPath:
    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


PATH_KINDS = {
    "str": str,
    "bytes": os.fsencode,
    "pathlib.Path": pathlib.Path,
    "PathLike giving bytes": BytesPath,
}


@pytest.mark.parametrize("kind", PATH_KINDS)
@pytest.mark.parametrize("name", ["frame.raw", "kärmé ø.raw", b"\xff\xfe.raw"])
def test_every_kind_of_path_reads_the_frame(tmp_path, sample_bytes, kind, name):
    path = tmp_path / os.fsdecode(name)
    path.write_bytes(sample_bytes)
    assert frame_values(lf.read_frame(PATH_KINDS[kind](path))) == frame_values(lf.decode_frame(sample_bytes))
    assert frame_values(lf.read_frame(path=PATH_KINDS[kind](path))) == frame_values(lf.decode_frame(sample_bytes))


@pytest.mark.parametrize("kind", PATH_KINDS)
@pytest.mark.parametrize(
    "name",
    ["frame.raw", "take.2.raw", "plain", "ends.", ".hidden", ".hidden.raw", "..raw", "...", "kärmé ø.raw", b"\xff.raw"],
)
def test_a_frame_read_from_a_file_is_named_as_splitext_names_its_stem(tmp_path, sample_bytes, kind, name):
    folder = tmp_path / "a.folder"
    folder.mkdir()
    path = folder / os.fsdecode(name)
    path.write_bytes(sample_bytes)
    assert lf.read_frame(PATH_KINDS[kind](path)).name == os.path.splitext(os.path.basename(os.fsdecode(path)))[0]


def test_a_symbolic_link_reads_its_target(tmp_path, sample_bytes):
    link = tmp_path / "link.raw"
    link.symlink_to(write_frame(tmp_path, sample_bytes))
    assert frame_values(lf.read_frame(link)) == frame_values(lf.decode_frame(sample_bytes))


SET_PIPE_SIZE = getattr(fcntl, "F_SETPIPE_SZ", 1031)  # Linux's number, for Python 3.9


def filled_pipe(data: bytes) -> int:
    """The read end of a pipe that holds `data` and has no writer left, so it
    is read without a second thread."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, SET_PIPE_SIZE, max(len(data), 4096))
    os.write(write_end, data)
    os.close(write_end)
    return read_end


@pytest.mark.parametrize("length", [0, 1000, FRAME_SIZE, 3 * FRAME_SIZE])
def test_a_pipe_is_refused_whatever_it_holds(length):
    # Frames are read from regular files only, with one positioned read, as
    # recordings read them: a pipe is refused before anything is read from it.
    read_end = filled_pipe(bytes(length))
    try:
        with pytest.raises(ValueError) as caught:
            lf.read_frame(f"/dev/fd/{read_end}")
        assert len(os.read(read_end, 4 * FRAME_SIZE)) == length
    finally:
        os.close(read_end)
    assert str(caught.value) == f"/dev/fd/{read_end} is a FIFO, not a regular file, so it holds no frame"


# --- pickling --------------------------------------------------------------------


@pytest.mark.parametrize("name", FRAME_NAMES)
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickled_frames_come_back_equal(tmp_path, frames, name, protocol):
    frame = lf.read_frame(write_frame(tmp_path, frames[name]))
    copy = pickle.loads(pickle.dumps(frame, protocol=protocol))
    assert type(copy) is lf.Frame
    assert frame_values(copy) == frame_values(frame)
    assert repr(copy) == repr(frame)
    assert copy.depth.flags.writeable is False and not np.shares_memory(copy.depth, frame.depth)


PLANE = b"\0" * 153600


@pytest.mark.parametrize(
    "state, error, match",
    [
        ((b"\0" * 10, PLANE, 0, 0, 0), ValueError, "76800"),
        ((PLANE, PLANE + b"\0", 0, 0, 0), ValueError, "76800"),
        ((PLANE, PLANE, 256, 0, 0), ValueError, "information"),
        ((PLANE, PLANE, 0, -1, 0), ValueError, "information"),
        ((PLANE, PLANE, 0, 0, 1 << 24), ValueError, "information"),
        ((PLANE, PLANE, 0, 0, -1), TypeError, "incompatible"),
        ((PLANE, PLANE, 0, 0), TypeError, "incompatible"),
        ((PLANE, "text", 0, 0, 0), TypeError, "incompatible"),
    ],
    ids=[
        "short depth",
        "long grey",
        "info_byte_1 256",
        "info_byte_0 -1",
        "info_word 2**24",
        "info_word -1",
        "four values",
        "grey as str",
    ],
)
def test_a_pickled_state_that_no_frame_gives_is_refused(state, error, match):
    # The way pickle builds a frame: an empty instance, then its state.
    with pytest.raises(error, match=match):
        lf.Frame.__new__(lf.Frame).__setstate__(state)


# --- failures ----------------------------------------------------------------------


@pytest.mark.parametrize("kind", PATH_KINDS)
@pytest.mark.parametrize(
    "make, error, number",
    [
        (lambda d: d / "missing.raw", FileNotFoundError, errno.ENOENT),
        (lambda d: d, IsADirectoryError, errno.EISDIR),
        (lambda d: d / "dangling.raw", FileNotFoundError, errno.ENOENT),
        (lambda d: d / "frame.raw" / "below", NotADirectoryError, errno.ENOTDIR),
        (lambda d: d / ("x" * 300), OSError, errno.ENAMETOOLONG),
    ],
    ids=["missing", "directory", "dangling link", "below a file", "name too long"],
)
def test_a_file_that_cannot_be_read_raises_the_oserror_of_its_errno(tmp_path, sample_bytes, kind, make, error, number):
    write_frame(tmp_path, sample_bytes)
    (tmp_path / "dangling.raw").symlink_to(tmp_path / "gone.raw")
    path = PATH_KINDS[kind](make(tmp_path))
    with pytest.raises(OSError) as caught:
        lf.read_frame(path)
    assert type(caught.value) is error
    assert caught.value.errno == number
    assert caught.value.filename == os.fspath(path)
    assert type(caught.value.filename) is type(os.fspath(path))
    assert caught.value.strerror == os.strerror(number)
    assert str(caught.value) == f"[Errno {number}] {os.strerror(number)}: {os.fspath(path)!r}"


def test_an_empty_path_is_not_found():
    with pytest.raises(FileNotFoundError) as caught:
        lf.read_frame("")
    assert (caught.value.errno, caught.value.filename) == (errno.ENOENT, "")


UNPRIVILEGED_READ = """
import json, os, sys
import larkspur_frames
read_frame = larkspur_frames.read_frame  # loads the extension while the process may still reach it
os.setgid(65534)
os.setuid(65534)
try:
    read_frame(sys.argv[1])
except OSError as failure:
    print(json.dumps([type(failure).__name__, failure.errno, failure.filename]))
"""


@pytest.mark.parametrize("directory_mode, file_mode", [(0o755, 0o000), (0o700, 0o644)], ids=["file", "directory"])
def test_a_frame_the_process_may_not_read_raises_permissionerror(sample_bytes, directory_mode, file_mode):
    with frame_outside_tmp_path(sample_bytes, directory_mode, file_mode) as (_, path):
        if os.geteuid() == 0:
            result = run_python(UNPRIVILEGED_READ, path)
            assert result.returncode == 0 and result.stderr == "", result.stderr
            assert json.loads(result.stdout) == ["PermissionError", errno.EACCES, path]
        else:
            with pytest.raises(PermissionError) as caught:
                lf.read_frame(path)
            assert (caught.value.errno, caught.value.filename) == (errno.EACCES, path)


@pytest.mark.parametrize("length", [0, 1, FRAME_SIZE - 1, FRAME_SIZE + 1, 2 * FRAME_SIZE])
def test_a_file_of_the_wrong_size_raises_valueerror_with_both_sizes_and_the_path(tmp_path, length):
    path = write_frame(tmp_path, bytes(length))
    with pytest.raises(ValueError) as caught:
        lf.read_frame(path)
    assert str(caught.value) == f"{path} holds {length} bytes, but a frame is 345600 bytes"


@pytest.mark.parametrize("length", [0, 1, FRAME_SIZE - 1, FRAME_SIZE + 1, 2 * FRAME_SIZE])
def test_a_buffer_of_the_wrong_size_raises_valueerror_with_both_sizes(length):
    with pytest.raises(ValueError) as caught:
        lf.decode_frame(bytes(length))
    assert str(caught.value) == f"the buffer holds {length} bytes, but a frame is 345600 bytes"


def test_an_endless_device_fails_at_once():
    with pytest.raises(ValueError) as caught:
        lf.read_frame("/dev/zero")
    assert str(caught.value) == "/dev/zero is a character device, not a regular file, so it holds no frame"


@pytest.mark.parametrize(
    "call",
    [
        lambda: lf.read_frame(12),
        lambda: lf.read_frame(None),
        lambda: lf.read_frame(["frame.raw"]),
        lambda: lf.read_frame(),
        lambda: lf.read_frame("a", "b"),
        lambda: lf.read_frame(file="frame.raw"),
        lambda: lf.decode_frame(12),
        lambda: lf.decode_frame("x" * FRAME_SIZE),
        lambda: lf.decode_frame(None),
        lambda: lf.decode_frame(),
        lambda: lf.Frame(),
    ],
)
def test_arguments_of_the_wrong_type_raise_typeerror(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize(
    "call",
    [
        lambda f, d: f.write_images(12, 0.0, 1.0),
        lambda f, d: f.write_images(d, "0", 1.0),
        lambda f, d: f.write_images(d, 0.0, None),
        lambda f, d: f.write_images(d, 0.0),
        lambda f, d: f.write_image_files(d / "depth.tiff", None, 0.0, 1.0),
        lambda f, d: f.write_image_files(d / "depth.tiff", d / "grey.png", 0.0, 1.0, temp_tag=b"tag"),
    ],
)
def test_write_arguments_of_the_wrong_type_raise_typeerror(tmp_path, sample_bytes, call):
    with pytest.raises(TypeError):
        call(lf.decode_frame(sample_bytes), tmp_path)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("call", [lambda: lf.read_frame("frame\0.raw"), lambda: lf.read_frame(b"frame\0.raw")])
def test_a_path_holding_nul_raises_valueerror(call):
    with pytest.raises(ValueError, match="null"):
        call()


@pytest.mark.parametrize("kind", PATH_KINDS)
@pytest.mark.parametrize(
    "paths, error, number, failed",
    [
        (lambda d: (d / "missing" / "depth.tiff", d / "grey.png"), FileNotFoundError, errno.ENOENT, 0),
        (lambda d: (d / "depth.tiff", d / "missing" / "grey.png"), FileNotFoundError, errno.ENOENT, 1),
        (lambda d: (d / "file" / "depth.tiff", d / "grey.png"), NotADirectoryError, errno.ENOTDIR, 0),
        (lambda d: (d / "depth.tiff", d / "file" / "grey.png"), NotADirectoryError, errno.ENOTDIR, 1),
    ],
    ids=["depth in a missing directory", "grey in a missing directory", "depth below a file", "grey below a file"],
)
def test_a_failed_write_raises_the_oserror_of_its_errno(tmp_path, sample_bytes, kind, paths, error, number, failed):
    (tmp_path / "file").write_bytes(b"")
    depth_path, grey_path = (PATH_KINDS[kind](path) for path in paths(tmp_path))
    with pytest.raises(OSError) as caught:
        lf.decode_frame(sample_bytes).write_image_files(depth_path, grey_path, 0.0, 1.0)
    assert type(caught.value) is error and caught.value.errno == number
    # The filename is the path as given, in the type os.fspath gives it.
    filename = os.fspath((depth_path, grey_path)[failed])
    assert caught.value.filename == filename and type(caught.value.filename) is type(filename)
    assert str(caught.value) == f"[Errno {number}] {os.strerror(number)}: {filename!r}"
    # The depth image is written first, and stays when the grey one fails.
    assert (tmp_path / "depth.tiff").exists() == (failed == 1)


@pytest.mark.parametrize("kind", PATH_KINDS)
def test_write_images_into_a_missing_directory(tmp_path, sample_bytes, kind):
    with pytest.raises(FileNotFoundError) as caught:
        lf.decode_frame(sample_bytes).write_images(PATH_KINDS[kind](tmp_path / "missing"), 0.0, 1.0)
    assert caught.value.errno == errno.ENOENT
    expected = os.fspath(PATH_KINDS[kind](tmp_path / "missing" / "depth.tiff"))
    assert caught.value.filename == expected and type(caught.value.filename) is type(expected)


def test_images_never_replace_the_frame_they_came_from(tmp_path, sample_bytes):
    source = write_frame(tmp_path, sample_bytes, "grey.png")
    with pytest.raises(ValueError) as caught:
        lf.read_frame(source).write_images(tmp_path, 0.0, 1.0)
    assert str(caught.value) == f"the image path names the frame's own file: {str(source)!r}"
    assert source.read_bytes() == sample_bytes
    assert sorted(os.listdir(tmp_path)) == ["grey.png"]


UNINITIALISED_CALLS = {
    "depth": lambda f, d: f.depth,
    "grey": lambda f, d: f.grey,
    "info_byte_1": lambda f, d: f.info_byte_1,
    "info_byte_0": lambda f, d: f.info_byte_0,
    "info_word": lambda f, d: f.info_word,
    "repr": lambda f, d: repr(f),
    "_repr_png_": lambda f, d: f._repr_png_(),
    "write_images": lambda f, d: f.write_images(d, 0.0, 1.0),
    "write_image_files": lambda f, d: f.write_image_files(d / "d.tiff", d / "g.png", 0.0, 1.0),
    "pickle": lambda f, d: pickle.dumps(f),
    "preview": lambda f, d: lf.preview(f),
    "contact_sheet": lambda f, d: lf.contact_sheet([f], ["f"]),
}


@pytest.mark.parametrize("call", UNINITIALISED_CALLS.values(), ids=UNINITIALISED_CALLS.keys())
def test_a_frame_made_by_new_alone_is_a_type_error_saying_so(tmp_path, capfd, call):
    frame = lf.Frame.__new__(lf.Frame)
    with pytest.raises(TypeError, match="Frame is not initialised"):
        call(frame, tmp_path)
    assert capfd.readouterr().err == ""
    assert os.listdir(tmp_path) == []


class FloatFails:
    def __float__(self):
        raise ZeroDivisionError("my own failure")


class Halves:
    def __float__(self):
        return 0.5


NUMBERS = [
    # (alpha or beta, what happens)
    (FloatFails(), ZeroDivisionError),
    (10**400, OverflowError),
    ("0.5", TypeError),
    ("x", TypeError),
    (None, TypeError),
    (b"1", TypeError),
    (1j, TypeError),
    (Halves(), None),
    (np.float32(0.5), None),
    (1, None),
    (True, None),
]


@pytest.mark.parametrize("parameter", ["alpha", "beta"])
@pytest.mark.parametrize("writer", ["write_images", "write_image_files", "convert"])
@pytest.mark.parametrize("value, error", NUMBERS, ids=[repr(case[0])[:20] for case in NUMBERS])
def test_alpha_and_beta_are_numbers_whose_own_failures_pass_on(tmp_path, sample_bytes, parameter, writer, value, error):
    frame = lf.decode_frame(sample_bytes)
    numbers = {"alpha": 0.0, "beta": 1.0, parameter: value}
    if writer == "convert":  # takes what the frame's writers take, and records it
        (tmp_path / "rec").mkdir()
        (tmp_path / "rec" / "f.raw").write_bytes(sample_bytes)
        converted = {"rec", "out"} if error is None else {"rec"}
        if error is None:
            lf.convert(tmp_path / "rec", tmp_path / "out", **numbers)
            assert set(os.listdir(tmp_path)) == converted
            return
        with pytest.raises(error) as caught:
            lf.convert(tmp_path / "rec", tmp_path / "out", **numbers)
        assert set(os.listdir(tmp_path)) == converted
        if error is TypeError:
            assert str(caught.value) == f"{parameter} must be a real number, not {type(value).__name__}"
        return
    if writer == "write_images":
        write = lambda: frame.write_images(tmp_path, **numbers)  # noqa: E731
    else:
        write = lambda: frame.write_image_files(tmp_path / "depth.tiff", tmp_path / "grey.png", **numbers)  # noqa: E731
    if error is None:
        write()
        assert sorted(os.listdir(tmp_path)) == ["depth.tiff", "grey.png"]
        return
    with pytest.raises(error) as caught:
        write()
    if error is TypeError:
        assert str(caught.value) == f"{parameter} must be a real number, not {type(value).__name__}"
    elif error is ZeroDivisionError:
        assert str(caught.value) == "my own failure"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("tag", ["a/b", "/abs", "..", "a..b", "../up", "a\0b", ""])
def test_a_temporary_tag_that_is_no_plain_name_is_refused(tmp_path, sample_bytes, tag):
    (tmp_path / "out").mkdir()
    with pytest.raises(ValueError, match="temp_tag"):
        lf.decode_frame(sample_bytes).write_image_files(
            tmp_path / "out" / "depth.tiff", tmp_path / "out" / "grey.png", 0.0, 1.0, temp_tag=tag
        )
    assert sorted(os.listdir(tmp_path)) == ["out"] and os.listdir(tmp_path / "out") == []


FAILING_CALLS = """
import sys
import larkspur_frames as lf
frame = lf.decode_frame(bytes(lf.FRAME_SIZE))
calls = [
    lambda: lf.read_frame(sys.argv[1] + "/missing.raw"),
    lambda: lf.read_frame(sys.argv[1]),
    lambda: lf.read_frame(sys.argv[1] + "/short.raw"),
    lambda: lf.read_frame("/dev/zero"),
    lambda: lf.read_frame(12),
    lambda: lf.decode_frame(b"short"),
    lambda: lf.decode_frame(12),
    lambda: frame.write_images(sys.argv[1] + "/missing", 0.0, 1.0),
    lambda: frame.write_image_files(sys.argv[1] + "/depth.tiff", sys.argv[1] + "/missing/grey.png", 0.0, 1.0),
    lambda: lf.Frame.__new__(lf.Frame).__setstate__((b"", b"", 0, 0, 0)),
]
for call in calls:
    try:
        call()
    except Exception as failure:
        print(type(failure).__name__)
    else:
        print("no failure")
"""


def test_failures_write_nothing_to_standard_error(tmp_path):
    (tmp_path / "short.raw").write_bytes(b"short")
    result = run_python(FAILING_CALLS, str(tmp_path))
    assert result.stderr == ""
    assert result.stdout.split() == [
        "FileNotFoundError",
        "IsADirectoryError",
        "ValueError",
        "ValueError",
        "TypeError",
        "ValueError",
        "TypeError",
        "FileNotFoundError",
        "FileNotFoundError",
        "ValueError",
    ]


# --- images ------------------------------------------------------------------------


def image_pixels(path: pathlib.Path) -> np.ndarray:
    with Image.open(path) as image:
        return np.asarray(image)


@pytest.mark.parametrize("name", ["sample", "random", "every raw depth"])
@pytest.mark.parametrize("alpha, beta", [(0.0, 0.0625), (10.0, 0.125), (-300.0, 0.5), (0.5, 1.0), (1e9, -2.0)])
def test_images_have_the_pixels_of_convert_file(tmp_path, frames, name, alpha, beta):
    converted, written = tmp_path / "converted", tmp_path / "written"
    converted.mkdir()
    written.mkdir()
    source = write_frame(converted, frames[name])
    larkspur.convert_file(str(source), alpha, beta)
    lf.read_frame(source).write_images(written, alpha, beta)
    for image in ("depth.tiff", "grey.png"):
        assert np.array_equal(image_pixels(written / image), image_pixels(converted / image)), image
    assert sorted(os.listdir(written)) == ["depth.tiff", "grey.png"]


@pytest.mark.parametrize("kind", PATH_KINDS)
def test_images_go_to_the_paths_given(tmp_path, sample_bytes, kind):
    source = write_frame(tmp_path, sample_bytes)
    larkspur.convert_file(str(source), 0.0, 0.0625)
    frame = lf.decode_frame(sample_bytes)
    frame.write_image_files(
        PATH_KINDS[kind](tmp_path / "d.tiff"), PATH_KINDS[kind](tmp_path / "g.png"), 0.0, 0.0625, temp_tag="mine"
    )
    (tmp_path / "out").mkdir()
    frame.write_images(PATH_KINDS[kind](tmp_path / "out"), alpha=0.0, beta=0.0625)
    assert (tmp_path / "d.tiff").read_bytes() == (tmp_path / "out/depth.tiff").read_bytes()
    assert np.array_equal(image_pixels(tmp_path / "d.tiff"), image_pixels(tmp_path / "depth.tiff"))
    assert (tmp_path / "g.png").read_bytes() == (tmp_path / "out/grey.png").read_bytes()
    assert np.array_equal(image_pixels(tmp_path / "g.png"), image_pixels(tmp_path / "grey.png"))
    assert not [name for name in os.listdir(tmp_path) if "mine" in name]


# --- the interpreter lock ---------------------------------------------------------


def test_threads_reading_and_decoding_different_frames_get_their_own(tmp_path):
    datas = [frame_writer.sample_frame(seed=seed) for seed in range(8)]
    paths = [write_frame(tmp_path, data, f"frame{index}.raw") for index, data in enumerate(datas)]
    expected = [frame_values(lf.decode_frame(data)) for data in datas]
    assert len({repr(values[0][:1000]) for values in expected}) == 8
    failures = []
    start = threading.Barrier(8)

    def work(index):
        start.wait()
        for round_ in range(20):
            frame = lf.read_frame(paths[index]) if (index + round_) % 2 else lf.decode_frame(datas[index])
            if frame_values(frame) != expected[index]:
                failures.append((index, round_))

    threads = [threading.Thread(target=work, args=(index,)) for index in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def run_with_deadline(code: str, *args: str) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter that is stopped after 60 seconds, so a
    call that keeps the interpreter lock while it blocks fails the test
    instead of hanging it."""
    try:
        return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the interpreter hung: {expired.stdout!r} {expired.stderr!r}")


FIFO_WITHOUT_A_WRITER = """
import sys
import larkspur_frames as lf
try:
    lf.read_frame(sys.argv[1])
except ValueError as failure:
    print(failure)
"""


def test_a_fifo_without_a_writer_is_refused_without_waiting(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    result = run_with_deadline(FIFO_WITHOUT_A_WRITER, str(tmp_path / "fifo"))
    assert (result.stdout, result.stderr) == (
        f"{tmp_path}/fifo is a FIFO, not a regular file, so it holds no frame\n",
        "",
    )


def test_a_fifo_that_holds_a_frame_is_refused_and_left_unread(tmp_path, sample_bytes):
    os.mkfifo(tmp_path / "fifo")
    # Open for reading and writing, the FIFO has a writer without blocking.
    descriptor = os.open(tmp_path / "fifo", os.O_RDWR | os.O_NONBLOCK)
    try:
        os.write(descriptor, sample_bytes[:4096])
        with pytest.raises(ValueError, match="is a FIFO, not a regular file"):
            lf.read_frame(tmp_path / "fifo")
        assert os.read(descriptor, 8192) == sample_bytes[:4096]
    finally:
        os.close(descriptor)
