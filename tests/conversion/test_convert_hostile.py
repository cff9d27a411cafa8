"""`larkspur convert` and `convert()` under hostile conditions: outputs and
sources whose status cannot be had, bad output paths, thread limits, Ctrl-C
with many threads, executors that lose results, many calls in a row."""

import concurrent.futures
import gc
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time
import tracemalloc

import pytest

import frame_writer
import larkspur_frames as lf
from conftest import larkspur_command, linked_recording

FRAME_SIZE = frame_writer.FRAME_SIZE


@pytest.fixture(scope="module")
def frame() -> bytes:
    return frame_writer.sample_frame(51)


@pytest.fixture
def recording(tmp_path, frame) -> pathlib.Path:
    root = tmp_path / "rec"
    root.mkdir()
    for name in ("f1", "f2"):
        (root / f"{name}.raw").write_bytes(frame)
    return root


def summary(stdout: str) -> str:
    return stdout.splitlines()[-1].split(" in ")[0]


# --- frames and outputs whose status cannot be had -------------------------------------


def looping_link(recording, out):
    (recording / "x.raw").symlink_to(recording / "x.raw")


def name_too_long_for_its_images(recording, out):
    (recording / ("n" * 251 + ".raw")).write_bytes((recording / "f1.raw").read_bytes())


def depth_directory_is_a_file(recording, out):
    out.mkdir()
    (out / "depth").write_text("not a directory")


@pytest.mark.parametrize(
    "make, counts, reason",
    [
        (looping_link, "converted 2, skipped 0, failed 1", "Too many levels of symbolic links"),
        (name_too_long_for_its_images, "converted 2, skipped 0, failed 1", "File name too long"),
        (depth_directory_is_a_file, "converted 0, skipped 0, failed 2", "File exists"),
    ],
)
def test_a_frame_that_cannot_be_had_is_a_failure_of_that_frame(tmp_path, recording, make, counts, reason):
    out = tmp_path / "out"
    make(recording, out)
    result = larkspur_command("convert", recording, "-o", out, "-q")
    assert result.returncode == 1, result.stderr
    assert summary(result.stdout) == counts
    failures = result.stderr.splitlines()
    assert failures and all(reason in line for line in failures), failures
    assert lf.convert(recording, out).skipped == int(counts.split()[1].rstrip(","))


# --- output paths ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "out, message",
    [
        ("", "-o needs a path, not an empty string"),
        ("/proc/nope", "/proc/nope"),
        ("{rec}/f1.raw/out", "Not a directory"),
    ],
)
def test_an_output_directory_that_cannot_be_made_is_one_usage_error(tmp_path, recording, out, message):
    result = larkspur_command("convert", recording, "-o", out.format(rec=recording))
    assert (result.returncode, result.stdout) == (2, "")
    assert len(result.stderr.splitlines()) == 1, result.stderr
    assert result.stderr.startswith("larkspur: error: ") and message in result.stderr
    assert not (pathlib.Path.cwd() / "depth").exists()


def test_an_empty_output_path_is_refused_by_the_function(recording):
    with pytest.raises(ValueError, match="empty"):
        lf.convert(recording, "")


def test_colliding_frames_are_named_with_their_source_files(tmp_path, frame):
    for day in ("a", "b"):
        (tmp_path / "day1" / day).mkdir(parents=True)
        (tmp_path / "day1" / day / "f1.raw").write_bytes(frame)
    result = larkspur_command("convert", tmp_path / "day1/a/f1.raw", tmp_path / "day1/b/f1.raw", "-o", tmp_path / "out")
    assert result.returncode == 2
    assert result.stderr == (
        f"larkspur: error: frames 'f1' of '{tmp_path}/day1/a/f1.raw' and 'f1' of "
        f"'{tmp_path}/day1/b/f1.raw' would both write '{tmp_path}/out/depth/f1.tiff'\n"
    )


# --- threads ---------------------------------------------------------------------------------

# A user allowed few threads (processes) at once: only some of the thousand
# threads asked for can start.
UNDER_A_THREAD_LIMIT = """
import os, resource, sys
from larkspur_frames import cli
cli.build_parser()  # imports what the command needs while the interpreter's files can be read
resource.setrlimit(resource.RLIMIT_NPROC, (12, 12))
os.setgid(65534)
os.setuid(65534)
sys.exit(cli.main(sys.argv[1:]))
"""


