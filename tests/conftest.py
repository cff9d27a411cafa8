import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))

import frame_writer  # noqa: E402


@pytest.fixture(scope="session")
def sample_bytes() -> bytes:
    return frame_writer.sample_frame(seed=3)


@pytest.fixture
def sample_file(tmp_path, sample_bytes) -> pathlib.Path:
    path = tmp_path / "frame.raw"
    path.write_bytes(sample_bytes)
    return path


@pytest.fixture
def random_frame_bytes() -> bytes:
    rng = np.random.default_rng(5)
    return rng.integers(0, 256, frame_writer.FRAME_SIZE, dtype=np.uint8).tobytes()


def run_python(code: str, *args: str, cwd=None) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter, so process-wide state starts anew."""
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        capture_output=True,
        text=True,
        cwd=cwd,
        timeout=120,
        env={**os.environ, "PYTHONPATH": str(pathlib.Path(__file__).resolve().parent.parent / "tools")},
    )
