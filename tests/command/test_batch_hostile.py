"""The batch face met as a demanding user or an attacker meets it: the
`larkspur` command run as a child process over sources that shrink, loop,
block or carry names that are not UTF-8, with its output going to closed
pipes, full devices or nowhere. Every case ends with a clear message and exit
status; no source is lost and no traceback or signal ends the process."""

import contextlib
import fcntl
import json
import os
import pathlib
import resource
import signal
import subprocess
import sys
import tempfile

import numpy as np
import pytest
from PIL import Image

import conftest
import frame_writer
import larkspur_frames as lf
from larkspur_frames import conversion

FRAME_SIZE = frame_writer.FRAME_SIZE
NOBODY = 65534
# A guard against a hang; every case here ends in well under a second.
HANG = 60


def larkspur_command(*args, env=None, **options) -> subprocess.CompletedProcess:
    """The command in a UTF-8 locale, its output as bytes."""
    return conftest.larkspur_command(
        *args, env={"LC_ALL": "C.UTF-8", **(env or {})}, text=False, timeout=HANG, **options
    )


# The command as an unprivileged user, so permissions hold for it as they do
# for anyone but root. The interpreter and the package are loaded first, as
# root, since they may lie where that user cannot read; so is the thread
# pool, which concurrent.futures imports only when it is first used.
AS_NOBODY = """
import concurrent.futures.thread, os, sys
from larkspur_frames import cli
cli.build_parser()
os.setgid(65534)
os.setuid(65534)
sys.exit(cli.main([os.fsdecode(argument) for argument in sys.argv[1:]]))
"""


def larkspur_as_nobody(*args) -> subprocess.CompletedProcess:
    if os.geteuid() != 0:
        return larkspur_command(*args)
    return subprocess.run(
        [sys.executable, "-c", AS_NOBODY, *map(os.fsencode, args)],
        capture_output=True,
        timeout=HANG,
        env={**os.environ, "LC_ALL": "C.UTF-8"},
    )


@pytest.fixture
def open_dir():
    """A directory anyone may enter and write, outside pytest's private tree."""
    with tempfile.TemporaryDirectory() as directory:
        os.chmod(directory, 0o777)
        yield pathlib.Path(directory)


def good_frames(root: pathlib.Path, data: bytes, names=("f1", "f2", "sub/f3")) -> pathlib.Path:
    for name in names:
        path = root / f"{name}.raw"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return root


def error_lines(result) -> list:
    return os.fsdecode(result.stderr).splitlines()


# --- a source is never overwritten ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "sources, output",
    [
        (["rec/f1.raw"], "rec/f1.raw"),
        (["rec"], "rec/sub/f3.raw"),
        (["rec/f1.raw"], "link.png"),
        (["rec/f1.raw"], "hard.png"),
        (["take.bin"], "take.bin"),
        (["rec/f2.raw", "rec"], "rec/f1.raw"),
    ],
    ids=["itself", "frame-of-directory", "symbolic-link", "hard-link", "stream", "second-source"],
)
def test_preview_never_writes_over_a_source(tmp_path, sample_bytes, sources, output):
    good_frames(tmp_path / "rec", sample_bytes)
    (tmp_path / "take.bin").write_bytes(sample_bytes * 2)
    (tmp_path / "link.png").symlink_to(tmp_path / "rec/f1.raw")
    os.link(tmp_path / "rec/f1.raw", tmp_path / "hard.png")
    before = {path: path.read_bytes() for path in tmp_path.rglob("*") if path.is_file()}
    result = larkspur_command("preview", *(tmp_path / source for source in sources), "-o", tmp_path / output)
    assert result.returncode == 2, result.stderr
    assert str(tmp_path / output).encode() in result.stderr and b"source frame file" in result.stderr
    assert {path: path.read_bytes() for path in tmp_path.rglob("*") if path.is_file()} == before


# --- files that shrink under the reader --------------------------------------------------------------------------


