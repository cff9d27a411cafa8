import fcntl
import json
import os
import pathlib
import pty
import re
import signal
import struct
import subprocess
import sys
import termios
import time
from importlib import metadata

import numpy as np
import pytest

import frame_writer
import larkspur_frames as lf
from conftest import larkspur_command
from larkspur_frames import cli

FRAME_SIZE = frame_writer.FRAME_SIZE
SUMMARY = re.compile(r"converted (\d+), skipped (\d+), failed (\d+) in \d+\.\d\d s \(\d+\.\d frames/s\); index .+")


@pytest.fixture
def recording(tmp_path, sample_bytes) -> pathlib.Path:
    """f1, f2 and sub/f3, all whole frames."""
    root = tmp_path / "rec"
    (root / "sub").mkdir(parents=True)
    for relative in ("f1.raw", "f2.raw", "sub/f3.raw"):
        (root / relative).write_bytes(sample_bytes)
    return root


def summary_counts(stdout: str) -> tuple:
    match = SUMMARY.fullmatch(stdout.splitlines()[-1])
    assert match, stdout
    return tuple(int(group) for group in match.groups())


def test_convert_prints_a_summary_line(recording, tmp_path):
    result = larkspur_command("convert", recording, "-o", tmp_path / "out", "-j", "2")
    assert (result.returncode, result.stderr) == (0, "")
    assert summary_counts(result.stdout) == (3, 0, 0)
    again = larkspur_command("convert", recording, "-o", tmp_path / "out")
    assert summary_counts(again.stdout) == (0, 3, 0)
    forced = larkspur_command(
        "convert", recording, "-o", tmp_path / "out", "--overwrite", "--alpha", "5", "--beta", "0.5"
    )
    assert summary_counts(forced.stdout) == (3, 0, 0)
    (tmp_path / "one").mkdir()
    (tmp_path / "one" / "frame.raw").write_bytes(recording.joinpath("f1.raw").read_bytes())
    lf.read_frame(tmp_path / "one" / "frame.raw").write_images(tmp_path / "one", 5.0, 0.5)
    assert (tmp_path / "out/grey/sub/f3.png").read_bytes() == (tmp_path / "one/grey.png").read_bytes()


def test_convert_reports_each_failure_on_stderr(recording, tmp_path):
    (recording / "short.raw").write_bytes(b"\1" * 10)
    (recording / "sub" / "long.raw").write_bytes(b"\1" * (FRAME_SIZE + 1))
    result = larkspur_command("convert", recording, "-o", tmp_path / "out")
    assert result.returncode == 1
    assert summary_counts(result.stdout) == (3, 0, 2)
    lines = result.stderr.splitlines()
    assert len(lines) == 2
    assert lines[0].startswith("short: ") and "holds 10 bytes" in lines[0]
    assert lines[1].startswith("sub/long: ") and f"holds {FRAME_SIZE + 1} bytes" in lines[1]


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "required"),
        (["convert"], "required"),
        (["convert", "{rec}", "--alpha", "x"], "invalid float"),
        (["convert", "{rec}", "-j", "0"], "at least 1"),
        (["convert", "{rec}", "--gamma", "1"], "unrecognized arguments"),
        (["convert", "{tmp}/absent"], "No such file or directory"),
        (["convert", "{tmp}/odd.bin"], "not a whole number"),
        (["convert", "{rec}", "{rec}", "-o", "{tmp}/out"], "would both write"),
        (["info", "{tmp}/odd.bin"], "not a whole number"),
        (["frobnicate"], "invalid choice"),
    ],
)
def test_usage_errors_exit_2(recording, tmp_path, args, message):
    (tmp_path / "odd.bin").write_bytes(b"\0" * (FRAME_SIZE + 5))
    result = larkspur_command(*(arg.format(rec=recording, tmp=tmp_path) for arg in args))
    assert result.returncode == 2
    assert message in result.stderr
    assert result.stdout == ""
    assert not (tmp_path / "out").exists()


