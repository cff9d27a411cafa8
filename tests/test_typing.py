"""The installed type stubs, as a type checker finds them."""

import re
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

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
