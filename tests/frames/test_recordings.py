import concurrent.futures
import multiprocessing
import os
import pathlib
import pickle
import random
import re
import threading
import time
import weakref

import numpy as np
import pytest
from PIL import Image

import frame_writer
import larkspur
import larkspur_frames as lf
from larkspur_frames import planning

FRAME_SIZE = frame_writer.FRAME_SIZE


@pytest.fixture(scope="module")
def frames() -> list:
    """Three different frames."""
    return [frame_writer.sample_frame(seed) for seed in (11, 12, 13)]


def write_files(root: pathlib.Path, contents: dict) -> pathlib.Path:
    """Writes {relative path: bytes} below root."""
    for relative, data in contents.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return root


def pixels(path: pathlib.Path) -> tuple:
    """The image's shape and pixel bytes, as Pillow decodes them."""
    with Image.open(path) as image:
        array = np.asarray(image)
    return array.shape, array.tobytes()


def reference_images(scratch: pathlib.Path, data: bytes, alpha: float, beta: float) -> tuple:
    """The pixels of depth.tiff and grey.png as larkspur.convert_file writes them."""
    scratch.mkdir(parents=True, exist_ok=True)
    (scratch / "frame.raw").write_bytes(data)
    larkspur.convert_file(str(scratch / "frame.raw"), alpha, beta)
    return pixels(scratch / "depth.tiff"), pixels(scratch / "grey.png")


def images_of(out: pathlib.Path, name: str) -> tuple:
    return pixels(out / "depth" / f"{name}.tiff"), pixels(out / "grey" / f"{name}.png")


def all_files(root: pathlib.Path) -> set:
    return {str(path.relative_to(root)) for path in root.rglob("*") if path.is_file()}


# What every output directory holds besides the images.
DATASET_FILES = {"index.csv"}


def set_mtime(path: pathlib.Path, seconds: float) -> None:
    os.utime(path, (seconds, seconds))


# --- recordings ------------------------------------------------------------------


@pytest.mark.parametrize(
    "files, names",
    [
        (["f10.raw", "f2.raw", "f1.raw"], ["f1", "f2", "f10"]),
        (["b/x.raw", "a10/x.raw", "a9/x.raw", "top.raw"], ["a9/x", "a10/x", "b/x", "top"]),
        (["run/f2.raw", "run-2/f1.raw"], ["run/f2", "run-2/f1"]),
        (["s1t20.raw", "s1t3.raw", "s01t4.raw"], ["s1t3", "s01t4", "s1t20"]),
        (["a.raw", "notes.txt", "b.RAW", "c.raw.bak", "d.Raw", "e.rawx"], ["a", "b", "d"]),
    ],
)
def test_directory_names_in_natural_order(tmp_path, frames, files, names):
    write_files(tmp_path, {file: frames[0] for file in files})
    assert lf.open_recording(tmp_path).names == names


def split_key(name: str) -> tuple:
    """The natural key as every digit run of every component splits it: what
    the quicker forms of the key and of the sort must agree with."""
    components = tuple(
        tuple(int(part) if index % 2 else part for index, part in enumerate(re.split(r"(\d+)", component)))
        for component in name.split("/")
    )
    return components, name


# One digit run at the end, several runs, none; components, empty ones; digits of
# other scripts (which re's \d matches and int() reads) and digit-like characters
# that are no decimal digits; a surrogate of an undecodable byte.
TRICKY_NAMES = [
    "f1",
    "f01",
    "f0000001",
    "f10",
    "f2",
    "1",
    "0",
    "007",
    "",
    "abc",
    "a1b2",
    "12a",
    "a12b",
    "f1.5",
    "f-1",
    "f1 ",
    " 1",
    "f\n1",
    "take1/f2",
    "take1/f10",
    "take10/f1",
    "take1",
    "a/1",
    "/1",
    "1/",
    "a//1",
    "x\u0663",
    "f\u0663\u06645",
    "f\u00b2",
    "f\u2460",
    "f\U0001d7d92",
    "\uff26\uff11",
    "\udc801",
    "f\u0e53",
]


