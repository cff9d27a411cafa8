"""The dataset a conversion leaves in OUT: its index, resume by the index, runs
that are killed, interrupted or run twice at once, reading it back with
open_dataset and checking it with larkspur verify."""

import csv
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time
import zlib

import numpy as np
import pytest

import frame_writer
import larkspur_frames as lf
from conftest import larkspur_command, linked_recording, temporary_files
from larkspur_frames import cli, index, temporaries

FRAME_SIZE = frame_writer.FRAME_SIZE
COLUMNS = [
    "name",
    "depth",
    "grey",
    "info_byte_1",
    "info_byte_0",
    "info_word",
    "source",
    "stream_index",
    "depth_size",
    "depth_crc32",
    "grey_size",
    "grey_crc32",
    "source_device",
    "source_inode",
    "source_size",
    "source_mtime_ns",
    "source_ctime_ns",
    "alpha",
    "beta",
    "depth_format",
    "grey_channels",
    "compression",
    "orientation",
    "grey_bits",
    "fx",
    "fy",
    "cx",
    "cy",
    "depth_scale",
]


@pytest.fixture(scope="module")
def frames() -> list:
    return [frame_writer.sample_frame(seed) for seed in (41, 42, 43)]


def write_recording(root: pathlib.Path, frames: list, names: list) -> pathlib.Path:
    root.mkdir(parents=True)
    for position, name in enumerate(names):
        path = root / f"{name}.raw"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(frames[position % len(frames)])
    return root


def index_rows(out: pathlib.Path) -> list:
    with open(out / "index.csv", newline="") as file:
        return list(csv.DictReader(file))


def reference_images(scratch: pathlib.Path, data: bytes, alpha: float = 0.0, beta: float = 0.0625) -> dict:
    """{".tiff": bytes, ".png": bytes} as a frame's own writer makes them."""
    scratch.mkdir(parents=True, exist_ok=True)
    lf.decode_frame(data).write_images(scratch, alpha, beta)
    return {".tiff": (scratch / "depth.tiff").read_bytes(), ".png": (scratch / "grey.png").read_bytes()}


def grey_of(data: bytes, alpha: float, beta: float) -> np.ndarray:
    """The stored grey image of a frame, computed apart from the writer: each
    value v as |v * beta + alpha| rounded and saturated, turned a quarter
    clockwise, in three equal channels."""
    turned = np.rot90(lf.decode_frame(data).grey, k=-1).astype(np.float64)
    level = np.clip(np.rint(np.abs(turned * beta + alpha)), 0, 255).astype(np.uint8)
    return np.repeat(level[:, :, None], 3, axis=2)


