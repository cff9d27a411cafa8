import contextlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOLS = str(ROOT / "tools")
sys.path.insert(0, TOOLS)

import frame_writer  # noqa: E402
import larkspur  # noqa: E402

ERROR_RESULT = "An error result was met where success was required: "


def linked_recording(root: pathlib.Path, data: bytes, count: int) -> pathlib.Path:
    """`count` frame files f0.raw ... all hard links to one frame."""
    root.mkdir(parents=True)
    (root / "f0.raw").write_bytes(data)
    for index in range(1, count):
        os.link(root / "f0.raw", root / f"f{index}.raw")
    return root


@pytest.fixture(scope="session")
def sample_bytes() -> bytes:
    return frame_writer.sample_frame(seed=3)


@pytest.fixture(scope="session")
def distinct_frames() -> list:
    """Three different sample frames."""
    return [frame_writer.sample_frame(seed) for seed in (31, 32, 33)]


@pytest.fixture
def sample_file(tmp_path, sample_bytes) -> pathlib.Path:
    path = tmp_path / "frame.raw"
    path.write_bytes(sample_bytes)
    return path


# What tools/run_sample.sh makes: sample/frame.raw (seed 1) and a recording of
# twelve frames, sample/recording/frame01.raw ... frame12.raw (seeds 1 to 12).
SAMPLE_RECORDING_FRAMES = 12


@pytest.fixture(scope="session")
def sample_recording_bytes() -> list:
    return [frame_writer.sample_frame(seed) for seed in range(1, SAMPLE_RECORDING_FRAMES + 1)]


@pytest.fixture
def sample_folder(tmp_path, sample_recording_bytes) -> pathlib.Path:
    """A folder laid out as tools/run_sample.sh leaves the checkout: the sample
    frame converted beside itself, and the recording converted in place."""
    import larkspur_frames

    folder = tmp_path / "checkout"
    recording = folder / "sample" / "recording"
    recording.mkdir(parents=True)
    (folder / "sample" / "frame.raw").write_bytes(sample_recording_bytes[0])
    for seed, data in enumerate(sample_recording_bytes, start=1):
        (recording / f"frame{seed:02d}.raw").write_bytes(data)
    larkspur.convert_file(str(folder / "sample" / "frame.raw"), 0.0, 0.0625)
    larkspur_frames.convert(recording, alpha=0.0, beta=0.0625, jobs=1)
    return folder


@pytest.fixture
def random_frame_bytes() -> bytes:
    rng = np.random.default_rng(5)
    return rng.integers(0, 256, frame_writer.FRAME_SIZE, dtype=np.uint8).tobytes()


@contextlib.contextmanager
def frame_outside_tmp_path(data: bytes, directory_mode: int, file_mode: int):
    """A frame file in a new directory outside pytest's private temporary
    tree, so that an unprivileged process can reach it. Yields (directory, path)."""
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "frame.raw")
        with open(path, "wb") as file:
            file.write(data)
        os.chmod(path, file_mode)
        os.chmod(directory, directory_mode)
        yield directory, path


def run_python(code: str, *args: str, cwd=None) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter, so process-wide state starts anew."""
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=120,
        env={**os.environ, "PYTHONPATH": os.pathsep.join([TOOLS, os.environ.get("PYTHONPATH", "")])},
    )


def command_argument(value):
    """A command-line argument as given: bytes and paths as the bytes of their
    name (so any file name passes), anything else as its text."""
    return os.fsencode(value) if isinstance(value, (bytes, os.PathLike)) else str(value)


def larkspur_command(*args, env=None, text=True, timeout=300, **options) -> subprocess.CompletedProcess:
    """The `larkspur` command of this interpreter, its output captured; `env`
    adds to the environment. The timeout only guards against a hang."""
    options = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **options}
    environment = {**os.environ, **env} if env else None
    return subprocess.run(
        [sys.executable, "-m", "larkspur_frames", *map(command_argument, args)],
        text=text,
        timeout=timeout,
        env=environment,
        **options,
    )


def internal_failure(call) -> str:
    """The message of the InternalFailure that `call` raises."""
    with pytest.raises(BaseException) as caught:
        call()
    assert type(caught.value).__name__ == "InternalFailure", repr(caught.value)
    return str(caught.value)


UNPRIVILEGED_CALL = """
import json, os, sys
import larkspur
os.setgid(65534)
os.setuid(65534)
try:
    getattr(larkspur, sys.argv[1])(*json.loads(sys.argv[2]))
except BaseException as failure:
    print(failure)
"""


def failure_without_privileges(function: str, *arguments) -> str:
    """The InternalFailure message of larkspur.<function>(*arguments) in a
    process without root's rights to read and write anything."""
    if os.geteuid() != 0:
        return internal_failure(lambda: getattr(larkspur, function)(*arguments))
    result = run_python(UNPRIVILEGED_CALL, function, json.dumps(arguments))
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def temporary_files(root: pathlib.Path) -> list:
    """The temporary files that writers left anywhere under `root`."""
    return [path for path in root.rglob("*") if path.name.endswith(".tmp")]


@contextlib.contextmanager
def small_file_system(directory, size: str):
    """A tmpfs of `size` mounted on `directory` for the duration."""
    directory.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(directory)], capture_output=True, text=True
    )
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {mounted.stderr.strip()}")
    try:
        yield directory
    finally:
        subprocess.run(["umount", str(directory)], check=True)
