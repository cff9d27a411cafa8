"""How convert_file writes its images: whole or not at all, never over its own
source, without hanging on a stuck source, with saturated grey levels for
any scale and offset, and without writing into a closed standard error."""

import json
import math
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from PIL import Image

import frame_writer
import larkspur
import reference
from conftest import ERROR_RESULT, internal_failure, small_file_system, temporary_files

NO_SPACE = "No space left on device (os error 28) while "
SOURCE_REFUSAL = 'Error { code: -5, message: "the path names the source file, which is left unchanged" }'


def depth_message(path: str, error: str) -> str:
    return f'Problem writing the file: "{path}": {error}'


def grey_message(path: str, error: str) -> str:
    return f"Problem writing the file {path}: {error}"


def decoded(path) -> np.ndarray:
    with Image.open(path) as image:
        return np.asarray(image)


def expected_images(frame: bytes, alpha: float = 0, beta: float = 1):
    """The depth image and one channel of the grey image that `frame` gives."""
    depth, grey, *_ = reference.decode(frame)
    return reference.turned(depth), reference.turned(reference.grey_image(grey, alpha, beta))


# --- A full disk ---------------------------------------------------------------


# The sample frame at beta 1/16 gives a depth image of about 100 kB and a grey
# image of about 38 kB. 60k holds neither; 120k holds the depth image beside
# the earlier files but not the grey one as well.
FULL_DISK = [
    ("60k", "depth.tiff", depth_message),
    ("120k", "grey.png", grey_message),
]


@pytest.mark.parametrize("size, refused, message_for", FULL_DISK, ids=[case[1] for case in FULL_DISK])
def test_a_full_disk_keeps_the_earlier_image_whole(tmp_path, sample_file, sample_bytes, size, refused, message_for):
    with small_file_system(tmp_path / "small", size) as directory:
        (directory / "frame.raw").symlink_to(sample_file)
        earlier = {"depth.tiff": b"earlier depth", "grey.png": b"earlier grey"}
        for name, contents in earlier.items():
            (directory / name).write_bytes(contents)

        message = internal_failure(lambda: larkspur.convert_file(str(directory / "frame.raw"), 0, 0.0625))
        prefix = message_for(f"{directory}/{refused}", f'Error {{ code: -2, message: "{NO_SPACE}')
        assert message.startswith(prefix), message
        assert message[len(prefix) :] in ('writing the temporary file" }', 'closing the temporary file" }'), message

        assert (directory / refused).read_bytes() == earlier[refused]
        if refused == "grey.png":
            assert np.array_equal(decoded(directory / "depth.tiff"), expected_images(sample_bytes)[0])
        else:
            assert (directory / "grey.png").read_bytes() == earlier["grey.png"]
        assert temporary_files(directory) == []


# --- Concurrent writers ----------------------------------------------------------

CONVERTING_WORKER = """
import sys
import larkspur
for _ in sys.stdin:
    larkspur.convert_file(sys.argv[1], 0, 0.0625)
    print("done", flush=True)
"""