def test_a_stream_cut_short_while_info_reads_it(tmp_path):
    """The stream is cut while `larkspur info` is part way through it: a
    small pipe holds the command back after a few lines until the cut is
    made. The frames past the cut fail, each named with its file and frame."""
    stream = tmp_path / "take.bin"
    with open(stream, "wb") as file:
        file.truncate(400 * FRAME_SIZE)  # sparse: 400 frames of zeros
    reader, writer = os.pipe()
    fcntl.fcntl(writer, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
    with open(tmp_path / "stderr", "wb") as errors:
        child = subprocess.Popen(
            [sys.executable, "-m", "larkspur_frames", "info", str(stream)], stdout=writer, stderr=errors
        )
    os.close(writer)
    with os.fdopen(reader, "rb") as output:
        first = output.readline()
        os.truncate(stream, 50 * FRAME_SIZE + 1000)
        rest = output.read()
    stderr = (tmp_path / "stderr").read_text()
    assert child.wait(timeout=HANG) == 1, stderr
    assert len((first + rest).splitlines()) == 50
    failures = stderr.splitlines()
    assert len(failures) == 350
    assert failures[0].startswith(f"take/000050: {stream}: frame 50 is bytes {50 * FRAME_SIZE} to ")
    assert all("the stream file now holds only 17281000 bytes" in line for line in failures), failures[:3]


def listed_recording(stream: pathlib.Path):
    recording = lf.open_recording(stream)
    return lambda: recording[2]


def listed_stack(stream: pathlib.Path):
    recording = lf.open_recording(stream)
    return recording.stack


def listed_conversion(stream: pathlib.Path):
    tasks = conversion.plan(stream, stream.parent / "out")
    return lambda: conversion.convert_chunk(tasks, lf.ConversionSettings(), "test")[2].message


@pytest.mark.parametrize("listed", [listed_recording, listed_stack, listed_conversion])
def test_a_stream_shrunk_after_listing_names_the_file_and_frame(tmp_path, sample_bytes, listed):
    stream = tmp_path / "take.bin"
    stream.write_bytes(sample_bytes * 3)
    read = listed(stream)
    os.truncate(stream, 2 * FRAME_SIZE + 10)
    try:
        message = read()
    except ValueError as error:
        message = str(error)
    assert message == (
        f"{stream}: frame 2 is bytes {2 * FRAME_SIZE} to {3 * FRAME_SIZE}, but the stream file now "
        f"holds only {2 * FRAME_SIZE + 10} bytes: it shrank after its frames were listed"
    )


# --- names in any order -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "command",
    [
        ["info"],
        ["convert", "-o", "{tmp}/out"],
        ["preview", "-o", "{tmp}/p.png"],
        ["points", "--intrinsics", "500,500,160,120", "-o", "{tmp}/out"],
    ],
)
def test_a_frame_file_beside_a_folder_of_its_name(tmp_path, sample_bytes, command):
    rec = good_frames(tmp_path / "rec", sample_bytes, ["take1", "take1/f1", "a", "a/b", "a/b/c", "1a", "1"])
    result = larkspur_command(*(part.format(tmp=tmp_path) for part in command), rec)
    assert (result.returncode, result.stderr) == (0, b"")
    if command == ["info"]:
        names = [line.split()[0] for line in result.stdout.decode().splitlines()]
        assert names == ["1", "1a", "a", "a/b", "a/b/c", "take1", "take1/f1"]


# --- entries that cannot be looked at -------------------------------------------------------------------------


def self_loop(rec: pathlib.Path) -> str:
    (rec / "x.raw").symlink_to("x.raw")
    return "x: "


def dangling_link(rec: pathlib.Path) -> str:
    (rec / "gone.raw").symlink_to("nowhere.raw")
    return "gone: "


def unsearchable_folder(rec: pathlib.Path) -> str:
    (rec / "locked").mkdir()
    (rec / "locked" / "f9.raw").write_bytes(b"")
    (rec / "locked").chmod(0o666)  # readable, without search permission
    return "locked/f9: "


def unreadable_folder(rec: pathlib.Path) -> str:
    (rec / "closed").mkdir()
    (rec / "closed" / "f9.raw").write_bytes(b"")
    (rec / "closed").chmod(0)
    return "closed: "


def longest_name(rec: pathlib.Path) -> str:
    (rec / ("n" * 251 + ".raw")).write_bytes((rec / "f1.raw").read_bytes())  # 255 bytes: its images' are too long
    return "n" * 251 + ": "


@pytest.mark.parametrize("make", [self_loop, dangling_link, unsearchable_folder, unreadable_folder, longest_name])
@pytest.mark.parametrize("command", ["info", "convert"])
def test_an_entry_whose_status_cannot_be_read_fails_alone(open_dir, sample_bytes, make, command):
    rec = good_frames(open_dir / "rec", sample_bytes)
    for folder in (rec, rec / "sub"):
        folder.chmod(0o777)
    expected = make(rec)
    arguments = [command, rec, *(["-o", open_dir / "out"] if command == "convert" else [])]
    result = larkspur_as_nobody(*arguments)
    failures = error_lines(result)
    if command == "info" and make is longest_name:  # reading it is fine; only its images cannot be written
        assert (result.returncode, failures) == (0, [])
        return
    assert result.returncode == 1, failures
    assert len(failures) == 1 and failures[0].startswith(expected), failures
    if command == "convert":
        assert result.stdout.decode().startswith("converted 3, skipped 0, failed 1 in ")
        assert sorted(path.name for path in (open_dir / "out" / "grey").rglob("*.png")) == [
            "f1.png",
            "f2.png",
            "f3.png",
        ]
    else:
        assert [line.split()[0] for line in result.stdout.decode().splitlines()] == ["f1", "f2", "sub/f3"]