def test_more_jobs_than_threads_can_start(frame):
    # Root's threads know no limit: the run is that of an unprivileged user,
    # in a directory outside pytest's private tree that it can write to.
    with tempfile.TemporaryDirectory() as directory:
        os.chmod(directory, 0o777)
        source = linked_recording(pathlib.Path(directory) / "rec", frame, 200)
        result = subprocess.run(
            [
                sys.executable,
                "-c",
                UNDER_A_THREAD_LIMIT,
                "convert",
                str(source),
                "-o",
                os.path.join(directory, "out"),
                "-j",
                "1000",
                "-q",
            ],
            capture_output=True,
            text=True,
            timeout=300,
        )
    assert result.returncode == 0, result.stderr
    assert summary(result.stdout) == "converted 200, skipped 0, failed 0"


@pytest.mark.parametrize("jobs", [8, 32, 64])
def test_ctrl_c_with_many_threads_stops_between_frames(tmp_path, frame, jobs):
    count = 2000
    source = linked_recording(tmp_path / "rec", frame, count)
    out = tmp_path / "out"
    child = subprocess.Popen(
        [sys.executable, "-m", "larkspur_frames", "convert", str(source), "-o", str(out), "-j", str(jobs), "-q"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    deadline = time.monotonic() + 120
    while child.poll() is None and time.monotonic() < deadline:
        if (out / "grey").is_dir() and len(os.listdir(out / "grey")) >= 20:
            break
        time.sleep(0.005)
    child.send_signal(signal.SIGINT)
    stdout, stderr = child.communicate(timeout=60)
    assert child.returncode == 130, (stdout, stderr)
    converted = int(summary(stdout).split()[1].rstrip(","))
    assert 0 < converted < count
    assert len(lf.open_dataset(out)) == converted
    assert not [name for _, _, files in os.walk(out) for name in files if name.endswith(".tmp")]


# --- executors that lose results ----------------------------------------------------------------


class LosingExecutor(concurrent.futures.Executor):
    """Runs each call at once and then spoils the results of one chunk."""

    def __init__(self, spoil):
        self.spoil = spoil
        self.calls = 0

    def submit(self, fn, *args, **kwargs):
        future = concurrent.futures.Future()
        results = fn(*args, **kwargs)
        self.calls += 1
        future.set_result(self.spoil(results) if self.calls == 2 else results)
        return future


@pytest.mark.parametrize(
    "spoil, count",
    [
        (lambda results: results[:-1], 2),
        (lambda results: [], 0),
        (lambda results: results + results[:1], 4),
        (lambda results: [results[1], results[0], results[2]], 3),
    ],
    ids=["one-short", "none", "one-more", "reordered"],
)
def test_a_chunk_with_wrong_results_is_an_error_naming_it(tmp_path, frame, spoil, count):
    source = linked_recording(tmp_path / "rec", frame, 9)
    with pytest.raises(RuntimeError, match=rf"chunk 2 of 3 \(frames 'f3' to 'f5'\) returned {count} results"):
        lf.convert(source, tmp_path / "out", executor=LosingExecutor(spoil), chunk_size=3)
    # What the other chunks converted is in the index.
    assert lf.open_dataset(tmp_path / "out").names == ["f0", "f1", "f2", "f6", "f7", "f8"]


# --- many calls ------------------------------------------------------------------------------


# Left out of the sanitizer layer with the whole-process memory tests: with
# PYTHONMALLOC=malloc the interpreter's own caches grow the traced figure.
@pytest.mark.rss
def test_many_calls_on_an_up_to_date_source_keep_memory_flat(tmp_path, frame):
    source = linked_recording(tmp_path / "rec", frame, 3)
    out = tmp_path / "out"
    lf.convert(source, out)

    def calls(count):
        for _ in range(count):
            assert lf.convert(source, out, jobs=1).skipped == 3

    calls(50)
    tracemalloc.start()
    try:
        calls(50)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        calls(1000)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 50_000, f"{grown} bytes more after 1000 calls"