@pytest.mark.parametrize("name", TRICKY_NAMES)
def test_the_natural_key_is_that_of_every_digit_run(name):
    assert lf.recordings.natural_key(name) == split_key(name)


@pytest.mark.parametrize(
    "names",
    [
        TRICKY_NAMES,
        [f"f{number}" for number in range(40)] + ["f7", "f07", "g3", "f", "F2"],  # the quick keys alone
        ["f7", "f07", "f7", "take/f1", "f07"],  # the same name twice keeps its listing order
        # One text and as many digits in each, which order as strings.
        [f"f{number:04d}" for number in range(0, 3000, 37)],
        [f"{number:03d}" for number in range(120)],
        [f"take1/f{number:02d}" for number in range(30)] + ["take1/f07"],
        [f"x\u0663{number:02d}" for number in range(30)],  # the text ends in a digit, not an ASCII one
        [f"a\n{number:02d}" for number in range(30)],
        [f"f{number:02d}" for number in range(30)] + ["f\u06635"],  # digits, but not all ASCII
        [f"f{number:02d}" for number in range(30)] + ["g07"],  # another text
        [f"f{number:02d}" for number in range(30)] + ["f7"],  # fewer digits
        [f"f{number:02d}" for number in range(30)] + ["f7x"],
        ["f1", "f1\nf0"],
    ],
)
def test_locations_are_ordered_as_by_the_whole_key_and_stably(names):
    shuffled = list(enumerate(names))
    random.Random(5).shuffle(shuffled)
    locations = [lf.recordings.FrameLocation(name, f"listed{place}", None) for place, name in shuffled]
    expected = sorted(locations, key=lambda location: split_key(location.name))
    assert lf.recordings.naturally_ordered(locations) == expected


def test_directory_frames_by_index(tmp_path, frames):
    write_files(tmp_path, {"f2.raw": frames[1], "f10.raw": frames[2], "f1.raw": frames[0]})
    recording = lf.open_recording(str(tmp_path))
    assert len(recording) == 3
    for frame, data in zip(recording, frames):
        assert np.array_equal(frame.depth, lf.decode_frame(data).depth)
    assert np.array_equal(recording[-1].grey, lf.decode_frame(frames[2]).grey)
    tail = recording[1:]
    assert len(tail) == 2
    assert all(np.array_equal(frame.depth, lf.decode_frame(data).depth) for frame, data in zip(tail, frames[1:]))
    with pytest.raises(IndexError):
        recording[3]
    with pytest.raises(IndexError):
        recording[-4]


def test_stream_file(tmp_path, frames):
    stream = tmp_path / "take.bin"
    stream.write_bytes(b"".join(frames))
    with lf.open_recording(os.fsencode(stream)) as recording:
        assert recording.names == ["take/000000", "take/000001", "take/000002"]
        assert len(recording) == 3
        for index, data in enumerate(frames):
            expected = lf.decode_frame(data)
            assert np.array_equal(recording[index].depth, expected.depth)
            assert np.array_equal(recording[index].grey, expected.grey)
            assert recording[index].info_word == expected.info_word
        with pytest.raises(IndexError):
            recording[3]
    with pytest.raises(ValueError):
        recording[0]


def test_single_frame_file_is_named_by_its_stem(tmp_path, frames):
    path = write_files(tmp_path, {"one.frame.raw": frames[0]}) / "one.frame.raw"
    recording = lf.open_recording(pathlib.Path(path))
    assert recording.names == ["one.frame"]
    assert np.array_equal(recording[0].depth, lf.decode_frame(frames[0]).depth)


@pytest.mark.parametrize("size", [0, 1, FRAME_SIZE - 1, FRAME_SIZE + 1, 2 * FRAME_SIZE + 7])
def test_file_of_no_frame_size(tmp_path, size):
    path = tmp_path / "odd.bin"
    path.write_bytes(b"\0" * size)
    with pytest.raises(ValueError, match=str(size)):
        lf.open_recording(path)


