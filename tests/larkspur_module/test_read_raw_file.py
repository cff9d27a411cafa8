"""read_raw_file against an independent decoding, and its failures."""

import os

import numpy as np
import pytest

import frame_writer
import larkspur
import reference
from conftest import ERROR_RESULT, failure_without_privileges, frame_outside_tmp_path, internal_failure


@pytest.mark.parametrize("frame", ["sample", "random", "zeros", "ones"])
def test_result_matches_an_independent_decoding(tmp_path, sample_bytes, random_frame_bytes, frame):
    data = {
        "sample": sample_bytes,
        "random": random_frame_bytes,
        "zeros": bytes(frame_writer.FRAME_SIZE),
        "ones": b"\xff" * frame_writer.FRAME_SIZE,
    }[frame]
    path = tmp_path / "frame.raw"
    path.write_bytes(data)
    result = larkspur.read_raw_file(str(path))
    depth, grey, info_byte_1, info_byte_0, info_word = reference.decode(data)
    assert type(result) is tuple and len(result) == 5
    assert type(result[0]) is list and type(result[1]) is list
    assert all(type(v) is int for v in result[0]) and all(type(v) is int for v in result[1])
    assert result[0] == depth.tolist()
    assert result[1] == grey.tolist()
    assert result[2:] == (info_byte_1, info_byte_0, info_word)


def test_planes_and_information_values_of_a_written_frame(tmp_path):
    rng = np.random.default_rng(9)
    raw = rng.integers(0, 65536, frame_writer.PLANE_SIZE, dtype=np.uint16)
    grey = rng.integers(0, 4096, frame_writer.PLANE_SIZE, dtype=np.uint16)
    grey = frame_writer.set_info(grey, info_byte_0=200, info_byte_1=3, info_word=0xABCDEF)
    path = tmp_path / "frame.raw"
    path.write_bytes(frame_writer.frame_from_raw_depth(raw, grey))
    depth_list, grey_list, info_byte_1, info_byte_0, info_word = larkspur.read_raw_file(str(path))
    assert depth_list == reference.combined_depth(raw).tolist()
    assert grey_list == grey.tolist()
    assert (info_byte_1, info_byte_0, info_word) == (3, 200, 0xABCDEF)


def test_reading_twice_gives_equal_results_and_leaves_the_file(sample_file, sample_bytes):
    first = larkspur.read_raw_file(str(sample_file))
    second = larkspur.read_raw_file(str(sample_file))
    assert first == second
    assert first[0] is not second[0]
    assert sample_file.read_bytes() == sample_bytes


def test_symbolic_link_to_a_frame_reads_the_frame(sample_file, tmp_path):
    link = tmp_path / "link.raw"
    link.symlink_to(sample_file)
    assert larkspur.read_raw_file(str(link)) == larkspur.read_raw_file(str(sample_file))


@pytest.mark.parametrize("length", [0, 345599, 345601, 2 * 345600])
def test_wrong_lengths(tmp_path, length):
    path = tmp_path / "frame.raw"
    path.write_bytes(bytes(length))
    assert internal_failure(lambda: larkspur.read_raw_file(str(path))) == "Byte image has wrong length!"


def test_paths_that_name_no_regular_file(tmp_path):
    (tmp_path / "dangling.raw").symlink_to(tmp_path / "gone.raw")
    (tmp_path / "dir").mkdir()
    os.mkfifo(tmp_path / "fifo")
    for path in [
        str(tmp_path / "missing.raw"),
        str(tmp_path / "dir"),
        "",
        str(tmp_path / "dangling.raw"),
        "/dev/null",
        "/dev/zero",
        str(tmp_path / "fifo"),
        str(tmp_path / "frame\0.raw"),
        "x" * 5000,
    ]:
        assert internal_failure(lambda: larkspur.read_raw_file(path)) == "Source must be file!", path


def test_a_frame_the_process_may_not_read(sample_bytes):
    with frame_outside_tmp_path(sample_bytes, directory_mode=0o755, file_mode=0o000) as (_, path):
        message = failure_without_privileges("read_raw_file", path)
    assert message == ERROR_RESULT + 'Os { code: 13, kind: PermissionDenied, message: "Permission denied" }'
