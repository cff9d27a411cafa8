"""Frames in data pipelines: names and positions, recordings indexed by name,
list and slice and sent to worker processes, stacks of planes, and point
clouds, in the API and through `larkspur points`."""

import csv
import multiprocessing
import operator
import os
import pathlib
import pickle
import re
import subprocess
import sys

import numpy as np
import plyfile
import pytest
from PIL import Image

import frame_writer
import larkspur_frames as lf

FRAME_SIZE = frame_writer.FRAME_SIZE
ROWS, COLUMNS = frame_writer.ROWS, frame_writer.COLUMNS


def random_frame(seed: int, zeros: float = 0.2) -> bytes:
    """A frame of random depths, about `zeros` of them 0, and random grey values."""
    rng = np.random.default_rng(seed)
    raw = rng.integers(1, 65536, frame_writer.PLANE_SIZE)
    raw[rng.random(frame_writer.PLANE_SIZE) < zeros] = 0
    return frame_writer.frame_from_raw_depth(raw, rng.integers(0, 4096, frame_writer.PLANE_SIZE))


@pytest.fixture(scope="module")
def frames() -> list:
    return [random_frame(seed) for seed in range(6)]


FOLDER_NAMES = ["run1/f1", "run1/f2", "run2/f2", "run2/f10", "run10/a", "z"]


@pytest.fixture
def folder(tmp_path, frames):
    for name, data in zip(FOLDER_NAMES, frames):
        path = tmp_path / "rec" / f"{name}.raw"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return lf.open_recording(tmp_path / "rec")


@pytest.fixture
def stream(tmp_path, frames):
    (tmp_path / "take.bin").write_bytes(b"".join(frames))
    return lf.open_recording(tmp_path / "take.bin")


STREAM_NAMES = [f"take/{index:06d}" for index in range(6)]


def same_frame(frame, data: bytes) -> bool:
    expected = lf.decode_frame(data)
    return np.array_equal(frame.depth, expected.depth) and np.array_equal(frame.grey, expected.grey)


# --- names and positions -------------------------------------------------------------------------------------


@pytest.mark.parametrize("kind, names", [("folder", FOLDER_NAMES), ("stream", STREAM_NAMES)])
def test_frames_carry_their_name_and_position(request, frames, kind, names):
    recording = request.getfixturevalue(kind)
    assert recording.names == names
    for position, (frame, data) in enumerate(zip(recording, frames)):
        assert (frame.name, frame.position) == (names[position], position)
        assert same_frame(frame, data)
    assert recording[names[3]].position == 3
    assert same_frame(recording[names[3]], frames[3])


@pytest.mark.parametrize("kind", ["folder", "stream"])
@pytest.mark.parametrize(
    "key, positions",
    [
        (slice(1, 4), [1, 2, 3]),
        (slice(None, None, -2), [5, 3, 1]),
        ([0, 5, 2], [0, 5, 2]),
        ((4, -1), [4, 5]),
        (np.array([3, 3]), [3, 3]),
        (range(2), [0, 1]),
        ([], []),
    ],
)
def test_sub_recordings_keep_the_positions_of_their_frames(request, frames, kind, key, positions):
    recording = request.getfixturevalue(kind)
    part = recording[key]
    assert isinstance(part, lf.Recording)
    assert (len(part), part.names, list(part.positions)) == (
        len(positions),
        [recording.names[p] for p in positions],
        positions,
    )
    assert [frame.position for frame in part] == positions
    assert all(same_frame(frame, frames[p]) for frame, p in zip(part, positions))
    if positions:
        assert part[part.names[-1]].position == positions[-1]
        assert [frame.position for frame in part[::-1][:1]] == positions[-1:]


def test_names_and_indices_mix_in_a_list(folder):
    assert list(folder[["run2/f10", 0, np.int64(-1)]].positions) == [3, 0, 5]