def test_missing_recording(tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        lf.open_recording(tmp_path / "absent")
    assert caught.value.filename == str(tmp_path / "absent")


# --- conversion ------------------------------------------------------------------


@pytest.mark.parametrize("alpha, beta", [(0.0, 0.0625), (10.0, 0.125)])
def test_layout_and_pixels_match_convert_file(tmp_path, frames, alpha, beta):
    source = write_files(tmp_path / "rec", {"a.raw": frames[0], "deep/er/b.raw": frames[1]})
    (tmp_path / "take.raw").write_bytes(frames[1] + frames[2])
    out = tmp_path / "out"
    report = lf.convert([source, str(tmp_path / "take.raw")], out, alpha=alpha, beta=beta, jobs=2)
    assert (report.converted, report.skipped, report.failed) == (4, 0, [])
    assert all_files(out) == DATASET_FILES | {
        "depth/a.tiff",
        "grey/a.png",
        "depth/deep/er/b.tiff",
        "grey/deep/er/b.png",
        "depth/take/000000.tiff",
        "grey/take/000000.png",
        "depth/take/000001.tiff",
        "grey/take/000001.png",
    }
    expected = [reference_images(tmp_path / f"ref{i}", data, alpha, beta) for i, data in enumerate(frames)]
    assert images_of(out, "a") == expected[0]
    assert images_of(out, "deep/er/b") == expected[1]
    assert images_of(out, "take/000000") == expected[1]
    assert images_of(out, "take/000001") == expected[2]


@pytest.mark.parametrize(
    "source, expected",
    [
        (
            "rec",
            {"rec/depth/f1.tiff", "rec/grey/f1.png", "rec/depth/sub/f2.tiff", "rec/grey/sub/f2.png", "rec/index.csv"},
        ),
        ("rec/sub/f2.raw", {"rec/sub/depth/f2.tiff", "rec/sub/grey/f2.png", "rec/sub/index.csv"}),
        (
            "take.bin",
            {
                "depth/take/000000.tiff",
                "grey/take/000000.png",
                "depth/take/000001.tiff",
                "grey/take/000001.png",
                "index.csv",
            },
        ),
    ],
)
def test_default_output_directory(tmp_path, frames, monkeypatch, source, expected):
    write_files(tmp_path, {"rec/f1.raw": frames[0], "rec/sub/f2.raw": frames[1], "take.bin": frames[0] + frames[1]})
    before = all_files(tmp_path)
    monkeypatch.chdir(tmp_path)
    report = lf.convert(source)
    assert report.converted == (len(expected) - 1) // 2
    assert all_files(tmp_path) - before == expected


def test_resume_skips_frames_the_index_shows_up_to_date(tmp_path, frames):
    source = write_files(tmp_path / "rec", {f"f{i}.raw": data for i, data in enumerate(frames)})
    for path in source.glob("*.raw"):
        set_mtime(path, 1_000_000)
    out = tmp_path / "out"
    assert lf.convert(source, out).converted == 3
    again = lf.convert(source, out)
    assert (again.converted, again.skipped) == (0, 3)

    # A source touched, and a frame with an image missing, are converted
    # again; an image's own time says nothing.
    set_mtime(source / "f0.raw", 2_000_000_000)
    set_mtime(out / "depth" / "f1.tiff", 1_000)
    (out / "grey" / "f2.png").unlink()
    again = lf.convert(source, out)
    assert (again.converted, again.skipped) == (2, 1)
    assert images_of(out, "f2") == reference_images(tmp_path / "ref", frames[2], 0.0, 0.0625)

    forced = lf.convert(source, out, overwrite=True)
    assert (forced.converted, forced.skipped) == (3, 0)


def test_failing_frames_are_reported_and_the_rest_converted(tmp_path, frames):
    source = write_files(
        tmp_path / "rec",
        {
            "f1.raw": frames[0],
            "f2.raw": frames[0][:100],
            "f3.raw": frames[1],
            "f4.raw": frames[1] + frames[2],
        },
    )
    (source / "f5.raw").mkdir()  # a directory, whatever its name, holds frames and is none
    report = lf.convert(source, tmp_path / "out", jobs=2, chunk_size=1)
    assert report.converted == 2
    assert [name for name, _ in report.failed] == ["f2", "f4"]
    assert "holds 100 bytes" in report.failed[0][1]
    assert f"holds {2 * FRAME_SIZE} bytes" in report.failed[1][1]
    assert all_files(tmp_path / "out") == DATASET_FILES | {
        "depth/f1.tiff",
        "grey/f1.png",
        "depth/f3.tiff",
        "grey/f3.png",
    }


def test_unwritable_output_is_a_failure(tmp_path, frames):
    source = write_files(tmp_path / "rec", {"f1.raw": frames[0], "f2.raw": frames[1]})
    out = tmp_path / "out"
    (out / "grey").mkdir(parents=True)
    (out / "grey" / "f2.png").mkdir()  # a directory where the image would go
    report = lf.convert(source, out)
    assert report.converted == 1
    assert [name for name, _ in report.failed] == ["f2"]
    assert not [path for path in all_files(out) if path.endswith(".tmp")]


@pytest.mark.parametrize(
    "sources, out",
    [
        (["rec", "rec"], "out"),
        (["rec", "other"], "out"),
        (["rec/f1.raw", "other"], "out"),
        (["rec/sub", "rec/sub/f2.raw"], None),
    ],
)
def test_colliding_outputs_raise_before_any_work(tmp_path, frames, monkeypatch, sources, out):
    write_files(tmp_path, {"rec/f1.raw": frames[0], "rec/sub/f2.raw": frames[1], "other/f1.raw": frames[2]})
    before = all_files(tmp_path)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="would both write"):
        lf.convert(sources, out)
    assert all_files(tmp_path) == before