def child_convert(*args, **options) -> subprocess.Popen:
    # A shell's background job ignores SIGINT, and so would the child; it gets
    # the default back, as it has on a terminal.
    return subprocess.Popen(
        [sys.executable, "-m", "larkspur_frames", "convert", *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
        **options,
    )


def wait_for(condition, what: str, seconds: float = 60) -> None:
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"gave up waiting for {what}"
        time.sleep(0.01)


def count_files(directory: pathlib.Path, suffix: str) -> int:
    try:
        return sum(1 for name in os.listdir(directory) if name.endswith(suffix))
    except FileNotFoundError:
        return 0


def committed_rows(out: pathlib.Path) -> list:
    """The rows as a reader sees them: index.csv with the journal of a run
    that is running or did not finish applied, as in the index's text."""
    return [dict(zip(index.COLUMNS, index.row_fields(row))) for row in index.read_index(out)]


def rows_now(out: pathlib.Path) -> int:
    try:
        return len(committed_rows(out))
    except FileNotFoundError:
        return -1


# --- the index -----------------------------------------------------------------------


def test_index_lists_every_frame_in_natural_order(tmp_path, frames):
    source = write_recording(tmp_path / "rec", frames, ["f10", "f2", "f1", "sub/f3"])
    (tmp_path / "take.bin").write_bytes(frames[1] + frames[2])
    out = tmp_path / "out"
    report = lf.convert([source, tmp_path / "take.bin"], out, alpha=1.5, beta=0.25)
    assert report.indexes == [str(out / "index.csv")]
    with open(out / "index.csv", newline="") as file:
        assert next(csv.reader(file)) == COLUMNS
    rows = index_rows(out)
    assert [row["name"] for row in rows] == ["f1", "f2", "f10", "sub/f3", "take/000000", "take/000001"]
    for row in rows:
        stream = row["name"].startswith("take/")
        path = tmp_path / "take.bin" if stream else source / f"{row['name']}.raw"
        status = os.stat(path)
        frame = lf.open_recording(path)[int(row["stream_index"]) if stream else 0]
        depth, grey = (out / row["depth"]).read_bytes(), (out / row["grey"]).read_bytes()
        assert row == {
            "name": row["name"],
            "depth": f"depth/{row['name']}.tiff",
            "grey": f"grey/{row['name']}.png",
            "info_byte_1": str(frame.info_byte_1),
            "info_byte_0": str(frame.info_byte_0),
            "info_word": str(frame.info_word),
            "source": str(path),
            "stream_index": row["name"][-1] if stream else "",
            "depth_size": str(len(depth)),
            "depth_crc32": str(zlib.crc32(depth)),
            "grey_size": str(len(grey)),
            "grey_crc32": str(zlib.crc32(grey)),
            "source_device": str(status.st_dev),
            "source_inode": str(status.st_ino),
            "source_size": str(status.st_size),
            "source_mtime_ns": str(status.st_mtime_ns),
            "source_ctime_ns": str(status.st_ctime_ns),
            "alpha": "1.5",
            "beta": "0.25",
            "depth_format": "tiff",
            "grey_channels": "3",
            "compression": "small",
            "orientation": "turned",
            "grey_bits": "8",
            "fx": "",
            "fy": "",
            "cx": "",
            "cy": "",
            "depth_scale": "",
        }
        assert (out / row["depth"]).is_file() and (out / row["grey"]).is_file()


def test_pandas_reads_the_index_in_one_call(tmp_path, frames):
    pandas = pytest.importorskip("pandas")
    source = write_recording(tmp_path / "rec", frames, ["f1", "f2"])
    (tmp_path / "take.bin").write_bytes(frames[0] + frames[1])
    lf.convert([source, tmp_path / "take.bin"], tmp_path / "out")
    table = pandas.read_csv(tmp_path / "out" / "index.csv")
    assert list(table.columns) == COLUMNS
    assert list(table["name"]) == ["f1", "f2", "take/000000", "take/000001"]
    assert list(table["info_word"]) == [lf.decode_frame(data).info_word for data in frames[:2] * 2]


def test_names_that_are_not_utf8_survive_the_index(tmp_path, frames):
    source = tmp_path / "rec"
    source.mkdir()
    name = b"caf\xe9"
    with open(os.path.join(os.fsencode(source), name + b".raw"), "wb") as file:
        file.write(frames[0])
    lf.convert(source, tmp_path / "out")
    assert lf.open_dataset(tmp_path / "out").names == [os.fsdecode(name)]
    assert lf.convert(source, tmp_path / "out").skipped == 1


# --- resume --------------------------------------------------------------------------


def rename_over_keeping_mtime(source, out, frames):
    """The frame replaced by other content renamed over it, its old times put back."""
    old = os.stat(source / "f1.raw")
    (source / "new.tmp").write_bytes(frames[2])
    os.utime(source / "new.tmp", ns=(old.st_atime_ns, old.st_mtime_ns))
    os.replace(source / "new.tmp", source / "f1.raw")


def rewrite_in_place_keeping_mtime(source, out, frames):
    old = os.stat(source / "f1.raw")
    with open(source / "f1.raw", "r+b") as file:
        file.write(frames[2])
    os.utime(source / "f1.raw", ns=(old.st_atime_ns, old.st_mtime_ns))


@pytest.mark.parametrize(
    "change, keywords, converted",
    [
        (lambda source, out, frames: None, {}, set()),
        (lambda source, out, frames: None, {"alpha": 3.0}, {"f0", "f1", "f2"}),
        (lambda source, out, frames: None, {"beta": 0.03}, {"f0", "f1", "f2"}),
        (lambda source, out, frames: None, {"overwrite": True}, {"f0", "f1", "f2"}),
        (rename_over_keeping_mtime, {}, {"f1"}),
        (rewrite_in_place_keeping_mtime, {}, {"f1"}),
        (lambda source, out, frames: (out / "depth" / "f2.tiff").unlink(), {}, {"f2"}),
        (lambda source, out, frames: (out / "grey" / "f0.png").unlink(), {}, {"f0"}),
        (lambda source, out, frames: (out / "index.csv").unlink(), {}, {"f0", "f1", "f2"}),
        (lambda source, out, frames: (out / "index.csv").write_text("name,depth\nf0\n"), {}, {"f0", "f1", "f2"}),
        (lambda source, out, frames: None, {"jobs": 2**33}, set()),
        (lambda source, out, frames: (out / "depth" / "f2.tiff").unlink(), {"jobs": 2**33}, {"f2"}),
    ],
    ids=[
        "unchanged",
        "alpha",
        "beta",
        "overwrite",
        "renamed-over",
        "rewritten",
        "depth-deleted",
        "grey-deleted",
        "no-index",
        "broken-index",
        "unchanged-on-more-threads-than-any-system-has",
        "depth-deleted-on-more-threads-than-any-system-has",
    ],
)
def test_resume_converts_exactly_what_is_not_current(tmp_path, frames, change, keywords, converted):
    source = write_recording(tmp_path / "rec", frames, ["f0", "f1", "f2"])
    out = tmp_path / "out"
    assert lf.convert(source, out).converted == 3
    change(source, out, frames)
    report = lf.convert(source, out, **{"alpha": 0.0, "beta": 0.0625, **keywords})
    assert (report.converted, report.skipped, report.failed) == (len(converted), 3 - len(converted), [])
    settings = lf.ConversionSettings(keywords.get("alpha", 0.0), keywords.get("beta", 0.0625))
    current = lf.open_dataset(out)
    assert current.names == ["f0", "f1", "f2"]
    for position, item in enumerate(current):
        data = (source / f"f{position}.raw").read_bytes()
        assert item.settings == settings
        assert np.array_equal(item.grey, grey_of(data, settings.alpha, settings.beta))
        assert np.array_equal(item.depth, np.rot90(lf.decode_frame(data).depth, k=-1))


def test_a_settings_change_converts_everything_with_the_new_mapping(tmp_path, frames):
    source = write_recording(tmp_path / "rec", frames, ["f0", "f1", "f2"])
    out = tmp_path / "out"
    lf.convert(source, out, beta=0.0625)
    report = lf.convert(source, out, beta=0.03)
    assert (report.converted, report.skipped) == (3, 0)
    for position in range(3):
        expected = reference_images(tmp_path / f"ref{position}", frames[position], 0.0, 0.03)
        assert (out / "grey" / f"f{position}.png").read_bytes() == expected[".png"]


def test_frames_converted_from_several_sources_stay_in_the_index(tmp_path, frames):
    first = write_recording(tmp_path / "one", frames, ["a1", "a2"])
    second = write_recording(tmp_path / "two", frames, ["b1"])
    out = tmp_path / "out"
    lf.convert(first, out)
    lf.convert(second, out)
    lf.convert(first, out, frames=[1], alpha=2.0)
    rows = {row.name: row for row in index.read_index(out)}
    assert list(rows) == ["a1", "a2", "b1"]
    assert [rows[name].settings.alpha for name in rows] == [0.0, 2.0, 0.0]


# --- subsets ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "frames_argument, positions",
    [
        (slice(1, None, 2), [1, 3]),
        (slice(None, 2), [0, 1]),
        (slice(-1, None), [3]),
        ([3, 0], [3, 0]),
        (range(2), [0, 1]),
        (np.array([2]), [2]),
    ],
)
def test_a_subset_of_each_source(tmp_path, frames, frames_argument, positions):
    four = [frames[0], frames[1], frames[2], frames[0]]
    source = write_recording(tmp_path / "rec", four, ["f0", "f1", "f2", "f3"])
    (tmp_path / "take.bin").write_bytes(b"".join(four))
    out = tmp_path / "out"
    report = lf.convert([source, tmp_path / "take.bin"], out, frames=frames_argument)
    assert report.converted == 2 * len(positions)
    expected = [f"f{position}" for position in sorted(positions)] + [
        f"take/{position:06d}" for position in sorted(positions)
    ]
    assert lf.open_dataset(out).names == expected


@pytest.mark.parametrize(
    "frames_argument, error",
    [
        ([4], IndexError),
        ([-5], IndexError),
        ("1:2", TypeError),
        ([1.0], TypeError),
        (3, TypeError),
    ],
)
def test_a_bad_subset_raises_before_any_work(tmp_path, frames, frames_argument, error):
    source = write_recording(tmp_path / "rec", frames, ["f0", "f1", "f2", "f3"])
    with pytest.raises(error):
        lf.convert(source, tmp_path / "out", frames=frames_argument)
    assert not (tmp_path / "out").exists()


def test_frames_option_of_convert_and_info(tmp_path, frames, capsys):
    source = write_recording(tmp_path / "rec", frames * 2, [f"f{index}" for index in range(6)])
    assert cli.main(["convert", str(source), "-o", str(tmp_path / "out"), "--frames", "1:6:2", "-q"]) == 0
    assert lf.open_dataset(tmp_path / "out").names == ["f1", "f3", "f5"]
    capsys.readouterr()
    assert cli.main(["info", str(source), "--frames=-2:", "--json"]) == 0
    assert [json.loads(line)["name"] for line in capsys.readouterr().out.splitlines()] == ["f4", "f5"]
    for bad in ("1", "a:b", "1:2:0", "1:2:3:4"):
        with pytest.raises(SystemExit) as exit:
            cli.main(["convert", str(source), "--frames", bad])
        assert exit.value.code == 2
        assert "START:STOP[:STEP]" in capsys.readouterr().err