@pytest.mark.parametrize(
    "key, error",
    [
        ("run3/f1", KeyError),
        ("run1/f1.raw", KeyError),
        (6, IndexError),
        (-7, IndexError),
        ([0, 6], IndexError),
        (1.5, TypeError),
        ([0.5], TypeError),
        (b"z", TypeError),
        (None, TypeError),
    ],
)
def test_bad_keys(folder, key, error):
    with pytest.raises(error):
        folder[key]


def test_frames_outside_recordings(sample_file, sample_bytes):
    read = lf.read_frame(sample_file)
    assert (read.name, read.position) == ("frame", None)
    made = lf.decode_frame(sample_bytes)
    assert (made.name, made.position) == (None, None)


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_a_pickled_frame_keeps_its_name_and_position(stream, protocol):
    frame = stream[4]
    again = pickle.loads(pickle.dumps(frame, protocol=protocol))
    assert (again.name, again.position, again.info_word) == ("take/000004", 4, frame.info_word)
    assert np.array_equal(again.depth, frame.depth) and np.array_equal(again.grey, frame.grey)


def test_a_frame_pickled_before_names_unpickles(stream):
    frame = stream[1]
    planes_only = frame.__getstate__()[0]  # what a frame pickled before names and positions holds
    old = lf.Frame.__new__(lf.Frame)
    old.__setstate__(planes_only)
    assert (old.name, old.position) == (None, None)
    assert np.array_equal(old.depth, frame.depth)


# --- recordings that travel ---------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["folder", "stream"])
def test_recordings_read_in_spawned_workers(request, frames, kind):
    recording = request.getfixturevalue(kind)
    part = recording[[5, 1, 3]]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        read = pool.starmap(operator.getitem, [(recording, 0), (recording, recording.names[2]), (part, 0), (part, 2)])
        lengths = pool.map(len, [recording, part])
    assert [(frame.name, frame.position) for frame in read] == [(recording.names[p], p) for p in (0, 2, 5, 3)]
    assert all(same_frame(frame, frames[p]) for frame, p in zip(read, (0, 2, 5, 3)))
    assert lengths == [6, 3]


def test_a_pickled_recording_holds_paths_and_positions_not_pixels(tmp_path):
    path = tmp_path / "long.bin"
    with open(path, "wb") as file:
        file.truncate(1000 * FRAME_SIZE)
    recording = lf.open_recording(path)
    recording["long/000007"]  # a name looked up is not carried along
    pickled = pickle.dumps(recording)
    assert len(pickled) < 40 * len(recording)
    assert len(pickle.dumps(recording[10:20])) < 40 * 10 + len(str(path)) + 200
    again = pickle.loads(pickled)
    assert (again.names, list(again.positions), again[999].position) == (recording.names, list(range(1000)), 999)


# --- stacks ----------------------------------------------------------------------------------------------


DTYPES = ["uint16", "int32", "uint32", "int64", "float32", "float64"]


@pytest.mark.parametrize("kind", ["folder", "stream"])
@pytest.mark.parametrize("plane", ["depth", "grey"])
@pytest.mark.parametrize("dtype", [None, *DTYPES])
def test_stack_equals_the_loop(request, kind, plane, dtype):
    recording = request.getfixturevalue(kind)
    expected = np.stack([getattr(frame, plane) for frame in recording]).astype(dtype or "uint16")
    stacked = recording.stack(plane, dtype=dtype)
    assert stacked.dtype == expected.dtype and stacked.shape == (6, ROWS, COLUMNS)
    assert np.array_equal(stacked, expected)


@pytest.mark.parametrize(
    "selection, positions",
    [
        ([4, 0, 4], [4, 0, 4]),
        (slice(1, None, 2), [1, 3, 5]),
        (["run2/f10", -1], [3, 5]),
        ([], []),
    ],
)
def test_stack_of_some_frames(folder, selection, positions):
    expected = np.stack([folder[p].depth for p in positions]) if positions else np.empty((0, ROWS, COLUMNS))
    assert np.array_equal(folder.stack(frames=selection), expected)
    assert np.array_equal(folder[selection].stack(), expected)