@pytest.mark.parametrize("out", ["out", "out/", "", "/", "/a/b", "./o", "o/../o"])
@pytest.mark.parametrize(
    "relative", ["depth/f1.tiff", "grey/take/f1.png", "depth/.tiff", "depth//f1.tiff", "depth/a/.png"]
)
def test_an_image_path_is_joined_as_os_path_join_does(out, relative):
    assert planning.under(out, relative) == os.path.join(out, *relative.split("/"))


@pytest.mark.parametrize("out", ["out", "out/", "", "/", "./o", "o\0"])
@pytest.mark.parametrize("depth_format", ["tiff", "png"])
@pytest.mark.parametrize(
    "names",
    [
        ["f1", "f2", "take/f1", "", ".", "a/.", "f1/", "a b", "f\udcff"],
        ["f1", "a//b"],  # an empty component, which the paths leave out
        ["/f1", "f2"],
    ],
)
def test_the_tasks_image_paths_are_those_of_output_paths(out, depth_format, names):
    locations = [lf.recordings.FrameLocation(name, f"{name}.raw", None) for name in names]
    tasks = planning.tasks_into(out, locations, depth_format)
    assert [(task.depth_path, task.grey_path) for task in tasks] == [
        planning.output_paths(out, name, depth_format) for name in names
    ]
    assert [(task.name, task.source, task.out) for task in tasks] == [(name, f"{name}.raw", out) for name in names]


# (output directory, frame name) of each task; whether two of them write one image; whether
# the quick check alone rules that out.
@pytest.mark.parametrize(
    "writers, shared, plain",
    [
        ([("out", "f1"), ("out", "f2"), ("out", "take/f1")], False, True),
        ([("out", "a.b/f1"), ("out", "a.b/f2"), ("out", "f1.raw")], False, True),
        ([("out", "f1"), ("out", "f1")], True, False),
        ([("out", "f1"), ("./out", "f1")], True, False),
        ([("out", "f1"), ("out/", "f1")], True, False),
        ([("out", "f1"), ("x/../out", "f1")], True, False),
        ([("out", "f1"), ("out", "a/../f1")], True, False),
        ([("out", "f1"), ("out", "./f1")], True, False),
        ([("out", "a/f1"), ("out", "a//f1")], True, False),
        ([("out", "f1"), ("out", "/f1")], True, False),
        ([("out", "x/depth/f1"), ("out/depth/x", "f1")], True, False),
        ([("out", "f1"), ("out", ".hidden/f1")], False, False),
        ([("out", "f1"), ("other", "f1")], False, False),
    ],
)
def test_two_frames_writing_one_image_are_found_however_their_paths_are_spelt(
    tmp_path, monkeypatch, writers, shared, plain
):
    monkeypatch.chdir(tmp_path)
    tasks = [planning.FrameTask(name, "f.raw", None, *planning.output_paths(out, name), out) for out, name in writers]
    assert planning.images_plainly_distinct(tasks) == plain
    if shared:
        with pytest.raises(ValueError, match="would both write"):
            planning.check_distinct_images(tasks)
    else:
        planning.check_distinct_images(tasks)