def test_version(capsys):
    script = pathlib.Path(sys.executable).with_name("larkspur")
    result = subprocess.run([str(script), "--version"], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, f"larkspur {metadata.version('larkspur-tof')}\n")
    with pytest.raises(SystemExit) as caught:
        cli.main(["--version"])
    assert caught.value.code == 0
    assert capsys.readouterr().out == result.stdout


def test_commands_are_listed_modules():
    parser = cli.build_parser()
    assert {"convert", "info", "points", "preview"} <= set(cli.COMMAND_MODULES)
    required = {"points": ["--intrinsics", "1,1,0,0"], "export": ["-o", "bag"]}
    for name in cli.COMMAND_MODULES:
        args = parser.parse_args([name, "x", *required.get(name, [])])
        assert args.run.__module__ == f"larkspur_frames.commands.{name}"


def expected_summary(name: str, data: bytes) -> dict:
    frame = lf.decode_frame(data)
    depth = np.asarray(frame.depth, dtype=np.float64).ravel()
    measured = np.sort(depth[depth > 0])
    middle = len(measured) // 2
    median = measured[middle] if len(measured) % 2 else (measured[middle - 1] + measured[middle]) / 2
    return {
        "name": name,
        "info_byte_1": frame.info_byte_1,
        "info_byte_0": frame.info_byte_0,
        "info_word": frame.info_word,
        "depth_min": measured[0],
        "depth_median": median,
        "depth_max": measured[-1],
        "grey_min": int(frame.grey.min()),
        "grey_max": int(frame.grey.max()),
    }


def test_info_json(tmp_path):
    rng = np.random.default_rng(4)
    grey = rng.integers(3, 4000, frame_writer.PLANE_SIZE)
    uneven = rng.integers(0, 20000, frame_writer.PLANE_SIZE)
    frames = {
        "plain": frame_writer.sample_frame(2),
        "uneven": frame_writer.frame_from_raw_depth(uneven, frame_writer.set_info(grey, 1, 250, 4_000_000)),
        "empty": frame_writer.frame_from_raw_depth(np.zeros(frame_writer.PLANE_SIZE), grey),
    }
    (tmp_path / "take.raw").write_bytes(b"".join(frames.values()))
    result = larkspur_command("info", "--json", tmp_path / "take.raw")
    assert (result.returncode, result.stderr) == (0, "")
    rows = [json.loads(line) for line in result.stdout.splitlines()]
    assert rows[0] == expected_summary("take/000000", frames["plain"])
    assert rows[1] == expected_summary("take/000001", frames["uneven"])
    assert (rows[1]["info_byte_0"], rows[1]["info_byte_1"], rows[1]["info_word"]) == (1, 250, 4_000_000)
    assert rows[2]["name"] == "take/000002"
    assert [rows[2][key] for key in ("depth_min", "depth_median", "depth_max")] == [None, None, None]
    assert (rows[2]["grey_min"], rows[2]["grey_max"]) == (int(grey.min()), int(grey.max()))


def test_info_lines(recording, tmp_path):
    (recording / "bad.raw").write_bytes(b"\0" * 3)
    result = larkspur_command("info", recording)
    assert result.returncode == 1
    assert result.stderr.startswith("bad: ") and "holds 3 bytes" in result.stderr
    lines = result.stdout.splitlines()
    assert [line.split()[0] for line in lines] == ["f1", "f2", "sub/f3"]
    values = expected_summary("f1", recording.joinpath("f1.raw").read_bytes())
    for key in ("info_byte_1", "info_byte_0", "info_word"):
        assert f"{key}={values[key]}" in lines[0]
    assert (
        f"depth min={values['depth_min']:g} median={values['depth_median']:g} max={values['depth_max']:g}" in lines[0]
    )
    assert f"grey min={values['grey_min']} max={values['grey_max']}" in lines[0]


POINTS_SUMMARY = re.compile(r"wrote (\d+), skipped (\d+), failed (\d+) in \d+\.\d\d s \(\d+\.\d frames/s\)")
# What each command needs besides its sources, and how its summary line reads.
BATCH_COMMANDS = {"convert": ([], SUMMARY), "points": (["--intrinsics", "500,500,159.5,119.5"], POINTS_SUMMARY)}