@pytest.mark.parametrize("dtype", ["uint16", "float32"])
def test_stack_into_a_memmap(tmp_path, stream, dtype):
    out = np.memmap(tmp_path / "planes", dtype=dtype, mode="w+", shape=(6, ROWS, COLUMNS))
    assert stream.stack("grey", out=out) is out
    out.flush()
    stored = np.fromfile(tmp_path / "planes", dtype=dtype).reshape(6, ROWS, COLUMNS)
    assert np.array_equal(stored, np.stack([frame.grey for frame in stream]).astype(dtype))


@pytest.mark.parametrize(
    "arguments, error, words",
    [
        ({"plane": "fine"}, ValueError, "plane"),
        ({"out": np.zeros((5, ROWS, COLUMNS), np.uint16)}, ValueError, "shape"),
        ({"out": np.zeros((6, COLUMNS, ROWS), np.uint16)}, ValueError, "shape"),
        ({"out": np.zeros((6, ROWS, 2 * COLUMNS), np.uint16)[:, :, ::2]}, ValueError, "C-contiguous"),
        ({"out": np.zeros((6, ROWS, COLUMNS), np.uint16), "dtype": "float32"}, ValueError, "float32"),
        ({"out": [[0]]}, TypeError, "NumPy array"),
        ({"dtype": "int8"}, TypeError, "int8"),
        ({"out": np.zeros((6, ROWS, COLUMNS), np.complex64)}, TypeError, "complex64"),
        ({"frames": 2}, TypeError, "slice or a list"),
    ],
)
def test_stack_arguments(stream, arguments, error, words):
    with pytest.raises(error, match=words):
        stream.stack(**arguments)


def test_stack_refuses_a_read_only_out(stream):
    out = np.zeros((6, ROWS, COLUMNS), np.uint16)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="written"):
        stream.stack(out=out)


def shrink(path):
    os.truncate(path, 100)


def fifo(path):
    os.remove(path)
    os.mkfifo(path)


def loop(path):
    os.remove(path)
    os.symlink(os.path.basename(path), path)


def vanish(path):
    os.remove(path)


@pytest.mark.parametrize("spoil", [shrink, fifo, loop, vanish])
def test_stack_fails_as_reading_the_frame_does(folder, spoil):
    spoil(folder.locations[3].path)
    with pytest.raises((OSError, ValueError)) as read:
        folder[3]
    with pytest.raises(type(read.value)) as stacked:
        folder.stack()
    assert str(stacked.value) == str(read.value)
    assert folder.stack(frames=[0, 1, 2, 4, 5]).shape == (5, ROWS, COLUMNS)


# --- point clouds ----------------------------------------------------------------------------------------