def test_bad_source_raises_before_any_work(tmp_path, frames):
    write_files(tmp_path, {"rec/f1.raw": frames[0], "odd.bin": b"x" * 10})
    for sources, error in [
        ([tmp_path / "rec", tmp_path / "absent"], FileNotFoundError),
        ([tmp_path / "rec", tmp_path / "odd.bin"], ValueError),
    ]:
        with pytest.raises(error):
            lf.convert(sources, tmp_path / "out")
        assert not (tmp_path / "out").exists()


class PicklingExecutor(concurrent.futures.Executor):
    """Runs each call at once, after a round trip through pickle, as a
    cluster's executor would send it; records what was submitted."""

    def __init__(self):
        self.calls = []

    def submit(self, fn, *args, **kwargs):
        fn, args, kwargs = pickle.loads(pickle.dumps((fn, args, kwargs)))
        self.calls.append((fn, args))
        future = concurrent.futures.Future()
        future.set_result(fn(*args, **kwargs))
        return future


def test_work_travels_as_chunks_of_plain_data(tmp_path, frames):
    source = write_files(tmp_path / "rec", {f"f{i}.raw": frames[i % 3] for i in range(7)})
    (tmp_path / "take.raw").write_bytes(b"".join(frames))
    executor = PicklingExecutor()
    report = lf.convert([source, tmp_path / "take.raw"], tmp_path / "out", executor=executor, chunk_size=4)
    assert report.converted == 10
    assert [len(args[0]) for _, args in executor.calls] == [4, 4, 2]
    assert {fn for fn, _ in executor.calls} == {lf.convert_chunk}
    tasks = [task for _, args in executor.calls for task in args[0]]
    assert [(task.name, task.stream_index) for task in tasks[-3:]] == [
        ("take/000000", 0),
        ("take/000001", 1),
        ("take/000002", 2),
    ]
    settings, temp_tag = executor.calls[0][1][1:]
    assert settings == lf.ConversionSettings(alpha=0.0, beta=0.0625)
    assert temp_tag.startswith("larkspur-") and len(temp_tag) == len("larkspur-") + 32
    assert all(os.path.isabs(path) for task in tasks for path in (task.source, task.depth_path, task.grey_path))
    assert images_of(tmp_path / "out", "take/000002") == reference_images(tmp_path / "ref", frames[2], 0.0, 0.0625)


class TakenFuture(concurrent.futures.Future):
    """A future that tells when its result has been taken."""

    def __init__(self):
        super().__init__()
        self.taken = threading.Event()

    def result(self, timeout=None):
        value = super().result(timeout)
        self.taken.set()
        return value


class LastFirstExecutor(concurrent.futures.Executor):
    """Holds the calls until `expected` have been submitted, then runs them on
    a thread of its own, the last first, each once the result of the one
    before has been taken: chunks finishing in the reverse of recording order,
    as a cluster's workers may finish them."""

    def __init__(self, expected):
        self.expected = expected
        self.calls = []
        self.finished = []
        self.thread = threading.Thread(target=self.run_last_first)

    def submit(self, fn, *args, **kwargs):
        future = TakenFuture()
        self.calls.append((future, fn, args, kwargs))
        if len(self.calls) == self.expected:
            self.thread.start()
        return future

    def run_last_first(self):
        for position in reversed(range(len(self.calls))):
            future, fn, args, kwargs = self.calls[position]
            try:
                future.set_result(fn(*args, **kwargs))
            except BaseException as error:
                future.set_exception(error)
            self.finished.append(position)
            # A caller that waits on the futures in another order takes none
            # of these results; it is kept waiting a little, never for good.
            future.taken.wait(timeout=5)