@pytest.mark.parametrize("command", BATCH_COMMANDS)
@pytest.mark.parametrize("quiet, bar_shown", [([], True), (["-q"], False)])
def test_progress_bar_only_on_a_terminal(recording, tmp_path, command, quiet, bar_shown):
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    extra, summary = BATCH_COMMANDS[command]
    try:
        result = larkspur_command(command, recording, "-o", tmp_path / "out", *extra, *quiet, stderr=follower)
        os.close(follower)
        follower = -1
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the terminal's other end is closed
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(leader)
        if follower >= 0:
            os.close(follower)
    assert result.returncode == 0
    match = summary.fullmatch(result.stdout.splitlines()[-1])
    assert match and tuple(map(int, match.groups()[:3])) == (3, 0, 0), result.stdout
    assert (b"3/3" in shown and b"frame/s" in shown) == bar_shown, shown
    assert (shown == b"") == (not bar_shown)


def test_interrupted_conversion_resumes(tmp_path, sample_bytes):
    """Ctrl-C stops a conversion part way: exit 130, every image written is
    whole, no temporary file remains, and a second run converts only the rest."""
    source = tmp_path / "rec"
    source.mkdir()
    (source / "f0.raw").write_bytes(sample_bytes)
    count = 300
    for index in range(1, count):
        os.link(source / "f0.raw", source / f"f{index}.raw")
    out = tmp_path / "out"
    # A shell's background job ignores SIGINT, and so would the child; it gets
    # the default back, as it has on a terminal.
    child = subprocess.Popen(
        [sys.executable, "-m", "larkspur_frames", "convert", str(source), "-o", str(out), "-j", "2"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    grey = out / "grey"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and child.poll() is None:
        if grey.is_dir() and len(os.listdir(grey)) >= 10:
            break
        time.sleep(0.005)
    child.send_signal(signal.SIGINT)
    stdout, stderr = child.communicate(timeout=60)
    assert child.returncode == 130, (stdout, stderr)
    converted, skipped, failed = summary_counts(stdout)  # what was done, then the exit
    assert 0 < converted < count and (skipped, failed) == (0, 0)
    assert len(lf.open_dataset(out)) == converted
    assert not [path for path in out.rglob("*") if path.name.endswith(".tmp")]

    reference = tmp_path / "reference"
    reference.mkdir()
    (reference / "frame.raw").write_bytes(sample_bytes)
    lf.read_frame(reference / "frame.raw").write_images(reference, 0.0, 0.0625)
    whole = {"tiff": (reference / "depth.tiff").read_bytes(), "png": (reference / "grey.png").read_bytes()}
    written = [path for path in out.rglob("*") if path.suffix in (".tiff", ".png")]
    assert written
    for path in written:
        assert path.read_bytes() == whole[path.suffix[1:]], path

    report = lf.convert(source, out)
    assert report.failed == []
    assert report.skipped > 0 and report.converted > 0
    assert report.converted + report.skipped == count
    assert len(os.listdir(out / "grey")) == count


def without_frames(tmp_path, sample_bytes, kind) -> tuple[pathlib.Path, list[str], str]:
    """(source, extra arguments, what the message says) of a source, or a
    selection, that holds no frame."""
    source = tmp_path / "dat"
    source.mkdir()
    if kind == "other-suffix":
        for number in range(3):
            (source / f"f{number}.dat").write_bytes(sample_bytes)
        return source, [], f"{source} holds no frames"
    if kind == "empty-folder":
        return source, [], f"{source} holds no frames"
    for number in range(2):
        (source / f"f{number}.raw").write_bytes(sample_bytes)
    return source, ["--frames", "500:"], f"frames 500: select none of the 2 frames of {source}"


@pytest.mark.parametrize("kind", ["other-suffix", "empty-folder", "selection-past-the-end"])
@pytest.mark.parametrize(
    "command, options", [("info", []), ("convert", []), ("points", ["--intrinsics", "500,500,159.5,119.5"])]
)
def test_a_source_without_frames_is_a_usage_error(tmp_path, sample_bytes, command, options, kind):
    source, extra, message = without_frames(tmp_path, sample_bytes, kind)
    result = larkspur_command(command, source, *options, *extra)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == f"larkspur: error: {message}\n"