def numpy_points(frame, fx, fy, cx, cy, depth_scale=1.0, keep_zeros=False):
    """The pinhole model computed independently, in float64."""
    rows, columns = np.indices((ROWS, COLUMNS), dtype=np.float64)
    z = frame.depth.astype(np.float64) / depth_scale
    points = np.stack([(columns - cx) * z / fx, (rows - cy) * z / fy, z], axis=-1).reshape(-1, 3)
    kept = np.ones(z.size, bool) if keep_zeros else frame.depth.reshape(-1) != 0
    return points[kept].astype(np.float32), frame.grey.reshape(-1)[kept]


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize(
    "intrinsics, depth_scale, keep_zeros",
    [
        ((525.0, 525.0, 159.5, 119.5), 1.0, False),
        ((525.0, 525.0, 159.5, 119.5), 1.0, True),
        ((300.5, 280.25, 170.0, 100.0), 1000.0, False),
        ((-400.0, 410.0, 0.0, 239.0), 0.5, True),
    ],
)
def test_points_against_numpy(seed, intrinsics, depth_scale, keep_zeros):
    frame = lf.decode_frame(random_frame(seed))
    points = frame.points(*intrinsics, depth_scale=depth_scale, keep_zeros=keep_zeros)
    expected, _ = numpy_points(frame, *intrinsics, depth_scale, keep_zeros)
    assert points.dtype == np.float32 and points.shape == expected.shape
    assert points.shape[0] == (ROWS * COLUMNS if keep_zeros else np.count_nonzero(frame.depth))
    np.testing.assert_allclose(points, expected, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize(
    "intrinsics, keywords",
    [
        ((0.0, 500.0, 160.0, 120.0), {}),
        ((500.0, 0.0, 160.0, 120.0), {}),
        ((500.0, 500.0, float("nan"), 120.0), {}),
        ((500.0, float("inf"), 160.0, 120.0), {}),
        ((500.0, 500.0, 160.0, 120.0), {"depth_scale": 0.0}),
        ((500.0, 500.0, 160.0, 120.0), {"depth_scale": -1.0}),
        ((500.0, 500.0, 160.0, 120.0), {"depth_scale": float("inf")}),
    ],
)
def test_points_refuse_bad_intrinsics(sample_bytes, intrinsics, keywords):
    with pytest.raises(ValueError):
        lf.decode_frame(sample_bytes).points(*intrinsics, **keywords)


@pytest.mark.parametrize(
    "intrinsics, depth_scale",
    [
        ((1e-40, 1e-40, 159.5, 119.5), 1.0),
        ((500.0, 500.0, 159.5, 119.5), 1e-40),
        ((1e-300, 500.0, 0.0, 0.0), 1.0),
        ((500.0, 1e-320, 159.5, 0.0), 1.0),
    ],
)
def test_points_beyond_float32_are_refused(intrinsics, depth_scale):
    frame = lf.decode_frame(random_frame(3))
    with pytest.raises(ValueError, match="beyond float32's range"):
        frame.points(*intrinsics, depth_scale=depth_scale, keep_zeros=True)


@pytest.mark.parametrize(
    "intrinsics, depth_scale",
    [
        ((1e-320, 1.0, 0.0, 0.0), 1.0),
        ((1e-40, 1e-40, 159.5, 119.5), 1e-300),
        ((525.0, 525.0, 159.5, 119.5), 1.0),
    ],
)
def test_kept_zeros_sit_exactly_at_the_origin(intrinsics, depth_scale):
    points = lf.decode_frame(bytes(FRAME_SIZE)).points(*intrinsics, depth_scale=depth_scale, keep_zeros=True)
    assert points.shape == (ROWS * COLUMNS, 3)
    assert not np.signbit(points).any() and not points.any()


def larkspur(*args) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "larkspur_frames", *map(str, args)], capture_output=True, text=True, timeout=120
    )


POINTS_SUMMARY = re.compile(r"wrote (\d+), skipped (\d+), failed (\d+) in \d+\.\d\d s \(\d+\.\d frames/s\)\n")


def summary(stdout: str) -> tuple:
    """(written, skipped, failed) of the points command's one line."""
    match = POINTS_SUMMARY.fullmatch(stdout)
    assert match, stdout
    return tuple(int(group) for group in match.groups())


