"""The installed type stubs, as a type checker finds them."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import ROOT

pytest.importorskip("mypy")

# The stubs are the same on every CPython and in every build, so these run
# once, in the typing session, and the other layers leave them out.
pytestmark = pytest.mark.typing

PROGRAM = """
import larkspur
depth, grey, info_byte_1, info_byte_0, info_word = larkspur.read_raw_file("frame.raw")
reveal_type(depth)
reveal_type(info_word)
reveal_type(larkspur.convert_file("frame.raw", 0, 0.0625))
larkspur.read_raw_file(b"frame.raw")
larkspur.convert_file("frame.raw", "0", 1)
"""


def test_mypy_resolves_the_installed_stubs(tmp_path):
    (tmp_path / "program.py").write_text(PROGRAM)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--strict", "program.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    lines = result.stdout.splitlines()
    assert not any("import-not-found" in line or "import-untyped" in line for line in lines), result.stdout
    # Older mypy spells builtin types out in full.
    assert re.search(r'Revealed type is "(builtins\.)?list\[(builtins\.)?int\]"', lines[0]), lines[0]
    assert re.search(r'Revealed type is "(builtins\.)?int"', lines[1]), lines[1]
    assert "does not return a value" in lines[2] or 'Revealed type is "None"' in lines[2]
    assert any('incompatible type "bytes"' in line for line in lines), result.stdout
    assert any('incompatible type "str"; expected "float"' in line for line in lines), result.stdout


def run_stubtest(cwd, extra_env=None) -> subprocess.CompletedProcess:
    # Run away from the source tree, so that `larkspur` is the installed extension.
    return subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--concise", "larkspur"],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, **(extra_env or {})},
    )


def test_stubs_match_the_installed_module(tmp_path):
    result = run_stubtest(tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


STUBS = ROOT / "src" / "larkspur-stubs" / "__init__.pyi"


# Stubs that drift from the module in one way each; stubtest must name the function.
@pytest.mark.parametrize(
    "old, new, named",
    [
        ("def read_raw_file(source_file: str)", "def read_raw_file(path: str)", "larkspur.read_raw_file"),
        ("alpha: float, beta: float)", "alpha: float, beta: float, gamma: float)", "larkspur.convert_file"),
        ("def convert_file(", "def convert_files(", "larkspur.convert_file"),
        (
            '__all__ = ["convert_file", "read_raw_file"]',
            '__all__ = ["convert_file", "read_raw_file", "read_frame"]\ndef read_frame() -> None: ...',
            "larkspur.read_frame",
        ),
    ],
    ids=["renamed parameter", "extra parameter", "function missing from the stubs", "function missing at run time"],
)
def test_stubtest_reports_stubs_that_drift(tmp_path, old, new, named):
    text = STUBS.read_text()
    assert old in text
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    # A directory on MYPYPATH comes before the installed stub package.
    (stubs / "larkspur.pyi").write_text(text.replace(old, new, 1))
    result = run_stubtest(tmp_path, {"MYPYPATH": str(stubs)})
    assert result.returncode != 0, result.stdout
    assert named in result.stdout, result.stdout


EXAMPLES = pathlib.Path(__file__).resolve().parent / "typing_examples"

FRAMES_MISUSE = """
import larkspur_frames as lf
frame = lf.read_frame("frame.raw")
reveal_type(frame.depth)
reveal_type(frame.info_word)
reveal_type(lf.decode_frame(b"raw"))
lf.read_frame(12)
lf.decode_frame("text")
frame.write_images("out", "0", 1.0)
frame.info_word = 3
recording = lf.open_recording("recording")
reveal_type(recording[0])
reveal_type(recording[1:])
lf.convert(["a", 1])
reveal_type(recording["run2/f10"])
reveal_type(recording[[0, 5, "run2/f10"]])
reveal_type(frame.name)
reveal_type(frame.points(500.0, 500.0, 160.0, 120.0))
"""


def run_mypy(*arguments: str, cwd) -> subprocess.CompletedProcess:
    # Run outside the source tree, so the installed package is what is checked.
    return subprocess.run(
        [sys.executable, "-m", "mypy", *arguments], cwd=cwd, capture_output=True, text=True, timeout=300
    )


def test_the_frames_example_passes_mypy_strict(tmp_path):
    result = run_mypy("--no-incremental", "--strict", str(EXAMPLES / "frames_example.py"), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Success"), result.stdout


def test_the_installed_package_passes_mypy_strict(tmp_path):
    # What users of `mypy --strict` see of the package through its py.typed.
    result = run_mypy("--no-incremental", "--strict", "-p", "larkspur_frames", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Success"), result.stdout


def test_the_frames_example_runs(tmp_path, sample_file):
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / "frames_example.py"), str(sample_file), str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.stdout.startswith("<Frame 320x240, depth "), result.stdout
    assert {"depth.tiff", "grey.png", "d.tiff", "g.png"} <= set(os.listdir(tmp_path))


def test_mypy_flags_misuse_of_frames(tmp_path):
    (tmp_path / "program.py").write_text(FRAMES_MISUSE)
    result = run_mypy("--no-incremental", "--strict", "program.py", cwd=tmp_path)
    lines = result.stdout.splitlines()
    assert not any("import-not-found" in line or "import-untyped" in line for line in lines), result.stdout
    assert re.search(r'Revealed type is ".*ndarray\[.*(uint16|unsignedinteger\[.*16Bit\])', lines[0]), lines[0]
    assert re.search(r'Revealed type is "(builtins\.)?int"', lines[1]), lines[1]
    assert re.search(r'Revealed type is "larkspur_frames\._native\.Frame"', lines[2]), lines[2]
    for line_number, wrong in [(7, '"int"'), (8, '"str"'), (9, '"str"'), (10, ""), (14, '"int"')]:
        assert any(f"program.py:{line_number}: error" in line and wrong in line for line in lines), result.stdout
    revealed = {line.split(":")[1]: line for line in lines if "Revealed type" in line}
    assert re.search(r'Revealed type is "larkspur_frames\._native\.Frame"', revealed["12"]), result.stdout
    # Older mypy releases, the ones that run on Python 3.9, write Optional as Union[..., None].
    for line_number, shown in [
        ("13", r"larkspur_frames\.recordings\.Recording"),
        ("15", r"larkspur_frames\._native\.Frame"),
        ("16", r"larkspur_frames\.recordings\.Recording"),
        ("17", r"((builtins\.)?str \| None|Union\[builtins\.str, None\])"),
        ("18", r".*ndarray\[.*(float32|floating\[.*32Bit\])"),
    ]:
        assert re.search(f'Revealed type is "{shown}', revealed[line_number]), result.stdout


# The stubtest of the mypy releases that still run on Python 3.9 reports each
# name the package re-exports from the extension as a mismatch of its own;
# the later releases check the same stub on every newer Python.
@pytest.mark.skipif(sys.version_info < (3, 10), reason="stubtest for Python 3.9 misreads nanobind re-exports")
def test_the_frames_stub_agrees_with_the_module(tmp_path):
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy.stubtest",
            "larkspur_frames",
            "--allowlist",
            str(EXAMPLES / "stubtest_allowlist.txt"),
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
