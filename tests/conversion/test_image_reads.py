"""The extension's reader of a dataset's image files, as the dataset reader
and verify use it: what each kind of file at an image path gives, every path
type, and files whose size fstat does not tell."""

import errno
import os
import pathlib

import pytest

from larkspur_frames._native import read_image_file
from larkspur_frames.stored_images import read_image_bytes

IMAGE = bytes(range(256)) * 300


def make(kind: str, path: pathlib.Path) -> None:
    if kind == "regular file":
        path.write_bytes(IMAGE)
    elif kind == "empty file":
        path.write_bytes(b"")
    elif kind == "symbolic link":
        (path.parent / "target").write_bytes(IMAGE)
        os.symlink(path.parent / "target", path)
    elif kind == "directory":
        path.mkdir()
    elif kind == "fifo":
        os.mkfifo(path)
    else:
        assert kind == "missing file"


# (what is at the path, what read_image_bytes gives or the exception and its text)
KINDS = {
    "regular file": IMAGE,
    "empty file": b"",
    "symbolic link": (ValueError, "^depth/f1.tiff is a symbolic link, not an image file$"),
    "directory": (ValueError, "^depth/f1.tiff is a directory, not an image file$"),
    "fifo": (ValueError, "^depth/f1.tiff is a FIFO, not an image file$"),
    "missing file": (FileNotFoundError, "No such file or directory"),
}


@pytest.mark.parametrize("kind, expected", KINDS.items(), ids=KINDS.keys())
def test_each_kind_of_file_at_an_image_path(tmp_path, kind, expected):
    path = tmp_path / "f1.tiff"
    make(kind, path)
    if isinstance(expected, bytes):
        assert read_image_bytes(str(path), "depth/f1.tiff") == expected
        return
    error, text = expected
    with pytest.raises(error, match=text) as raised:
        read_image_bytes(str(path), "depth/f1.tiff")
    if issubclass(error, OSError):
        assert (raised.value.errno, raised.value.filename) == (errno.ENOENT, str(path))


def test_a_file_that_cannot_be_opened_is_an_os_error_naming_it(tmp_path):
    (tmp_path / "file").write_bytes(IMAGE)
    path = str(tmp_path / "file" / "f1.tiff")
    with pytest.raises(NotADirectoryError) as raised:
        read_image_bytes(path, "depth/f1.tiff")
    assert (raised.value.errno, raised.value.filename, raised.value.strerror) == (
        errno.ENOTDIR,
        path,
        os.strerror(errno.ENOTDIR),
    )
    assert read_image_file(path) == ("cannot_open", errno.ENOTDIR, 0, b"")


def test_every_path_type_reads_the_same_file(tmp_path):
    path = tmp_path / "f1.tiff"
    path.write_bytes(IMAGE)
    for given in (str(path), os.fsencode(path), path):
        assert read_image_file(given) == ("regular_file", 0, 0, IMAGE)


def test_a_nul_in_the_path_is_refused_as_os_open_refuses_it(tmp_path):
    for given in (str(tmp_path / "f1\0.tiff"), os.fsencode(tmp_path) + b"/f1\0.tiff"):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            read_image_file(given)


def test_the_mode_of_what_is_not_a_regular_file(tmp_path):
    outcome, error_number, mode, data = read_image_file(tmp_path)
    assert (outcome, error_number, data) == ("not_regular", 0, b"")
    assert mode == os.stat(tmp_path).st_mode


# Files that fstat calls regular but whose size it does not tell: the bytes
# read are the file's whatever size it gave.
MISSIZED = [
    "/proc/version",  # fstat gives 0: the read goes on past the size
    "/sys/devices/system/cpu/online",  # fstat gives a page: the read ends short of it
]


@pytest.mark.parametrize("path", MISSIZED)
def test_a_file_is_read_to_its_end_whatever_size_fstat_gave(path):
    if not os.path.exists(path):
        pytest.skip(f"{path} is not on this system")
    with open(path, "rb") as file:
        expected = file.read()
    assert os.stat(path).st_size != len(expected)
    assert read_image_file(path) == ("regular_file", 0, 0, expected)