@pytest.mark.parametrize(
    "extra, keep_zeros, depth_scale", [([], False, 1.0), (["--keep-zeros", "--depth-scale", "1000"], True, 1000.0)]
)
def test_points_command_writes_ply_that_plyfile_reads(tmp_path, folder, stream, frames, extra, keep_zeros, depth_scale):
    intrinsics = (525.0, 520.0, 159.5, 119.5)
    result = larkspur(
        "points",
        folder.path,
        stream.path,
        "--intrinsics",
        ",".join(map(str, intrinsics)),
        "-o",
        tmp_path / "out",
        *extra,
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert summary(result.stdout) == (12, 0, 0)
    for name, data in [*zip(FOLDER_NAMES, frames), *zip(STREAM_NAMES, frames)]:
        ply = plyfile.PlyData.read(str(tmp_path / "out" / "points" / f"{name}.ply"))
        assert ply.text is False and ply.byte_order == "<"
        vertex = ply["vertex"]
        points = np.stack([vertex["x"], vertex["y"], vertex["z"]], axis=-1)
        expected, grey = numpy_points(lf.decode_frame(data), *intrinsics, depth_scale, keep_zeros)
        np.testing.assert_allclose(points, expected, rtol=1e-6, atol=1e-6)
        assert np.array_equal(vertex["intensity"], grey)


def test_points_command_default_output_and_failures(tmp_path, frames):
    rec = tmp_path / "rec"
    (rec / "sub").mkdir(parents=True)
    (rec / "sub" / "a.raw").write_bytes(frames[0])
    (rec / "short.raw").write_bytes(b"x")
    result = larkspur("points", rec, "--intrinsics", "500,500,160,120")
    assert result.returncode == 1
    assert summary(result.stdout) == (1, 0, 1)
    assert result.stderr == f"short: {rec}/short.raw holds 1 bytes, but a frame is {FRAME_SIZE} bytes\n"
    assert sorted(str(p.relative_to(rec)) for p in rec.rglob("*.ply")) == ["points/sub/a.ply"]


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["--intrinsics", "1,2,3"], "FX,FY,CX,CY"),
        (["--intrinsics", "0,500,160,120"], "FX,FY,CX,CY"),
        (["--intrinsics", "500,500,nan,120"], "FX,FY,CX,CY"),
        ([], "--intrinsics"),
        (["--intrinsics", "500,500,160,120", "--depth-scale", "0"], "above 0"),
        (["--intrinsics", "500,500,160,120", "-o", ""], "-o needs"),
    ],
)
def test_points_command_usage_errors(tmp_path, sample_file, arguments, message):
    result = larkspur("points", sample_file, *arguments)
    assert result.returncode == 2 and message in result.stderr
    assert not list(tmp_path.rglob("*.ply"))


# --- larkspur points on a par with convert ---------------------------------------------------------------

INTRINSICS = "525,520,159.5,119.5"


def ply_mtimes(out) -> dict:
    return {str(path.relative_to(out)): path.stat().st_mtime_ns for path in sorted(out.rglob("*.ply"))}


def test_points_resume_skips_what_is_up_to_date(tmp_path, folder, frames):
    out = tmp_path / "out"
    first = larkspur("points", folder.path, "--intrinsics", INTRINSICS, "-o", out, "-q")
    assert (first.returncode, first.stderr, summary(first.stdout)) == (0, "", (6, 0, 0))
    written = ply_mtimes(out)
    again = larkspur("points", folder.path, "--intrinsics", INTRINSICS, "-o", out)
    assert summary(again.stdout) == (0, 6, 0) and ply_mtimes(out) == written
    # A source that changed, a cloud cut short and a cloud removed are written again, and only they.
    (pathlib.Path(folder.path) / "run1" / "f2.raw").write_bytes(frames[5])
    (out / "points" / "run2" / "f10.ply").write_bytes(b"ply\n")
    (out / "points" / "z.ply").unlink()
    repaired = larkspur("points", folder.path, "--intrinsics", INTRINSICS, "-o", out)
    assert summary(repaired.stdout) == (3, 3, 0)
    changed = {name for name, mtime in ply_mtimes(out).items() if written.get(name) != mtime}
    assert changed == {"points/run1/f2.ply", "points/run2/f10.ply", "points/z.ply"}
    vertex = plyfile.PlyData.read(str(out / "points" / "run1" / "f2.ply"))["vertex"]
    expected, _ = numpy_points(lf.decode_frame(frames[5]), 525, 520, 159.5, 119.5)
    np.testing.assert_allclose(np.stack([vertex["x"], vertex["y"], vertex["z"]], axis=-1), expected, rtol=1e-6)


