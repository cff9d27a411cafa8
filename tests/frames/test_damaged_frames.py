"""One reader of frame files: a damaged frame reads with the same words
through read_frame, Recording[i], Recording.stack and conversion's chunk work.

Each case lists its recording and plans its conversion while the frame is
whole, damages it, and reads it every way in a child process: the
unreadable case drops root's rights there, after the damage, so that a
permission can be refused at all."""

import json
import os
import shutil
import tempfile

import pytest

import frame_writer
from conftest import run_python

FRAME_SIZE = frame_writer.FRAME_SIZE

READ_EVERY_WAY = """
import json, os, sys
import numpy  # loaded while the process may still reach it, as are the package's modules
import larkspur_frames as lf
from larkspur_frames import conversion
from larkspur_frames.names import error_message

source, name, damage, drop_rights = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
recording = lf.open_recording(source)
index = recording.names.index(name)
location = recording.locations[index]
tasks = [task for task in conversion.plan(source, os.path.join(os.path.dirname(source), "out"))
         if task.name == name]
exec(damage)
if drop_rights:
    os.setgid(65534)
    os.setuid(65534)


def words(read):
    try:
        read()
    except (OSError, ValueError) as failure:
        return [type(failure).__name__, error_message(failure)]
    return ["no failure", ""]


seen = {
    "Recording[i]": words(lambda: recording[index]),
    "stack": words(lambda: recording.stack()),
}
if location.stream_index is None:
    seen["read_frame"] = words(lambda: lf.read_frame(location.path))
[result] = conversion.convert_chunk(tasks, conversion.ConversionSettings(), "test")
seen["convert"] = [None, result.message if result.outcome == "failed" else "no failure"]
print(json.dumps(seen))
"""


def two_frames(root, frame):
    os.mkdir(root / "rec")
    for name in ("a", "b"):
        (root / "rec" / f"{name}.raw").write_bytes(frame)
    return root / "rec"


def a_stream(root, frame):
    (root / "take.raw").write_bytes(frame * 3)
    return root / "take.raw"


def a_fifo(root, frame):
    os.mkdir(root / "rec")
    (root / "rec" / "a.raw").write_bytes(frame)
    os.mkfifo(root / "rec" / "b.raw")
    return root / "rec"


# (setup, the damaged frame's name, the damage, its path below the root, the words every reader gives)
CASES = {
    "shrunk frame file": (
        two_frames,
        "b",
        "os.truncate(location.path, 1000)",
        "rec/b.raw",
        "{path} holds 1000 bytes, but a frame is 345600 bytes",
    ),
    "shrunk stream file": (
        a_stream,
        "take/000002",
        f"os.truncate(location.path, {2 * FRAME_SIZE + 10})",
        "take.raw",
        "{path}: frame 2 is bytes 691200 to 1036800, but the stream file now holds only 691210 "
        "bytes: it shrank after its frames were listed",
    ),
    "FIFO": (a_fifo, "b", "", "rec/b.raw", "{path} is a FIFO, not a regular file, so it holds no frame"),
    "directory": (
        two_frames,
        "b",
        "os.unlink(location.path); os.mkdir(location.path)",
        "rec/b.raw",
        "{path}: Is a directory",
    ),
    "unreadable": (two_frames, "b", "os.chmod(location.path, 0)", "rec/b.raw", "{path}: Permission denied"),
    "missing": (two_frames, "b", "os.unlink(location.path)", "rec/b.raw", "{path}: No such file or directory"),
}


@pytest.fixture
def open_root(tmp_path_factory):
    """A directory outside pytest's private tree, so a process without
    root's rights can reach what lies in it."""
    import pathlib

    root = pathlib.Path(tempfile.mkdtemp(prefix="larkspur-damaged-"))
    os.chmod(root, 0o755)
    yield root
    shutil.rmtree(root)


@pytest.mark.parametrize("case", CASES)
def test_a_damaged_frame_reads_with_the_same_words_every_way(open_root, sample_bytes, case):
    setup, name, damage, below, expected = CASES[case]
    source = setup(open_root, sample_bytes)
    drop_rights = case == "unreadable" and os.geteuid() == 0
    result = run_python(READ_EVERY_WAY, str(source), name, damage, "1" if drop_rights else "0")
    assert result.returncode == 0 and result.stderr == "", result.stderr
    seen = json.loads(result.stdout)
    path = f"{open_root}/{below}"
    readers = ["Recording[i]", "stack", "convert"] + ([] if case == "shrunk stream file" else ["read_frame"])
    assert sorted(seen) == sorted(readers)
    assert {reader: words for reader, (_, words) in seen.items()} == dict.fromkeys(readers, expected.format(path=path))
    # The readers that raise raise one type.
    assert len({kind for kind, _ in seen.values() if kind is not None}) == 1, seen