def test_processes_converting_into_one_directory_leave_whole_images(tmp_path):
    workers, rounds = 4, 40
    expected_depth, expected_grey = [], []
    for index in range(workers):
        raw, grey = frame_writer.scene(seed=30 + index)
        (tmp_path / f"frame{index}.raw").write_bytes(frame_writer.frame_from_raw_depth(raw, grey))
        # Each frame's images, made alone beforehand.
        alone = tmp_path / f"alone{index}"
        alone.mkdir()
        os.link(tmp_path / f"frame{index}.raw", alone / "frame.raw")
        larkspur.convert_file(str(alone / "frame.raw"), 0, 0.0625)
        expected_depth.append(decoded(alone / "depth.tiff"))
        expected_grey.append(decoded(alone / "grey.png"))

    processes = [
        subprocess.Popen(
            [sys.executable, "-c", CONVERTING_WORKER, str(tmp_path / f"frame{index}.raw")],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for index in range(workers)
    ]
    try:
        for round_number in range(rounds):
            for process in processes:
                process.stdin.write("go\n")
                process.stdin.flush()
            for process in processes:
                assert process.stdout.readline() == "done\n", f"a worker failed in round {round_number}"
            for name, candidates in (("depth.tiff", expected_depth), ("grey.png", expected_grey)):
                try:
                    image = decoded(tmp_path / name)
                except (OSError, SyntaxError, ValueError) as failure:
                    pytest.fail(f"round {round_number}: {name} does not decode: {failure}")
                assert any(np.array_equal(image, candidate) for candidate in candidates), (round_number, name)
            assert temporary_files(tmp_path) == []
    finally:
        for process in processes:
            process.stdin.close()
        for process in processes:
            process.wait(timeout=20)
    assert [process.returncode for process in processes] == [0] * workers


# --- The source is never an output -----------------------------------------------------


def hard_link(name):
    return lambda directory: os.link(directory / "frame.raw", directory / name)


def symbolic_link(name):
    return lambda directory: os.symlink("frame.raw", directory / name)


def both_link_to_a_frame_elsewhere(directory):
    os.rename(directory / "frame.raw", directory.parent / "elsewhere.raw")
    os.symlink("../elsewhere.raw", directory / "frame.raw")
    os.symlink(directory.parent / "elsewhere.raw", directory / "depth.tiff")


SOURCE_AS_OUTPUT = [
    # (label, how d/ gets its other names, the source, the output that is refused)
    ("frame named depth.tiff", lambda d: os.rename(d / "frame.raw", d / "depth.tiff"), "d/depth.tiff", "depth"),
    ("frame named grey.png", lambda d: os.rename(d / "frame.raw", d / "grey.png"), "d/grey.png", "grey"),
    ("depth.tiff a hard link", hard_link("depth.tiff"), "d/frame.raw", "depth"),
    ("grey.png a hard link", hard_link("grey.png"), "d/frame.raw", "grey"),
    ("depth.tiff a symbolic link", symbolic_link("depth.tiff"), "d/frame.raw", "depth"),
    ("grey.png a symbolic link", symbolic_link("grey.png"), "d/frame.raw", "grey"),
    ("both links to one frame", both_link_to_a_frame_elsewhere, "d/frame.raw", "depth"),
]


def tree(directory) -> dict:
    """Every name under `directory`: a link's target or a file's bytes."""
    listing = {}
    for root, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(root, name)
            listing[path] = ("link", os.readlink(path)) if os.path.islink(path) else ("file", open(path, "rb").read())
    return listing


@pytest.mark.parametrize(
    "arrange, source, refused", [case[1:] for case in SOURCE_AS_OUTPUT], ids=[case[0] for case in SOURCE_AS_OUTPUT]
)
def test_an_output_that_names_the_source_is_refused(tmp_path, monkeypatch, sample_bytes, arrange, source, refused):
    monkeypatch.chdir(tmp_path)
    directory = tmp_path / "d"
    directory.mkdir()
    (directory / "frame.raw").write_bytes(sample_bytes)
    arrange(directory)
    before = tree(tmp_path)

    message = internal_failure(lambda: larkspur.convert_file(source, 0, 1))
    if refused == "depth":
        assert message == depth_message("d/depth.tiff", SOURCE_REFUSAL)
    else:
        assert message == grey_message("d/grey.png", SOURCE_REFUSAL)
    # Nothing written: the frame keeps its bytes and no image or temporary file appears.
    assert tree(tmp_path) == before
    with open(source, "rb") as frame:
        assert frame.read() == sample_bytes


@pytest.mark.parametrize("name", ["depth.tiff", "grey.png"])
def test_a_symbolic_link_to_another_file_is_replaced_not_written_through(tmp_path, sample_file, sample_bytes, name):
    other = tmp_path / "other"
    other.mkdir()
    (other / "kept.bin").write_bytes(b"some other file")
    (tmp_path / name).symlink_to(other / "kept.bin")

    larkspur.convert_file(str(sample_file), 0, 1)
    assert not (tmp_path / name).is_symlink()
    depth, grey = expected_images(sample_bytes)
    assert np.array_equal(decoded(tmp_path / "depth.tiff"), depth)
    assert np.array_equal(decoded(tmp_path / "grey.png")[..., 0], grey)
    assert (other / "kept.bin").read_bytes() == b"some other file"


# --- A source that blocks ----------------------------------------------------------------

FIFO_CALL = """
import signal, sys
import larkspur


class Stop(Exception):
    pass


def raise_stop(signum, frame):
    raise Stop()


def note(signum, frame):
    print("handled", flush=True)


# A shell that starts a job in the background leaves SIGINT ignored in it.
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGALRM, raise_stop if sys.argv[2] == "raising" else note)
print("ready", flush=True)
try:
    larkspur.convert_file(sys.argv[1], 0, 1)
    print("returned", flush=True)
except BaseException as failure:
    print("raised", type(failure).__name__, flush=True)
"""

CHILD_TIMEOUT = 20


def wait_until_asleep(pid: int) -> None:
    """Waits, for a while at most, until the process sleeps in a system call."""
    deadline = time.monotonic() + CHILD_TIMEOUT
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as stat:
            state = stat.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/wchan") as wchan:
            waiting = wchan.read().strip() not in ("", "0")
        if state == "S" and waiting:
            return
        time.sleep(0.01)


class LineReader:
    """The lines of a child's output, each awaited for a bounded time, so a
    child stuck in the call fails the test instead of hanging it."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self.thread.start()

    def _pump(self, stream):
        for line in stream:
            self.lines.put(line)
        self.lines.put("")

    def next(self) -> str:
        try:
            return self.lines.get(timeout=CHILD_TIMEOUT)
        except queue.Empty:
            return "<no line: the child is stuck>"


def feed(fifo, writer_fd, frame: bytes) -> None:
    fd = writer_fd if writer_fd is not None else os.open(fifo, os.O_WRONLY)
    view = memoryview(frame)
    while view:
        view = view[os.write(fd, view) :]
    os.close(fd)


BLOCKED_READS = [
    # (writer, signal, SIGALRM handler, lines of the child after "ready")
    # Without a writer the call blocks in open(); with a silent one, in read().
    ("no writer", signal.SIGINT, "quiet", ["raised KeyboardInterrupt"]),
    ("silent writer", signal.SIGINT, "quiet", ["raised KeyboardInterrupt"]),
    ("no writer", signal.SIGALRM, "raising", ["raised Stop"]),
    ("silent writer", signal.SIGALRM, "raising", ["raised Stop"]),
    ("no writer", signal.SIGALRM, "quiet", ["handled", "returned"]),
    ("silent writer", signal.SIGALRM, "quiet", ["handled", "returned"]),
]


def blocked_read_id(case) -> str:
    writer, signal_number, handler, _ = case
    return f"{writer}-{signal.Signals(signal_number).name}-{handler} handler"


@pytest.mark.parametrize(
    "writer, signal_number, handler, lines", BLOCKED_READS, ids=[blocked_read_id(case) for case in BLOCKED_READS]
)
def test_a_signal_handler_decides_whether_a_blocked_read_ends(
    tmp_path, sample_bytes, writer, signal_number, handler, lines
):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # Opened for reading and writing, the FIFO has a writer without this process blocking.
    writer_fd = os.open(fifo, os.O_RDWR) if writer == "silent writer" else None
    child = subprocess.Popen([sys.executable, "-c", FIFO_CALL, str(fifo), handler], stdout=subprocess.PIPE, text=True)
    try:
        output = LineReader(child.stdout)
        assert output.next() == "ready\n"
        wait_until_asleep(child.pid)
        child.send_signal(signal_number)
        seen = []
        for expected in lines:
            seen.append(output.next().rstrip("\n"))
            if seen[-1] == "handled":
                # The handler ran inside the call and let it go on: now the frame comes.
                feed(fifo, writer_fd, sample_bytes)
                writer_fd = None
        assert seen == lines
        assert child.wait(timeout=CHILD_TIMEOUT) == 0
    finally:
        if writer_fd is not None:
            os.close(writer_fd)
        child.kill()
        child.wait()

    if lines[-1] == "returned":
        depth, grey = expected_images(sample_bytes)
        assert np.array_equal(decoded(tmp_path / "depth.tiff"), depth)
        assert np.array_equal(decoded(tmp_path / "grey.png")[..., 0], grey)
    else:
        assert os.listdir(tmp_path) == ["fifo"]


# --- Grey levels saturate ----------------------------------------------------------------

inf, nan = math.inf, math.nan

GREY_MAPPINGS = [
    # (alpha, beta)
    (2.0**31, 1),
    (inf, 1),
    (-inf, 1),
    (1e308, 1),
    (-1e308, 1),
    (3e9, 1),
    (-3e9, 1),
    (3e9, -1e6),
    (0, 1e10),
    (0, inf),
    (0, -inf),
    (0, -1e6),
    (1e308, 1e308),
    # Large terms that cancel to a level within 0..255, where single
    # precision would lose the low bits.
    (1e9, -1e9 / 4095),
    (2.0**31, -(2.0**31) / 4095),
    (5e7, -5e7 / 4095),
    # NaN anywhere gives 0.
    (nan, 1),
    (0, nan),
    (inf, -inf),
    (-inf, inf),
    # Ordinary mappings, which keep OpenCV's single-precision arithmetic.
    (0, 0.0625),
    (10.3, 0.1),
    (-100, 0.07),
    (0.25, -0.3),
    (-4095, 1),
]


def grey_levels(values: np.ndarray, alpha: float, beta: float):
    """The levels of `values`, and where they can be checked exactly: a value
    within 1e-3 of a rounding boundary may round either way in single precision."""
    with np.errstate(invalid="ignore", over="ignore"):
        exact = np.abs(values.astype(np.float64) * beta + alpha)
    finite = np.nan_to_num(exact, nan=0.0, posinf=255.0)
    levels = np.where(finite >= 255, 255, np.clip(np.rint(finite), 0, 255)).astype(np.uint8)
    near_boundary = (finite < 255) & (np.abs(finite - np.floor(finite) - 0.5) < 1e-3)
    return levels, ~near_boundary


@pytest.fixture(scope="module")
def every_grey_value_frame(tmp_path_factory):
    grey = np.arange(frame_writer.PLANE_SIZE) % 4096
    path = tmp_path_factory.mktemp("levels") / "frame.raw"
    path.write_bytes(frame_writer.pack_frame(np.zeros(grey.size), np.zeros(grey.size), grey))
    return path, grey


@pytest.mark.parametrize("alpha, beta", GREY_MAPPINGS)
def test_grey_levels_saturate_for_any_scale_and_offset(every_grey_value_frame, alpha, beta):
    path, grey = every_grey_value_frame
    larkspur.convert_file(str(path), alpha, beta)
    image = decoded(path.parent / "grey.png")
    levels, checkable = grey_levels(grey, alpha, beta)
    expected = reference.turned(levels)
    checked = reference.turned(checkable)
    for channel in range(3):
        wrong = (image[..., channel] != expected) & checked
        assert not wrong.any(), list(zip(image[..., channel][wrong][:5], expected[wrong][:5]))


# --- A closed standard error --------------------------------------------------------------

OWN_FILE_CALL = """
import json, sys
import larkspur
own = open(sys.argv[1], "w")
print(sys.stderr is None, own.fileno(), flush=True)
try:
    getattr(larkspur, sys.argv[2])(*json.loads(sys.argv[3]))
except BaseException as failure:
    own.write(f"caught {failure}\\n")
own.close()
"""

FAILING_CALLS = [
    ("read_raw_file", ["{dir}/missing.raw"], "Source must be file!"),
    (
        "convert_file",
        ["{dir}/missing.raw", 0, 1],
        ERROR_RESULT + 'Os { code: 2, kind: NotFound, message: "No such file or directory" }',
    ),
]


@pytest.mark.parametrize("function, arguments, message", FAILING_CALLS, ids=[call[0] for call in FAILING_CALLS])
def test_no_diagnostic_goes_to_a_file_that_took_the_place_of_standard_error(tmp_path, function, arguments, message):
    arguments = json.dumps([a.format(dir=tmp_path) if isinstance(a, str) else a for a in arguments])
    own_file = tmp_path / "own.txt"

    def run(**how):
        return subprocess.run(
            [sys.executable, "-c", OWN_FILE_CALL, str(own_file), function, arguments],
            stdout=subprocess.PIPE,
            text=True,
            timeout=CHILD_TIMEOUT,
            **how,
        )

    # Started without descriptor 2, the child's next file becomes descriptor 2.
    closed = run(preexec_fn=lambda: os.close(2))
    assert (closed.returncode, closed.stdout) == (0, "True 2\n")
    assert own_file.read_text() == f"caught {message}\n"

    # With standard error open, the diagnostic still goes there.
    opened = run(stderr=subprocess.PIPE)
    assert (opened.returncode, opened.stdout) == (0, "False 3\n")
    assert own_file.read_text() == f"caught {message}\n"
    assert opened.stderr.startswith(f"thread '<unnamed>' failed with '{message}' at "), opened.stderr


# --- The cause of a failed write ------------------------------------------------------------

IN_THE_WAY = [
    ("depth.tiff", depth_message),
    ("grey.png", grey_message),
]


@pytest.mark.parametrize("name, message_for", IN_THE_WAY, ids=[case[0] for case in IN_THE_WAY])
def test_a_directory_in_the_way_is_named_as_the_cause(tmp_path, sample_file, name, message_for):
    (tmp_path / name).mkdir()
    message = internal_failure(lambda: larkspur.convert_file(str(sample_file), 0, 1))
    assert message == message_for(
        f"{tmp_path}/{name}",
        'Error { code: -2, message: "Is a directory (os error 21) while renaming the temporary file over the target" }',
    )
    assert (tmp_path / name).is_dir() and os.listdir(tmp_path / name) == []
    assert temporary_files(tmp_path) == []
    assert (tmp_path / "depth.tiff").is_file() == (name == "grey.png")