@pytest.mark.parametrize(
    "changed, rewritten",
    [
        (["--intrinsics", "500,520,159.5,119.5"], True),
        (["--intrinsics", INTRINSICS, "--depth-scale", "1000"], True),
        (["--intrinsics", INTRINSICS, "--keep-zeros"], True),
        (["--intrinsics", INTRINSICS, "--colour"], True),
        (["--intrinsics", INTRINSICS, "--alpha", "5"], False),  # no colour, so alpha changes no file
        (["--intrinsics", INTRINSICS, "--overwrite"], True),
        (["--intrinsics", INTRINSICS, "-j", "1"], False),
    ],
)
def test_points_settings_change_rewrites(tmp_path, folder, changed, rewritten):
    out = tmp_path / "out"
    larkspur("points", folder.path, "--intrinsics", INTRINSICS, "-o", out)
    result = larkspur("points", folder.path, *changed, "-o", out)
    assert result.returncode == 0, result.stderr
    assert summary(result.stdout) == ((6, 0, 0) if rewritten else (0, 6, 0))
    rows = list(csv.DictReader(open(out / "points" / "index.csv", encoding="utf-8")))
    assert [row["name"] for row in rows] == FOLDER_NAMES
    assert all(pathlib.Path(out / "points" / row["ply"]).stat().st_size == int(row["size"]) for row in rows)


@pytest.mark.parametrize(
    "frames_option, names", [("1:4", FOLDER_NAMES[1:4]), ("::-2", FOLDER_NAMES[::-2]), ("-1:", FOLDER_NAMES[-1:])]
)
@pytest.mark.parametrize("jobs", ["1", "3"])
def test_points_frames_and_jobs(tmp_path, folder, frames_option, names, jobs):
    out = tmp_path / "out"
    result = larkspur(
        "points", folder.path, "--intrinsics", INTRINSICS, "-o", out, f"--frames={frames_option}", "-j", jobs
    )
    assert summary(result.stdout) == (len(names), 0, 0)
    assert sorted(ply_mtimes(out)) == sorted(f"points/{name}.ply" for name in names)


@pytest.mark.parametrize("option", ["--colour", "--color"])
@pytest.mark.parametrize("alpha, beta", [(0.0, 0.0625), (-30.0, 0.5)])
@pytest.mark.parametrize("keep_zeros", [False, True])
def test_points_colour_is_the_grey_image_of_convert(tmp_path, folder, frames, option, alpha, beta, keep_zeros):
    out = tmp_path / "out"
    extra = ["--keep-zeros"] if keep_zeros else []
    result = larkspur(
        "points", folder.path, "--intrinsics", INTRINSICS, option, "--alpha", alpha, "--beta", beta, "-o", out, *extra
    )
    assert summary(result.stdout) == (6, 0, 0)
    lf.convert(folder.path, tmp_path / "images", alpha=alpha, beta=beta, grey_channels=1)
    for name, data in zip(FOLDER_NAMES, frames):
        ply = plyfile.PlyData.read(str(out / "points" / f"{name}.ply"))
        vertex = ply["vertex"]
        assert [p.name for p in vertex.properties] == ["x", "y", "z", "intensity", "red", "green", "blue"]
        assert all(vertex[channel].dtype == np.uint8 for channel in ("red", "green", "blue"))
        frame = lf.decode_frame(data)
        # The grey image as stored is turned a quarter clockwise; turned back, it is the frame's.
        with Image.open(tmp_path / "images" / "grey" / f"{name}.png") as image:
            levels = np.rot90(np.asarray(image))
        kept = np.ones(frame.depth.size, bool) if keep_zeros else frame.depth.reshape(-1) != 0
        for channel in ("red", "green", "blue"):
            assert np.array_equal(vertex[channel], levels.reshape(-1)[kept])


@pytest.mark.parametrize(
    "arguments",
    [
        ["--intrinsics", "1e-40,1e-40,159.5,119.5"],
        ["--intrinsics", "500,500,159.5,119.5", "--depth-scale", "1e-40"],
        ["--intrinsics", "1e-300,500,0,0"],
    ],
)
def test_points_command_refuses_settings_beyond_float32(tmp_path, sample_file, arguments):
    result = larkspur("points", sample_file, *arguments)
    assert (result.returncode, result.stdout) == (2, "")
    assert "beyond float32's range" in result.stderr
    assert not list(tmp_path.rglob("*.ply"))