class WeaklyHoldingExecutor(concurrent.futures.Executor):
    """Runs the calls in order on a thread of its own once `expected` have
    been submitted, holding each future only weakly. Before each next call it
    waits a little for the caller to let go of the future before, and records
    whether it did."""

    def __init__(self, expected):
        self.expected = expected
        self.calls = []
        self.let_go = []
        self.thread = threading.Thread(target=self.run_in_order)

    def submit(self, fn, *args, **kwargs):
        future = concurrent.futures.Future()
        self.calls.append((weakref.ref(future), fn, args, kwargs))
        if len(self.calls) == self.expected:
            self.thread.start()
        return future

    def run_in_order(self):
        for position, (held, fn, args, kwargs) in enumerate(self.calls):
            held().set_result(fn(*args, **kwargs))
            if position + 1 < len(self.calls):
                deadline = time.monotonic() + 5
                while held() is not None and time.monotonic() < deadline:
                    time.sleep(0.005)
                self.let_go.append(held() is None)


def test_a_chunks_future_is_let_go_once_its_result_is_taken(tmp_path, frames):
    """While a Dask client holds a finished future, the scheduler runs its
    chunk again if the worker holding the result dies; that run writes
    temporary files after the batch has taken the result."""
    source = write_files(tmp_path / "rec", {f"f{i}.raw": frames[i % 3] for i in range(6)})
    executor = WeaklyHoldingExecutor(expected=3)
    report = lf.convert(source, tmp_path / "out", executor=executor, chunk_size=2)
    executor.thread.join()
    assert report.converted == 6
    assert executor.let_go == [True, True]


@pytest.mark.parametrize("chunk_size", [1, 3])
def test_failures_come_in_recording_order_whatever_order_chunks_finish_in(tmp_path, frames, chunk_size):
    bad = {"f2", "f5", "f9", "f10", "f12"}  # f10 and f12 share a chunk of three
    source = write_files(
        tmp_path / "rec", {f"f{i}.raw": b"short" if f"f{i}" in bad else frames[i % 3] for i in range(1, 13)}
    )
    chunks = -(-12 // chunk_size)
    executor = LastFirstExecutor(expected=chunks)
    report = lf.convert(source, tmp_path / "out", executor=executor, chunk_size=chunk_size)
    executor.thread.join()
    assert executor.finished == list(reversed(range(chunks)))
    assert report.converted == 12 - len(bad)
    assert [name for name, _ in report.failed] == ["f2", "f5", "f9", "f10", "f12"]
    assert all("holds 5 bytes" in message for _, message in report.failed), report.failed


@pytest.mark.parametrize(
    "make_executor",
    [
        lambda: concurrent.futures.ThreadPoolExecutor(max_workers=3),
        lambda: concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=multiprocessing.get_context("spawn")),
    ],
    ids=["threads", "processes"],
)
def test_any_executor(tmp_path, frames, make_executor):
    source = write_files(tmp_path / "rec", {f"f{i}.raw": data for i, data in enumerate(frames)})
    (source / "bad.raw").write_bytes(b"short")
    with make_executor() as executor:
        report = lf.convert(source, tmp_path / "out", executor=executor, chunk_size=2)
    assert report.converted == 3
    assert [name for name, _ in report.failed] == ["bad"]
    for i, data in enumerate(frames):
        assert images_of(tmp_path / "out", f"f{i}") == reference_images(tmp_path / f"ref{i}", data, 0.0, 0.0625)


