"""Hostile and unusual inputs, concurrent callers and repeated calls: every
case ends in a clear result or error, with nothing lost or leaked."""

import contextlib
import os
import threading
import tracemalloc

import numpy as np
import pytest
from PIL import Image

import frame_writer
import larkspur
import reference
from conftest import ERROR_RESULT, internal_failure

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def resident_kib() -> int:
    """The resident size of the process now: resident pages times the page size."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE // 1024


def high_water_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


@contextlib.contextmanager
def peak_growth_kib():
    """Yields a list that, after the block, holds how far the resident size
    rose above its size at the start, at its highest while the block ran.
    The process's high-water mark is first brought down to the current size,
    so memory used and freed by earlier tests cannot hide a rise here."""
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")
    before = resident_kib()
    growth: list = []
    yield growth
    growth.append(high_water_kib() - before)


@pytest.mark.rss
def test_endless_device_fails_at_once_for_both_functions():
    assert internal_failure(lambda: larkspur.read_raw_file("/dev/zero")) == "Source must be file!"
    with peak_growth_kib() as grown_kib:
        assert internal_failure(lambda: larkspur.convert_file("/dev/zero", 0, 1)) == "Byte image has wrong length!"
    assert grown_kib[0] < 64 * 1024


@pytest.mark.rss
def test_sparse_multi_gigabyte_file_is_not_read_whole(tmp_path):
    path = tmp_path / "huge.raw"
    with open(path, "wb") as file:
        file.truncate(6 * 1024**3)
    with peak_growth_kib() as grown_kib:
        for call in (lambda: larkspur.read_raw_file(str(path)), lambda: larkspur.convert_file(str(path), 0, 1)):
            assert internal_failure(call) == "Byte image has wrong length!"
    assert grown_kib[0] < 64 * 1024
    assert sorted(os.listdir(tmp_path)) == ["huge.raw"]


def test_a_file_that_grows_while_it_is_read(tmp_path, sample_bytes):
    path = tmp_path / "frame.raw"
    path.write_bytes(sample_bytes)
    expected = larkspur.read_raw_file(str(path))
    stop = threading.Event()

    def grow():
        with open(path, "ab") as file:
            while not stop.is_set():
                file.write(b"\0" * 4096)
                file.flush()

    writer = threading.Thread(target=grow)
    writer.start()
    try:
        for _ in range(20):
            try:
                assert larkspur.read_raw_file(str(path)) == expected
            except BaseException as failure:  # noqa: B036
                assert str(failure) == "Byte image has wrong length!"
    finally:
        stop.set()
        writer.join()


def test_long_paths(tmp_path, sample_bytes):
    too_long = str(tmp_path / ("x" * 5000))
    assert internal_failure(lambda: larkspur.read_raw_file(too_long)) == "Source must be file!"
    assert internal_failure(lambda: larkspur.convert_file(too_long, 0, 1)) == (
        ERROR_RESULT + 'Os { code: 36, kind: InvalidFilename, message: "File name too long" }'
    )
    # A deep but valid path of about 3000 characters works.
    deep = tmp_path.joinpath(*["d" * 200] * 14)
    deep.mkdir(parents=True)
    (deep / "frame.raw").write_bytes(sample_bytes)
    larkspur.convert_file(str(deep / "frame.raw"), 0, 1)
    assert (deep / "grey.png").is_file() and (deep / "depth.tiff").is_file()


ODD_NAME = "q\"uo'te\tline\nbreak é 日本 \u0301 \u200b"


def test_paths_with_quotes_newlines_and_non_ascii(tmp_path, sample_bytes):
    directory = tmp_path / ODD_NAME
    directory.mkdir()
    source = directory / "frame.raw"
    source.write_bytes(sample_bytes)
    assert larkspur.read_raw_file(str(source))[2:] == reference.decode(sample_bytes)[2:]
    larkspur.convert_file(str(source), 0, 1)
    assert sorted(os.listdir(directory)) == ["depth.tiff", "frame.raw", "grey.png"]

    # The depth write quotes its path with escapes; the grey write shows it as it is.
    os.remove(directory / "depth.tiff")
    (directory / "depth.tiff").mkdir()
    escaped = str(tmp_path).replace("\\", "\\\\") + "/q\\\"uo'te\\tline\\nbreak é 日本 \\u{301} \\u{200b}"
    message = internal_failure(lambda: larkspur.convert_file(str(source), 0, 1))
    assert message.startswith(f'Problem writing the file: "{escaped}/depth.tiff": Error {{ code: ')
    os.rmdir(directory / "depth.tiff")
    os.remove(directory / "grey.png")
    (directory / "grey.png").mkdir()
    message = internal_failure(lambda: larkspur.convert_file(str(source), 0, 1))
    assert message.startswith(f"Problem writing the file {directory}/grey.png: Error {{ code: ")


def test_threads_calling_both_functions_get_their_own_results(tmp_path):
    frames = []
    for index in range(4):
        raw, grey = frame_writer.scene(seed=index + 10)
        directory = tmp_path / f"frame{index}"
        directory.mkdir()
        data = frame_writer.frame_from_raw_depth(raw, grey)
        (directory / "frame.raw").write_bytes(data)
        frames.append((directory, data))
    failures = []

    def work(directory, data):
        try:
            expected = reference.decode(data)
            for _ in range(5):
                depth, grey, *info = larkspur.read_raw_file(str(directory / "frame.raw"))
                assert depth == expected[0].tolist() and grey == expected[1].tolist()
                assert tuple(info) == expected[2:]
                larkspur.convert_file(str(directory / "frame.raw"), 0, 0.0625)
            with Image.open(directory / "depth.tiff") as image:
                assert np.array_equal(np.asarray(image), reference.turned(expected[0]))
        except BaseException as failure:  # noqa: B036
            failures.append(failure)

    threads = [threading.Thread(target=work, args=frame) for frame in frames]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def repeat(call, times):
    for _ in range(times):
        try:
            call()
        except BaseException:  # noqa: B036
            pass


@pytest.mark.rss
def test_repeated_calls_keep_memory_flat(tmp_path, sample_bytes):
    # Paths are made up front: only larkspur's calls run in the measured loops.
    (tmp_path / "frame.raw").write_bytes(sample_bytes)
    (tmp_path / "short.raw").write_bytes(sample_bytes[:100])
    source, short, missing = (str(tmp_path / name) for name in ("frame.raw", "short.raw", "missing.raw"))
    calls = [
        (lambda: larkspur.read_raw_file(source), 2000),
        (lambda: larkspur.convert_file(source, 0, 1), 200),
        *[
            (call, 10000)
            for call in (
                lambda: larkspur.read_raw_file(missing),
                lambda: larkspur.read_raw_file(short),
                lambda: larkspur.convert_file(missing, 0, 1),
                lambda: larkspur.convert_file("", 0, 1),
                lambda: larkspur.read_raw_file(1),
                lambda: larkspur.convert_file(source, "x", 1),
                lambda: larkspur.read_raw_file(source, path=1),
            )
        ],
    ]
    for call, count in calls:
        repeat(call, 200)  # let allocators and caches settle
        tracemalloc.start()
        rss_before = resident_kib()
        repeat(call, count)
        traced, _ = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        # Python objects left behind would show in tracemalloc; native memory in the RSS.
        assert traced < 64 * 1024, traced
        assert resident_kib() - rss_before < 4 * 1024