# --- reading back ------------------------------------------------------------------------


def assert_round_trip(out: pathlib.Path, expected: dict, alpha: float, beta: float) -> None:
    """Every frame of the dataset is the frame as read_frame decodes it
    (`expected`: name -> (frame, its bytes)), turned a quarter clockwise,
    with its information values and settings, in the order given."""
    current = lf.open_dataset(out)
    assert current.names == list(expected) and len(current) == len(expected)
    for position, item in enumerate(current):
        frame, data = expected[item.name]
        assert item.depth.dtype == np.uint16 and item.depth.shape == (320, 240)
        assert np.array_equal(item.depth, np.rot90(frame.depth, k=-1))
        assert np.array_equal(item.grey, grey_of(data, alpha, beta))
        assert (item.info_byte_1, item.info_byte_0, item.info_word) == (
            frame.info_byte_1,
            frame.info_byte_0,
            frame.info_word,
        )
        assert item.settings == lf.ConversionSettings(alpha, beta)
        assert current[item.name].name == item.name
        assert np.array_equal(current[position - len(current)].depth, item.depth)


def test_open_dataset_of_a_folder(tmp_path, frames):
    source = write_recording(tmp_path / "rec", frames, ["f1", "f10", "f2", "deep/f3"])
    lf.convert(source, tmp_path / "out", alpha=2.0, beta=0.125, jobs=2)
    names = ["deep/f3", "f1", "f2", "f10"]
    expected = {name: (lf.read_frame(source / f"{name}.raw"), (source / f"{name}.raw").read_bytes()) for name in names}
    assert_round_trip(tmp_path / "out", expected, 2.0, 0.125)
    item = lf.open_dataset(tmp_path / "out")["f2"]
    assert (item.source, item.stream_index) == (str(source / "f2.raw"), None)


def test_open_dataset_of_a_stream_file(tmp_path, frames):
    stream = tmp_path / "take.bin"
    stream.write_bytes(b"".join(frames * 2))
    lf.convert(stream, tmp_path / "out")
    with lf.open_recording(stream) as recording:
        expected = {name: (recording[index], frames[index % 3]) for index, name in enumerate(recording.names)}
        assert_round_trip(tmp_path / "out", expected, 0.0, 0.0625)
    item = lf.open_dataset(tmp_path / "out")["take/000004"]
    assert (item.source, item.stream_index) == (str(stream), 4)


def test_resume_of_a_stream_file_skips_its_frames_until_it_changes(tmp_path, frames):
    stream = tmp_path / "take.bin"
    stream.write_bytes(b"".join(frames * 2))
    out = tmp_path / "out"
    assert lf.convert(stream, out).converted == 6
    assert (lf.convert(stream, out).skipped, lf.convert(stream, out, frames=[1, 4]).skipped) == (6, 2)
    (out / "grey" / "take" / "000004.png").unlink()
    report = lf.convert(stream, out)
    assert (report.converted, report.skipped) == (1, 5)
    stream.write_bytes(b"".join(frames[::-1] * 2))  # one file for all six frames: a change converts them all
    report = lf.convert(stream, out)
    assert (report.converted, report.skipped) == (6, 0)


@pytest.mark.parametrize(
    "damage, error, image",
    [
        (lambda out: (out / "depth" / "f2.tiff").unlink(), FileNotFoundError, "depth/f2.tiff"),
        (
            lambda out: (out / "grey" / "f2.png").write_bytes((out / "grey" / "f2.png").read_bytes()[:5000]),
            ValueError,
            "grey/f2.png",
        ),
        (lambda out: (out / "depth" / "f2.tiff").write_bytes(b"not an image"), ValueError, "depth/f2.tiff"),
    ],
)
def test_a_damaged_image_raises_naming_it(tmp_path, frames, damage, error, image):
    source = write_recording(tmp_path / "rec", frames, ["f1", "f2"])
    lf.convert(source, tmp_path / "out")
    damage(tmp_path / "out")
    current = lf.open_dataset(tmp_path / "out")
    assert current[0].name == "f1"
    with pytest.raises(error, match=image):
        current["f2"]
    with pytest.raises(KeyError):
        current["f3"]
    with pytest.raises(IndexError):
        current[2]


def test_open_dataset_without_an_index(tmp_path):
    with pytest.raises(FileNotFoundError):
        lf.open_dataset(tmp_path)
    (tmp_path / "index.csv").write_text(",".join(COLUMNS) + "\nf1,depth/f1.tiff,grey/f1.png\n")
    with pytest.raises(
        ValueError, match=f"^{tmp_path}/index.csv does not parse: line 2: 3 fields where the header has"
    ):
        lf.open_dataset(tmp_path)
    (tmp_path / "index.csv").write_text("name,depth,grey\nf1,depth/f1.tiff,grey/f1.png\n")
    with pytest.raises(ValueError, match="does not parse: line 1: no info_byte_1 column$"):
        lf.open_dataset(tmp_path)


# --- verify ------------------------------------------------------------------------------