def test_temporary_files_of_conversions_are_removed(tmp_path, frames):
    """A conversion removes its own temporary files and, holding the output
    directory's lock, those of conversions that died; never those of other writers."""
    source = write_files(tmp_path / "rec", {"f1.raw": frames[0]})
    grey = tmp_path / "out" / "grey"
    (grey / "sub").mkdir(parents=True)
    dead = [
        grey / f".f1.png.larkspur-{'ab' * 16}.0123456789abcdef.tmp",
        grey / "sub" / f".f9.png.larkspur-{'cd' * 16}.0123456789abcdef.tmp",
        tmp_path / "out" / f".index.csv.larkspur-{'ef' * 16}.0123456789abcdef.tmp",
    ]
    others = [
        grey / ".f1.png.larkspur.0123456789abcdef.tmp",
        grey / ".notes.txt.mine.0123456789abcdef.tmp",
        grey / "sub" / f".f9.png.larkspur-{'ab' * 16}.tmp",
    ]
    for path in dead + others:
        path.write_bytes(b"partial")
    report = lf.convert(source, tmp_path / "out")
    assert (report.converted, report.removed_temporaries) == (1, 3)
    assert [path.exists() for path in dead + others] == [False] * 3 + [True] * 3

    batch = grey / f".f1.png.larkspur-{'12' * 16}.0123456789abcdef.tmp"
    batch.write_bytes(b"partial")
    assert lf.remove_temporary_files([str(grey)], "34" * 16) == 0
    assert lf.remove_temporary_files([str(grey)], "12" * 16) == 1
    assert not batch.exists()


@pytest.mark.parametrize("keywords", [{"jobs": 0}, {"jobs": 1.5}, {"chunk_size": 0}])
def test_bad_settings(tmp_path, frames, keywords):
    source = write_files(tmp_path / "rec", {"f1.raw": frames[0]})
    with pytest.raises(ValueError):
        lf.convert(source, tmp_path / "out", **keywords)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "keywords", [{"alpha": "0.5"}, {"beta": "0.1"}, {"alpha": "x"}, {"beta": None}, {"alpha": b"1"}, {"beta": [0.1]}]
)
def test_settings_that_are_not_numbers_are_type_errors(tmp_path, frames, keywords):
    # write_images refuses a str for alpha; convert() must not record one instead.
    source = write_files(tmp_path / "rec", {"f1.raw": frames[0]})
    with pytest.raises(TypeError, match=f"{next(iter(keywords))} must be a real number"):
        lf.convert(source, tmp_path / "out", **keywords)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "contents, frames_kept, message",
    [
        ({}, None, "rec holds no frames"),
        ({"f1.dat": b"x", "f2.dat": b"y"}, None, "rec holds no frames"),
        ({"f1.raw": 0, "f2.raw": 1}, slice(500, None), "frames 500: select none of the 2 frames of "),
        ({"f1.raw": 0, "f2.raw": 1}, [], "frames [] select none of the 2 frames of "),
    ],
    ids=["empty-folder", "other-suffix", "slice-past-the-end", "empty-list"],
)
def test_a_source_without_frames_raises_before_any_work(tmp_path, frames, contents, frames_kept, message):
    root = tmp_path / "rec"
    root.mkdir()
    write_files(root, {name: frames[value] if isinstance(value, int) else value for name, value in contents.items()})
    with pytest.raises(ValueError, match=message.replace("[", r"\[").replace("]", r"\]")):
        lf.convert(root, tmp_path / "out", frames=frames_kept)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("part", [slice(None), slice(1, 3), [2, 0]], ids=["whole", "slice", "list"])
def test_a_recording_is_a_source(tmp_path, frames, part):
    root = write_files(tmp_path / "rec", {"a/f1.raw": frames[0], "a/f2.raw": frames[1], "f10.raw": frames[2]})
    recording = lf.open_recording(root)[part]
    report = lf.convert(recording, tmp_path / "out", jobs=1)
    assert (report.converted, report.failed) == (len(recording), [])
    # The frames keep their names, so each image is the frame of that name.
    for name in recording.names:
        data = (root / f"{name}.raw").read_bytes()
        assert images_of(tmp_path / "out", name) == reference_images(tmp_path / "reference" / name, data, 0.0, 0.0625)
    assert sorted(lf.open_dataset(tmp_path / "out").names) == sorted(recording.names)


def test_a_recording_converts_into_its_own_folder_by_default(tmp_path, frames):
    root = write_files(tmp_path / "rec", {"f1.raw": frames[0], "f2.raw": frames[1]})
    report = lf.convert(lf.open_recording(root)[1:])
    assert report.converted == 1
    assert all_files(root) == {"f1.raw", "f2.raw", "depth/f2.tiff", "grey/f2.png", "index.csv"}