@pytest.mark.parametrize("command", ["info", "convert"])
def test_a_fifo_in_a_recording_fails_at_once(tmp_path, sample_bytes, command):
    rec = good_frames(tmp_path / "rec", sample_bytes)
    os.mkfifo(rec / "x.raw")  # no writer ever comes
    arguments = [command, rec, *(["-o", tmp_path / "out"] if command == "convert" else [])]
    result = larkspur_command(*arguments)
    assert result.returncode == 1
    assert error_lines(result) == [f"x: {rec}/x.raw is a FIFO, not a regular file, so it holds no frame"]


def test_ctrl_c_ends_info_between_frames(tmp_path, sample_bytes):
    rec = tmp_path / "rec"
    rec.mkdir()
    (rec / "f0.raw").write_bytes(sample_bytes)
    for index in range(1, 2000):
        os.link(rec / "f0.raw", rec / f"f{index}.raw")
    child = subprocess.Popen(
        [sys.executable, "-m", "larkspur_frames", "info", str(rec)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    first = child.stdout.readline()
    child.send_signal(signal.SIGINT)
    rest, stderr = child.communicate(timeout=HANG)
    assert child.returncode == 130 and stderr.endswith(b"interrupted\n"), stderr
    assert first and len((first + rest).splitlines()) < 2000


# --- names that are not UTF-8 ----------------------------------------------------------------------------------

ODD = os.fsdecode(b"caf\xe9 \x1b[31m")  # not UTF-8, and a terminal escape
SHOWN = "caf\\xe9 \\x1b[31m"


def test_info_and_convert_show_odd_names_with_escapes(tmp_path, sample_bytes):
    rec = good_frames(tmp_path / "rec", sample_bytes, ["f1", ODD])
    (rec / f"{ODD}-short.raw").write_bytes(b"x")
    failure = f"{SHOWN}-short: {rec}/{SHOWN}-short.raw holds 1 bytes, but a frame is {FRAME_SIZE} bytes"
    lines = larkspur_command("info", rec)
    assert lines.returncode == 1
    assert [line.split("  ")[0] for line in lines.stdout.decode().splitlines()] == [SHOWN, "f1"]
    assert error_lines(lines) == [failure]
    rows = larkspur_command("info", "--json", rec)
    assert [json.loads(line)["name"] for line in rows.stdout.decode().splitlines()] == [SHOWN, "f1"]
    converted = larkspur_command("convert", rec, "-o", tmp_path / "out", "-q")
    assert (converted.returncode, error_lines(converted)) == (1, [failure])
    assert (tmp_path / "out" / "grey" / f"{ODD}.png").is_file()


def test_preview_of_odd_names(tmp_path, sample_bytes):
    rec = good_frames(tmp_path / "rec", sample_bytes, ["f1", ODD])
    sheet = larkspur_command("preview", rec)
    assert (sheet.returncode, sheet.stderr, sheet.stdout.decode()) == (0, b"", f"wrote {rec}/preview.png\n")
    single = larkspur_command("preview", rec / f"{ODD}.raw")
    assert (single.returncode, single.stderr, single.stdout.decode()) == (0, b"", f"wrote {rec}/{SHOWN}.png\n")
    assert (rec / f"{ODD}.png").is_file()
    missing = larkspur_command("preview", rec / f"{ODD}-missing.raw")
    assert (missing.returncode, error_lines(missing)) == (
        2,
        [f"larkspur: error: {rec}/{SHOWN}-missing.raw: No such file or directory"],
    )


@pytest.mark.parametrize(
    "text, shown",
    [
        ("plain/f1", "plain/f1"),
        ("é 日本", "é 日本"),
        (ODD, SHOWN),
        ("a\nb\tc", "a\\nb\\tc"),
        ("zero\u200bwidth", "zero\\u200bwidth"),
        ("back\\slash", "back\\slash"),
        ("\ud800", "\\ud800"),
    ],
)
def test_display_name(text, shown):
    assert lf.recordings.display_name(text) == shown


# --- output that cannot be written ----------------------------------------------------------------------------

COMMANDS = {
    "info": ["info", "{rec}"],
    "convert": ["convert", "{rec}", "-o", "{tmp}/out", "-q"],
    "preview": ["preview", "{rec}", "-o", "{tmp}/p.png"],
    "points": ["points", "{rec}", "--intrinsics", "500,500,160,120", "-o", "{tmp}/out"],
}


@pytest.fixture
def many_frames(tmp_path, sample_bytes) -> pathlib.Path:
    rec = tmp_path / "rec"
    rec.mkdir()
    (rec / "f0.raw").write_bytes(sample_bytes)
    for index in range(1, 40):
        os.link(rec / "f0.raw", rec / f"f{index}.raw")
    return rec


@pytest.mark.parametrize("command", COMMANDS)
def test_a_reader_that_leaves_early_ends_the_command_quietly(tmp_path, many_frames, command):
    arguments = [part.format(rec=many_frames, tmp=tmp_path) for part in COMMANDS[command]]
    child = subprocess.Popen(
        [sys.executable, "-m", "larkspur_frames", *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    if command == "info":
        child.stdout.readline()  # like `head -1`
    child.stdout.close()  # like `| (exit 0)`
    stderr = child.stderr.read()
    child.stderr.close()
    assert (child.wait(timeout=HANG), stderr) == (128 + signal.SIGPIPE, b"")


@contextlib.contextmanager
def closed_output():
    yield None


@pytest.mark.parametrize(
    "output, message",
    [
        ("/dev/full", "cannot write standard output: No space left on device"),
        (None, "standard output is closed"),
    ],
    ids=["full", "closed"],
)
@pytest.mark.parametrize("command", COMMANDS)
def test_output_that_cannot_be_written_is_an_error(tmp_path, many_frames, command, output, message):
    arguments = [part.format(rec=many_frames, tmp=tmp_path) for part in COMMANDS[command]]
    with open(output, "wb") if output else closed_output() as stdout:
        result = larkspur_command(*arguments, stdout=stdout, preexec_fn=None if stdout else lambda: os.close(1))
    assert (result.returncode, error_lines(result)) == (1, [f"larkspur: error: {message}"])


# --- many sources --------------------------------------------------------------------------------------------


@pytest.mark.parametrize("command, files, limit", [("info", 1100, 1024), ("convert", 100, 64)])
def test_more_stream_files_than_descriptors(tmp_path, command, files, limit):
    sources = []
    for index in range(files):
        path = tmp_path / f"s{index:04d}.bin"
        with open(path, "wb") as file:
            file.truncate(2 * FRAME_SIZE)
        sources.append(path)
    arguments = [command, *sources, *(["-o", tmp_path / "out", "-q"] if command == "convert" else [])]
    result = larkspur_command(*arguments, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    assert (result.returncode, result.stderr) == (0, b"")
    if command == "info":
        assert len(result.stdout.splitlines()) == 2 * files
    else:
        assert result.stdout.decode().startswith(f"converted {2 * files}, skipped 0, failed 0")


# --- links and case -------------------------------------------------------------------------------------------


def test_info_follows_links_to_folders_and_reports_loops(tmp_path, sample_bytes):
    good_frames(tmp_path / "elsewhere", sample_bytes, ["e1"])
    rec = good_frames(tmp_path / "rec", sample_bytes, ["f1", "sub/F2"])
    (rec / "sub" / "F2.raw").rename(rec / "sub" / "F2.RAW")
    (rec / "there").symlink_to(tmp_path / "elsewhere")
    (rec / "sub" / "up").symlink_to("..")
    result = larkspur_command("info", rec)
    assert result.returncode == 1
    assert [line.split()[0] for line in result.stdout.decode().splitlines()] == ["f1", "sub/F2", "there/e1"]
    assert error_lines(result) == [
        f"sub/up: {rec}/sub/up: a symbolic link back to a directory it lies in, not followed"
    ]


# --- several sources on one sheet -------------------------------------------------------------------------------


def test_preview_of_several_sources(tmp_path, distinct_frames):
    frames = distinct_frames
    (tmp_path / "a.raw").write_bytes(frames[0])
    (tmp_path / "b.bin").write_bytes(frames[1] + frames[2])
    result = larkspur_command("preview", tmp_path / "a.raw", tmp_path / "b.bin", "-o", tmp_path / "ab.png")
    assert (result.returncode, result.stderr) == (0, b"")
    with Image.open(tmp_path / "ab.png") as image:
        drawn = np.asarray(image.convert("RGB"))
    expected = lf.contact_sheet([lf.decode_frame(data) for data in frames], ["a", "b/000000", "b/000001"])
    assert np.array_equal(drawn, expected)
    unnamed = larkspur_command("preview", tmp_path / "a.raw", tmp_path / "b.bin")
    assert unnamed.returncode == 2
    assert error_lines(unnamed) == ["larkspur: error: several sources make one contact sheet: name it with -o OUT.png"]