def verify(*args) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "larkspur_frames", "verify", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_verify_finds_every_damaged_image(tmp_path, frames):
    source = write_recording(tmp_path / "rec", frames, ["f1", "f2", "f3", "f4"])
    out = tmp_path / "out"
    lf.convert(source, out)
    whole = verify(out)
    assert (whole.returncode, whole.stdout, whole.stderr) == (
        0,
        f"checked 4 frames of {out / 'index.csv'}: all whole\n",
        "",
    )

    png = out / "grey" / "f1.png"
    stored = png.stat().st_size
    png.write_bytes(png.read_bytes()[: stored // 2])
    (out / "depth" / "f2.tiff").unlink()
    stored_f3 = (out / "depth" / "f3.tiff").stat().st_size
    shutil.copy(out / "grey" / "f3.png", out / "depth" / "f3.tiff")  # an image of the wrong kind
    with open(out / "index.csv", "a") as index:
        index.write(
            ",".join(
                [
                    "nowhere",
                    "depth/nowhere.tiff",
                    "grey/nowhere.png",
                    "0",
                    "0",
                    "0",
                    "/x",
                    "",
                    "",
                    "",
                    "",
                    "",
                    "1",
                    "2",
                    "3",
                    "4",
                    "5",
                    "0.0",
                    "0.0625",
                    "tiff",
                    "3",
                    "small",
                    "turned",
                    "8",
                    *[""] * 5,  # no camera
                ]
            )
            + "\n"
        )
    # Paths through a file cannot be opened for another reason than absence:
    # one row with the sizes and checksums of f4's images, one without.
    f4 = next(row for row in committed_rows(out) if row["name"] == "f4")

    def through_file(name: str) -> dict:
        return {"depth": f"depth/f4.tiff/{name}.tiff", "grey": f"grey/f4.png/{name}.png", "name": name}

    with open(out / "index.csv", "a", newline="") as index:
        rows = csv.DictWriter(index, fieldnames=list(f4))
        rows.writerow({**f4, **through_file("under")})
        rows.writerow({**f4, **through_file("under-bare"), **dict.fromkeys(lf.index.IMAGE_COLUMNS, "")})
    result = verify(out)
    assert result.returncode == 1, result.stderr
    lines = result.stdout.splitlines()
    assert lines == [
        f"f1: grey/f1.png holds {stored // 2} bytes, but {stored} were stored",
        "f2: depth/f2.tiff is missing",
        f"f3: depth/f3.tiff holds {(out / 'grey' / 'f3.png').stat().st_size} bytes, but {stored_f3} were stored",
        "nowhere: depth/nowhere.tiff is missing",
        "nowhere: grey/nowhere.png is missing",
        "under: depth/f4.tiff/under.tiff: Not a directory",
        "under: grey/f4.png/under.png: Not a directory",
        "under-bare: depth/f4.tiff/under-bare.tiff: Not a directory",
        "under-bare: grey/f4.png/under-bare.png: Not a directory",
        f"checked 7 frames of {out / 'index.csv'}: 9 problems",
    ]
    for jobs in (1, 3, 2**33):  # the same problems in the same order, on any number of threads
        assert verify(out, "-j", jobs).stdout.splitlines() == lines, jobs
    as_json = verify(out, "--json")
    assert as_json.returncode == 1
    problems = [json.loads(line) for line in as_json.stdout.splitlines()]
    assert [(problem["name"], problem["image"]) for problem in problems] == [
        ("f1", "grey/f1.png"),
        ("f2", "depth/f2.tiff"),
        ("f3", "depth/f3.tiff"),
        ("nowhere", "depth/nowhere.tiff"),
        ("nowhere", "grey/nowhere.png"),
        ("under", "depth/f4.tiff/under.tiff"),
        ("under", "grey/f4.png/under.png"),
        ("under-bare", "depth/f4.tiff/under-bare.tiff"),
        ("under-bare", "grey/f4.png/under-bare.png"),
    ]
    assert problems[1]["problem"] == "depth/f2.tiff is missing"
    assert problems[5]["problem"] == "depth/f4.tiff/under.tiff: Not a directory"


@pytest.mark.parametrize(
    "missing, summary",
    [
        ([], "all whole"),
        (["depth/f1.tiff"], "1 problem"),
        (["depth/f1.tiff", "grey/f2.png"], "2 problems"),
    ],
)
def test_verify_counts_its_problems_in_words(tmp_path, frames, missing, summary):
    out = tmp_path / "out"
    lf.convert(write_recording(tmp_path / "rec", frames, ["f1", "f2"]), out)
    for image in missing:
        (out / image).unlink()
    result = verify(out)
    assert result.stdout.splitlines()[-1] == f"checked 2 frames of {out / 'index.csv'}: {summary}"


@pytest.mark.parametrize("make", [lambda tmp: tmp / "absent", lambda tmp: tmp])
def test_verify_without_an_index_is_a_usage_error(tmp_path, make):
    result = verify(make(tmp_path))
    assert result.returncode == 2
    assert result.stderr.startswith("larkspur: error: ") and "index.csv" in result.stderr
    assert len(result.stderr.splitlines()) == 1


# --- runs that end early or meet each other ------------------------------------------------


def assert_index_matches_images(out: pathlib.Path, whole: dict) -> list:
    """Every row's images are there, whole and as the row's settings make them; returns the rows."""
    rows = committed_rows(out)
    for row in rows:
        assert (out / row["depth"]).read_bytes() == whole[".tiff"], row["name"]
        assert (out / row["grey"]).read_bytes() == whole[".png"], row["name"]
    return rows


def test_a_killed_run_loses_only_its_last_rows(tmp_path, frames):
    count = 1500
    source = linked_recording(tmp_path / "rec", frames[0], count)
    out = tmp_path / "out"
    whole = reference_images(tmp_path / "ref", frames[0])
    child = child_convert(source, "-o", out, "-j", "2", "-q")
    wait_for(lambda: rows_now(out) > 0 or child.poll() is not None, "the first rows")
    child.kill()
    child.communicate()
    assert child.returncode == -signal.SIGKILL, "the run ended before it was killed"
    rows = assert_index_matches_images(out, whole)
    assert 0 < len(rows) < count

    again = subprocess.run(
        [sys.executable, "-m", "larkspur_frames", "convert", str(source), "-o", str(out), "-q"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert again.returncode == 0, again.stderr
    assert f"skipped {len(rows)}, failed 0" in again.stdout
    assert len(assert_index_matches_images(out, whole)) == count
    assert temporary_files(out) == []
    assert verify(out).returncode == 0


def test_an_interrupted_settings_change_ends_with_the_new_mapping(tmp_path, frames):
    count = 400
    source = linked_recording(tmp_path / "rec", frames[1], count)
    out = tmp_path / "out"
    lf.convert(source, out, beta=0.0625)
    child = child_convert(source, "-o", out, "--beta", "0.125", "-j", "2", "-q")
    # The run's first commit makes the journal.
    wait_for(lambda: (out / "index.journal").exists() or child.poll() is not None, "the run to begin")
    child.send_signal(signal.SIGINT)
    stdout, stderr = child.communicate(timeout=60)
    assert child.returncode == 130, (stdout, stderr)
    new = reference_images(tmp_path / "new", frames[1], 0.0, 0.125)
    old = reference_images(tmp_path / "old", frames[1], 0.0, 0.0625)
    # Each row names the images its own settings made: the frames the run
    # replaced with the new mapping, the others as they were.
    rows = index_rows(out)
    assert len(rows) == count
    assert 0 < sum(row["beta"] == "0.125" for row in rows) < count
    for row in rows:
        images = new if row["beta"] == "0.125" else old
        assert (out / row["depth"]).read_bytes() == images[".tiff"], row["name"]
        assert (out / row["grey"]).read_bytes() == images[".png"], row["name"]

    report = lf.convert(source, out, beta=0.125)
    assert report.converted + report.skipped == count and report.converted > 0
    assert all((out / "grey" / f"f{index}.png").read_bytes() == new[".png"] for index in range(count))
    assert len(assert_index_matches_images(out, new)) == count


def test_two_runs_into_one_output_directory(tmp_path, frames):
    count = 400
    source = linked_recording(tmp_path / "rec", frames[2], count)
    out = tmp_path / "out"
    first = child_convert(source, "-o", out, "-j", "1", "-q")
    # Its first image is written once it holds OUT.
    wait_for(lambda: count_files(out / "grey", ".png") > 0 or first.poll() is not None, "the first run's lock")
    # A temporary file of a conversion that is running is never removed.
    live = out / f".index.csv.larkspur-{'ab' * 16}.0123456789abcdef.tmp"
    live.write_bytes(b"being written")
    second = subprocess.run(
        [sys.executable, "-m", "larkspur_frames", "convert", str(source), "-o", str(out)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    first_out, first_err = first.communicate(timeout=300)
    assert first.returncode == 0, first_err
    assert (second.returncode, second.stdout) == (2, "")
    assert second.stderr == f"larkspur: error: {out} is being converted by process {first.pid}\n"
    assert live.exists()
    assert len(index_rows(out)) == count
    assert not (out / ".larkspur.lock").exists()

    # Once no run holds the lock, that temporary file is a dead run's.
    third = subprocess.run(
        [sys.executable, "-m", "larkspur_frames", "convert", str(source), "-o", str(out)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert third.returncode == 0
    assert third.stdout.splitlines()[0] == "removed 1 temporary file left by conversions that did not finish"
    assert not live.exists()


def test_a_second_call_in_one_process_is_refused(tmp_path, frames):
    source = write_recording(tmp_path / "rec", frames, ["f1"])
    (tmp_path / "out").mkdir()
    lock = index.OutputLock(str(tmp_path / "out"))
    try:
        with pytest.raises(BlockingIOError, match=f"is being converted by process {os.getpid()}$"):
            lf.convert(source, tmp_path / "out")
    finally:
        lock.release()
    assert lf.convert(source, tmp_path / "out").converted == 1


# --- what a folder may carry where an older version kept its lock file ------------------------


def lock_entry(kind: str, rec: pathlib.Path, outside: pathlib.Path) -> pathlib.Path:
    """Makes rec/.larkspur.lock `kind`; returns the path whose bytes must not
    change, or that must not come to be, or the FIFO itself."""
    lock = rec / ".larkspur.lock"
    if kind == "symlink to a source frame":
        os.symlink("f1.raw", lock)
        return rec / "f1.raw"
    if kind == "hard link to a source frame":
        os.link(rec / "f1.raw", lock)
        return rec / "f1.raw"
    if kind == "symlink to a file outside":
        outside.write_bytes(b"precious\n")
        os.symlink(outside, lock)
        return outside
    if kind == "dangling symlink":
        os.symlink(outside, lock)
        return outside
    assert kind == "fifo"
    os.mkfifo(lock)
    return lock


LOCK_ENTRIES = [
    "symlink to a source frame",
    "hard link to a source frame",
    "symlink to a file outside",
    "dangling symlink",
    "fifo",
]


@pytest.mark.parametrize("kind", LOCK_ENTRIES)
def test_nothing_is_written_through_an_old_lock_name(tmp_path, frames, kind):
    rec = write_recording(tmp_path / "rec", frames, ["f1", "f2"])
    target = lock_entry(kind, rec, tmp_path / "outside")
    before = target.read_bytes() if kind != "fifo" and target.exists() else None
    entry_before = os.lstat(rec / ".larkspur.lock")
    # OUT defaults to the source folder, which carries the link; a FIFO opened
    # for the lock would block the run, hence the timeout.
    result = subprocess.run(
        [sys.executable, "-m", "larkspur_frames", "convert", str(rec), "-q"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("converted 2, skipped 0, failed 0 ")
    if kind == "dangling symlink":
        assert not os.path.lexists(target)
    elif kind != "fifo":
        assert target.read_bytes() == before
    entry_after = os.lstat(rec / ".larkspur.lock")
    assert (entry_after.st_ino, entry_after.st_mode, entry_after.st_size, entry_after.st_mtime_ns) == (
        entry_before.st_ino,
        entry_before.st_mode,
        entry_before.st_size,
        entry_before.st_mtime_ns,
    )
    assert (rec / "f1.raw").read_bytes() == frames[0] and (rec / "f2.raw").read_bytes() == frames[1]
    assert [row["name"] for row in index_rows(rec)] == ["f1", "f2"]


@pytest.mark.parametrize("kind", LOCK_ENTRIES)
def test_the_lock_excludes_whatever_the_folder_carries(tmp_path, frames, kind):
    rec = write_recording(tmp_path / "rec", frames, ["f1"])
    lock_entry(kind, rec, tmp_path / "outside")
    held = index.OutputLock(str(rec))
    try:
        with pytest.raises(BlockingIOError, match=f"^{rec} is being converted by process {os.getpid()}$"):
            lf.convert(rec)
    finally:
        held.release()
    assert lf.convert(rec).converted == 1


def test_the_lock_leaves_nothing_in_out(tmp_path, frames):
    rec = write_recording(tmp_path / "rec", frames, ["f1"])
    lf.convert(rec, tmp_path / "out")
    assert sorted(os.listdir(tmp_path / "out")) == ["depth", "grey", "index.csv"]


# --- the temporary-file rule -----------------------------------------------------------------


@pytest.mark.parametrize(
    "name, tag",
    [
        ("f1", "larkspur"),
        ("f1", "larkspur-" + "0f" * 16),
        ("x" * 200, "larkspur-" + "a5" * 16),
        ("run.2", "t" * 60),
    ],
)
def test_unpublished_images_wait_in_temporaries_that_the_cleanup_knows(tmp_path, frames, name, tag):
    frame = lf.decode_frame(frames[0])
    targets = (tmp_path / "depth" / f"{name}.tiff", tmp_path / "grey" / f"{name}.png")
    for target in targets:
        target.parent.mkdir()
    stored = frame.write_image_files(*targets, 0.0, 0.0625, temp_tag=tag, publish=False)
    assert not any(target.exists() for target in targets)
    published = frame.write_image_files(*targets, 0.0, 0.0625, temp_tag=tag)
    for (temporary, size, crc), target, (path, published_size, published_crc) in zip(stored, targets, published):
        data = pathlib.Path(temporary).read_bytes()
        assert os.path.dirname(temporary) == str(target.parent)
        # The tag as the writer keeps it: its first 48 bytes.
        assert temporaries.tag_of(os.path.basename(temporary)) == tag[:48]
        assert (size, crc) == (len(data), zlib.crc32(data)) == (published_size, published_crc)
        assert path == str(target) and target.read_bytes() == data
    # The index's own temporary, which a run that died while folding leaves beside it.
    (tmp_path / f".index.csv.{tag[:48]}.{'0' * 16}.tmp").write_bytes(b"name\n")
    # A conversion's temporaries are removed once no conversion holds OUT; others stay.
    removed = temporaries.remove_dead_temporaries(str(tmp_path), "larkspur-" + "00" * 16)
    assert removed == (3 if temporaries.BATCH_TAG.fullmatch(tag) else 0)
    assert len(temporary_files(tmp_path)) == 3 - removed


def dead_temporary_name(name: str) -> str:
    """The name of a temporary file of a conversion that is no longer running."""
    return f".{name}.larkspur-{'5e' * 16}.{'0123456789abcdef'}.tmp"


def source_beside_the_index(tmp_path, frame) -> tuple:
    source = tmp_path / "rec" / dead_temporary_name("a")
    source.parent.mkdir()
    source.write_bytes(frame)
    return [source], source


def source_in_the_depth_folder(tmp_path, frame) -> tuple:
    source = tmp_path / "out" / "depth" / dead_temporary_name("f1.tiff")
    source.parent.mkdir(parents=True)
    source.write_bytes(frame)
    return [source, "-o", tmp_path / "out"], source


def other_file_beside_the_index(tmp_path, frame) -> tuple:
    rec = write_recording(tmp_path / "rec", [frame], ["f1"])
    kept = rec / dead_temporary_name("notes")
    kept.write_bytes(b"the user's")
    return [rec], kept


@pytest.mark.parametrize("make", [source_beside_the_index, source_in_the_depth_folder, other_file_beside_the_index])
def test_a_file_named_like_a_temporary_is_removed_only_where_the_conversion_writes(tmp_path, frames, make):
    arguments, kept = make(tmp_path, frames[0])
    before = kept.read_bytes()
    result = larkspur_command("convert", *arguments, "-q")
    assert result.returncode == 0, result.stderr
    # No "removed ... temporary files" line before the summary.
    assert result.stdout.startswith("converted 1, skipped 0, failed 0 "), result.stdout
    assert kept.read_bytes() == before


# --- what the dataset survives -------------------------------------------------------------------


NOT_AN_INDEX = {
    "empty": b"",
    "zeros": bytes(4096),
    "nul": b"name,depth\x00\nf1,depth/f1.tiff\n",
    "over-csv-limit": ",".join(COLUMNS).encode() + b"\n" + b"x" * 200_001 + b"\n",
}


@pytest.mark.parametrize("kind", NOT_AN_INDEX)
def test_every_index_that_does_not_parse_is_one_case(tmp_path, frames, kind):
    source = write_recording(tmp_path / "rec", frames, ["f1", "f2"])
    out = tmp_path / "out"
    lf.convert(source, out)
    (out / "index.csv").write_bytes(NOT_AN_INDEX[kind])
    checked = verify(out)
    assert (checked.returncode, checked.stdout) == (2, "")
    assert checked.stderr.startswith(f"larkspur: error: {out / 'index.csv'} does not parse: ")
    with pytest.raises(ValueError, match=f"^{out / 'index.csv'} does not parse: "):
        lf.open_dataset(out)
    assert lf.convert(source, out).converted == 2
    assert [row["name"] for row in index_rows(out)] == ["f1", "f2"]


def make_fifo(path: pathlib.Path) -> None:
    path.unlink()
    os.mkfifo(path)


@pytest.mark.parametrize(
    "damage, outcome",
    [
        (lambda path: path.write_bytes(b""), "converted"),
        (lambda path: path.write_bytes(path.read_bytes()[:-100]), "converted"),
        (make_fifo, "converted"),
        (lambda path: (path.unlink(), path.mkdir()), "failed"),
    ],
    ids=["empty", "cut-short", "fifo", "directory"],
)
def test_resume_repairs_broken_images(tmp_path, frames, damage, outcome):
    source = write_recording(tmp_path / "rec", frames, ["f1", "f2"])
    out = tmp_path / "out"
    lf.convert(source, out)
    damage(out / "grey" / "f2.png")
    report = lf.convert(source, out)
    assert report.skipped == 1
    if outcome == "converted":
        assert (report.converted, report.failed) == (1, [])
        assert verify(out).returncode == 0
    else:
        assert report.converted == 0
        assert report.failed == [("f2", f"{out / 'grey' / 'f2.png'} is a directory, so the image cannot be put there")]
        assert [row["name"] for row in index_rows(out)] == ["f1"]


@pytest.mark.parametrize(
    "path, problem",
    [
        ("../outside.png", "leaves OUT"),
        ("/etc/passwd", "is absolute"),
        ("../../../etc/hostname", "leaves OUT"),
    ],
)
def test_an_index_path_that_leaves_out_is_never_opened(tmp_path, frames, path, problem):
    source = write_recording(tmp_path / "rec", frames, ["f1"])
    out = tmp_path / "out"
    lf.convert(source, out)
    text = (out / "index.csv").read_text().replace("grey/f1.png", path)
    (out / "index.csv").write_text(text)
    checked = verify(out)
    assert checked.returncode == 1
    assert f"f1: the image path {path} {problem}" in checked.stdout.splitlines()
    with pytest.raises(ValueError, match=problem):
        lf.open_dataset(out)


def test_a_fifo_at_an_image_path_never_blocks_a_reader(tmp_path, frames):
    source = write_recording(tmp_path / "rec", frames, ["f1"])
    out = tmp_path / "out"
    lf.convert(source, out)
    make_fifo(out / "depth" / "f1.tiff")
    checked = verify(out)  # a blocking open would hang until the timeout
    assert "f1: depth/f1.tiff is a FIFO, not an image file" in checked.stdout.splitlines()
    with pytest.raises(ValueError, match="is a FIFO, not an image file"):
        lf.open_dataset(out)[0]


def test_verify_shows_names_as_every_command_does(tmp_path, frames):
    source = tmp_path / "rec"
    source.mkdir()
    name = b"a\x1b[2Jb\nc\xe9"
    with open(os.path.join(os.fsencode(source), name + b".raw"), "wb") as file:
        file.write(frames[0])
    out = tmp_path / "out"
    lf.convert(source, out)
    (out / "index.csv").read_bytes().decode("utf-8")  # always UTF-8
    grey = os.path.join(os.fsencode(out), b"grey", name + b".png")
    with open(grey, "r+b") as file:
        file.seek(100)
        file.write(b"\xff\xff\xff\xff")
    checked = verify(out)
    assert checked.returncode == 1
    assert checked.stdout.splitlines()[0] == (
        "a\\x1b[2Jb\\nc\\xe9: grey/a\\x1b[2Jb\\nc\\xe9.png does not hold the bytes that were stored "
        "(its CRC-32 differs)"
    )
    assert "\x1b" not in checked.stdout and checked.stderr == ""
    assert lf.open_dataset(out).names == [os.fsdecode(name)]


def test_names_that_are_not_utf8_are_escaped_reversibly_in_the_index(tmp_path, frames):
    pandas = pytest.importorskip("pandas")
    source = tmp_path / "rec"
    source.mkdir()
    for name in (b"caf\xe9", b"back\\slash"):
        with open(os.path.join(os.fsencode(source), name + b".raw"), "wb") as file:
            file.write(frames[0])
    lf.convert(source, tmp_path / "out")
    table = pandas.read_csv(tmp_path / "out" / "index.csv")
    assert sorted(table["name"]) == ["back\\\\slash", "caf\\xe9"]
    assert sorted(lf.open_dataset(tmp_path / "out").names) == ["back\\slash", os.fsdecode(b"caf\xe9")]
    assert lf.convert(source, tmp_path / "out").skipped == 2


def test_a_new_depth_format_removes_the_old_images_and_verify_finds_orphans(tmp_path, frames):
    source = write_recording(tmp_path / "rec", frames, ["f1", "f2"])
    out = tmp_path / "out"
    lf.convert(source, out)
    assert lf.convert(source, out, depth_format="png").converted == 2
    assert sorted(os.listdir(out / "depth")) == ["f1.png", "f2.png"]
    assert verify(out).returncode == 0
    (out / "depth" / "stray.tiff").write_bytes(b"x")
    checked = verify(out, "--json")
    assert checked.returncode == 1
    assert [json.loads(line) for line in checked.stdout.splitlines()] == [
        {
            "name": None,
            "image": "depth/stray.tiff",
            "problem": "depth/stray.tiff is an image file that no row of the index names",
        }
    ]


def kept_in_out(out: pathlib.Path, outside: pathlib.Path) -> str:
    """A raw frame kept in OUT beside the index, as a recording converted in place keeps its frames."""
    return "f2.raw"


def kept_in_depth(out: pathlib.Path, outside: pathlib.Path) -> str:
    """A file of the user's in depth/ that no conversion writes: no image has its suffix."""
    (out / "depth" / "notes.txt").write_text("the user's")
    return "depth/notes.txt"


def kept_beyond_a_link(out: pathlib.Path, outside: pathlib.Path) -> str:
    """A file outside OUT, reached through a link in depth/."""
    outside.mkdir()
    (outside / "f9.tiff").write_bytes(b"not OUT's")
    (out / "depth" / "elsewhere").symlink_to(outside)
    return "depth/elsewhere/f9.tiff"


@pytest.mark.parametrize("keep", [kept_in_out, kept_in_depth, kept_beyond_a_link])
def test_a_new_depth_format_removes_no_file_the_conversion_did_not_write(tmp_path, frames, keep):
    # A row edited to name another file as its former depth image: the next
    # run in another depth format must leave that file alone.
    rec = write_recording(tmp_path / "rec", frames, ["f1", "f2"])
    assert larkspur_command("convert", rec, "-q").returncode == 0
    kept = keep(rec, tmp_path / "outside")
    before = (rec / kept).read_bytes()
    text = (rec / "index.csv").read_text()
    (rec / "index.csv").write_text(text.replace("depth/f1.tiff", kept))
    result = larkspur_command("convert", rec, "--depth-format", "png", "-q")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("converted 2, skipped 0, failed 0 "), result.stdout
    assert (rec / kept).read_bytes() == before
    # The image the conversion did write and no row names now still goes.
    assert not (rec / "depth" / "f2.tiff").exists()
    assert all((rec / "depth" / f"{name}.png").is_file() for name in ("f1", "f2"))


def name_depth_elsewhere(out: pathlib.Path, name: str, relative: str) -> None:
    """Moves the frame's depth image to `relative` and makes its row name it there."""
    (out / relative).parent.mkdir(parents=True, exist_ok=True)
    os.replace(out / "depth" / f"{name}.tiff", out / relative)
    with open(out / "index.csv", newline="") as file:
        records = list(csv.reader(file))
    for record in records[1:]:
        if record[0] == name:
            record[records[0].index("depth")] = relative
    with open(out / "index.csv", "w", newline="") as file:
        csv.writer(file, lineterminator="\n").writerows(records)


def journal_of_f3(out: pathlib.Path, tmp_path: pathlib.Path, frames) -> None:
    """A journal that adds frame f3, whose images are in place, as a run that died leaves it."""
    other = tmp_path / "other"
    lf.convert(write_recording(tmp_path / "rec3", frames, ["f3"]), other)
    for relative in ("depth/f3.tiff", "grey/f3.png"):
        shutil.copy(other / relative, out / relative)
    (out / "index.journal").write_bytes(index.journal_header() + index.added_record(index.read_index(other)[0]))


@pytest.mark.parametrize(
    "change, orphans",
    [
        (lambda out, tmp_path, frames: None, []),
        (lambda out, tmp_path, frames: (out / "depth" / "stray.tiff").write_bytes(b"x"), ["depth/stray.tiff"]),
        (lambda out, tmp_path, frames: shutil.copy(out / "depth/f1.tiff", out / "depth/f1.png"), ["depth/f1.png"]),
        (lambda out, tmp_path, frames: shutil.copy(out / "grey/f1.png", out / "grey/f1.tiff"), ["grey/f1.tiff"]),
        (
            lambda out, tmp_path, frames: shutil.copytree(out / "depth", out / "depth/f1"),
            ["depth/f1/f1.tiff", "depth/f1/f2.tiff"],
        ),
        (lambda out, tmp_path, frames: name_depth_elsewhere(out, "f1", "depth/moved/f1.tiff"), []),
        (
            lambda out, tmp_path, frames: (
                name_depth_elsewhere(out, "f1", "depth/moved/f1.tiff"),
                shutil.copy(out / "depth/f2.tiff", out / "depth/f1.tiff"),
            ),
            ["depth/f1.tiff"],
        ),
        (journal_of_f3, []),
        (
            lambda out, tmp_path, frames: (out / "index.journal").write_bytes(
                index.journal_header() + index.dropped_record("f2")
            ),
            ["depth/f2.tiff", "grey/f2.png"],
        ),
    ],
    ids=[
        "none",
        "stray",
        "other-format",
        "grey-as-tiff",
        "deeper",
        "named-elsewhere",
        "left-where-named-before",
        "added-by-a-journal",
        "dropped-by-a-journal",
    ],
)
def test_verify_finds_exactly_the_images_that_no_row_names(tmp_path, frames, change, orphans):
    out = tmp_path / "out"
    lf.convert(write_recording(tmp_path / "rec", frames, ["f1", "f2"]), out)
    change(out, tmp_path, frames)
    checked = verify(out, "--json")
    problems = [json.loads(line) for line in checked.stdout.splitlines()]
    assert problems == [
        {"name": None, "image": image, "problem": f"{image} is an image file that no row of the index names"}
        for image in orphans
    ]
    assert checked.returncode == (1 if orphans else 0)


def test_one_out_named_twice_is_a_usage_error(tmp_path, frames):
    source = write_recording(tmp_path / "rec", frames, ["f1"])
    os.symlink(source, tmp_path / "alias")
    result = subprocess.run(
        [sys.executable, "-m", "larkspur_frames", "convert", str(source), str(tmp_path / "alias")],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 2
    assert "are one directory" in result.stderr and "is being converted" not in result.stderr


@pytest.mark.parametrize("value", ["nan", "inf", "-inf"])
def test_non_finite_settings_are_refused(tmp_path, frames, value):
    source = write_recording(tmp_path / "rec", frames, ["f1"])
    with pytest.raises(ValueError, match="alpha must be a finite number"):
        lf.convert(source, tmp_path / "out", alpha=float(value))
    result = subprocess.run(
        [sys.executable, "-m", "larkspur_frames", "convert", str(source), f"--beta={value}"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 2 and "beta must be a finite number" in result.stderr


def strip_stored_columns(out: pathlib.Path) -> None:
    """OUT's index as a version before the size and CRC-32 columns wrote it."""
    rows = index_rows(out)
    kept = [column for column in COLUMNS if column not in ("depth_size", "depth_crc32", "grey_size", "grey_crc32")]
    with open(out / "index.csv", "w", newline="") as file:
        writer = csv.DictWriter(file, kept, extrasaction="ignore", lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)


def strictly_rejected(path: pathlib.Path) -> bool:
    """What an independent strict reader says of the file: pngcheck for PNG, tifffile for TIFF."""
    if path.suffix == ".png":
        return subprocess.run(["pngcheck", "-q", str(path)], capture_output=True).returncode != 0
    tifffile = pytest.importorskip("tifffile")
    try:
        tifffile.imread(path)
    except Exception:
        return True
    return False


@pytest.mark.parametrize("image", ["depth/f1.tiff", "grey/f1.png"])
def test_verify_finds_every_flipped_bit(tmp_path, frames, image):
    if image.endswith(".png") and shutil.which("pngcheck") is None:
        pytest.skip("pngcheck is not installed")
    source = write_recording(tmp_path / "rec", frames, ["f1"])
    out = tmp_path / "out"
    lf.convert(source, out)
    path = out / image
    whole = path.read_bytes()
    rng = np.random.default_rng(26)
    flips = rng.integers(0, len(whole) * 8, 12)
    old = tmp_path / "old"
    shutil.copytree(out, old)
    strip_stored_columns(old)
    caught_strictly = 0
    for bit in flips:
        flipped = bytearray(whole)
        flipped[bit // 8] ^= 1 << (bit % 8)
        path.write_bytes(flipped)
        (old / image).write_bytes(flipped)
        assert verify(out).returncode == 1, f"bit {bit} passed"
        if strictly_rejected(old / image):
            caught_strictly += 1
            assert verify(old).returncode == 1, f"bit {bit} passed the strict decode"
    assert caught_strictly > 0


# Every layout a conversion writes: (depth_format, grey_channels, grey_bits, orientation, compression).
WRITTEN_LAYOUTS = [
    ("tiff", 3, 8, "turned", "small"),
    ("tiff", 1, 8, "sensor", "fast"),
    ("png", 3, 8, "sensor", "small"),
    ("png", 1, 8, "turned", "fast"),
    ("tiff", 1, 16, "turned", "small"),
    ("png", 1, 16, "sensor", "fast"),
]


@pytest.mark.parametrize("depth_format, grey_channels, grey_bits, orientation, compression", WRITTEN_LAYOUTS)
def test_the_header_layout_of_every_written_image_is_its_decoded_layout(
    tmp_path, frames, depth_format, grey_channels, grey_bits, orientation, compression
):
    # verify trusts the header of bytes that match their checksum: it must
    # say what decoding them gives, for every image a conversion writes.
    from PIL import Image

    from larkspur_frames._native import check_stored_images

    source = write_recording(tmp_path / "rec", frames, ["f1"])
    out = tmp_path / "out"
    lf.convert(
        source,
        out,
        depth_format=depth_format,
        grey_channels=grey_channels,
        grey_bits=grey_bits,
        orientation=orientation,
        compression=compression,
    )
    images = [out / "depth" / f"f1.{depth_format}", out / "grey" / "f1.png"]
    checks = check_stored_images([(image, image.stat().st_size, zlib.crc32(image.read_bytes())) for image in images], 2)
    for image, (outcome, _, _, _, layout) in zip(images, checks):
        with Image.open(image) as opened:
            pixels = np.asarray(opened)
        assert outcome == "whole" and layout is not None, image
        rows, columns, channels, bits = layout
        assert (rows, columns, *([channels] if channels > 1 else [])) == pixels.shape, image
        assert bits == 8 * pixels.dtype.itemsize, image


# (Pillow mode of a whole image put in place of grey/f1.png with its checksum recorded, the problem verify reports)
UNSETTLED_HEADERS = {
    # A palette PNG's header does not tell its pixels as NumPy sees them: verify decodes it.
    "palette": ("P", "grey/f1.png is (320, 240) uint8, not (320, 240, 3) uint8"),
    "grey-and-alpha": ("LA", "grey/f1.png is (320, 240, 2) uint8, not (320, 240, 3) uint8"),
    # One the header settles, for comparison.
    "grey": ("L", "grey/f1.png is (320, 240) uint8, not (320, 240, 3) uint8"),
}


@pytest.mark.parametrize("mode, problem", UNSETTLED_HEADERS.values(), ids=UNSETTLED_HEADERS.keys())
def test_verify_decodes_a_recorded_image_whose_header_does_not_settle_its_layout(tmp_path, frames, mode, problem):
    from PIL import Image

    source = write_recording(tmp_path / "rec", frames, ["f1"])
    out = tmp_path / "out"
    lf.convert(source, out)
    grey = out / "grey" / "f1.png"
    Image.new(mode, (240, 320)).save(grey)
    rows = index_rows(out)
    rows[0].update(grey_size=str(grey.stat().st_size), grey_crc32=str(zlib.crc32(grey.read_bytes())))
    with open(out / "index.csv", "w", newline="") as file:
        writer = csv.DictWriter(file, list(rows[0]), lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)
    result = verify(out)
    assert result.returncode == 1
    assert result.stdout.splitlines()[:-1] == [f"f1: {problem}"]


def claim_settings(out: pathlib.Path, **claimed) -> None:
    """OUT's index rewritten to claim other settings than its images were made with."""
    rows = index_rows(out)
    with open(out / "index.csv", "w", newline="") as file:
        writer = csv.DictWriter(file, list(rows[0]), lineterminator="\n")
        writer.writeheader()
        writer.writerows({**row, **claimed} for row in rows)


# (claimed settings, the images whose layout then differs)
CLAIMS = {
    "grey-channels": ({"grey_channels": "1"}, ["grey/f1.png"]),
    "orientation": ({"orientation": "sensor"}, ["depth/f1.tiff", "grey/f1.png"]),
    "grey-bits": ({"grey_bits": "16"}, ["grey/f1.png"]),
}


@pytest.mark.parametrize("recorded", [True, False], ids=["checksums", "older-index"])
@pytest.mark.parametrize("claimed, images", CLAIMS.values(), ids=CLAIMS.keys())
def test_verify_checks_each_images_shape_and_type(tmp_path, frames, claimed, images, recorded):
    # Whole images that are not what the row says: read from the header where
    # the bytes match their checksum, from the decoded pixels where no
    # checksum was recorded.
    source = write_recording(tmp_path / "rec", frames, ["f1"])
    out = tmp_path / "out"
    lf.convert(source, out)
    if not recorded:
        strip_stored_columns(out)
    claim_settings(out, **claimed)
    result = verify(out)
    assert result.returncode == 1, result.stdout
    problems = result.stdout.splitlines()[:-1]
    assert [line.split(" ", 2)[1] for line in problems] == images, problems
    for line in problems:
        assert ", not (" in line and line.startswith("f1: "), line
