"""The Python examples of README.md, run as a reader would: every ```python
block in order, in one fresh interpreter, in a folder laid out like the one
the sample job leaves (sample/frame.raw and sample/recording/). A bare
expression whose comment is a Python literal must equal it, and a
"# -> A and B" comment names files the block must have written. The
repository's root comes first on the module path, as it does for a reader who
runs the examples there, so a folder of the checkout that hid the installed
packages would fail the test. A block opened as ```python notest, one that
needs a machine the tests do not have (a Dask scheduler), is left out."""

import ast
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import run_python

ROOT = pathlib.Path(__file__).resolve().parent.parent
BLOCK = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)


def python_blocks(markdown: str) -> list:
    return BLOCK.findall(markdown)


def literal_comment(line: str):
    """(expression text, value) when the line is `expression  # literal`, else None."""
    code, hash_sign, comment = line.partition("#")
    if not hash_sign:
        return None
    try:
        value = ast.literal_eval(comment.strip())
        tree = ast.parse(code.strip())
    except (ValueError, SyntaxError):
        return None
    if len(tree.body) != 1 or not isinstance(tree.body[0], ast.Expr):
        return None
    return code.strip(), value


def checked_program(blocks: list) -> str:
    """The blocks as one program, each `expression  # literal` line turned
    into an assertion and each "# -> A and B" comment into checks that the
    files exist."""
    lines = ["import os"]
    for block in blocks:
        for line in block.splitlines():
            found = literal_comment(line)
            arrow = re.match(r"\s*#\s*->\s*(.+)$", line)
            if found:
                expression, value = found
                lines.append(f"__value = {expression}")
                lines.append(f"assert __value == {value!r}, ({expression!r}, __value)")
            elif arrow:
                for path in re.split(r",\s*|\s+and\s+", arrow.group(1).strip()):
                    lines.append(f"assert os.path.isfile({path!r}), {path!r} + ' was not written'")
            else:
                lines.append(line)
    return "\n".join(lines) + "\n"


@pytest.fixture
def sample_folder(tmp_path) -> pathlib.Path:
    """What the sample job makes: a frame, and a recording (three frames here)."""
    for arguments in [["frame.raw"], *([f"recording/frame{i:02d}.raw", str(i)] for i in (1, 2, 3))]:
        arguments[0] = f"sample/{arguments[0]}"
        result = subprocess.run(
            [sys.executable, str(ROOT / "tools" / "make_sample_frame.py"), *arguments],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert result.returncode == 0, result.stderr
    return tmp_path


def test_readme_python_examples_run(sample_folder):
    blocks = python_blocks((ROOT / "README.md").read_text(encoding="utf-8"))
    assert blocks, "README.md has no python blocks"
    program = f"import sys\nsys.path.insert(0, {str(ROOT)!r})\n" + checked_program(blocks)
    result = run_python(program, cwd=sample_folder)
    assert result.returncode == 0, f"{result.stderr}\n--- program ---\n{program}"


# The checks that the README test adds, on small programs of their own.
@pytest.mark.parametrize(
    "block, passes",
    [
        ("x = [1, 2, 3]\nlen(x), x[0]  # (3, 1)\n", True),
        ("x = [1, 2, 3]\nlen(x), x[0]  # (3, 2)\n", False),
        ("x = [1]\nx[0]  # the first value\n", True),
        ("x = 5  # 6\n", True),
        ("open('made.txt', 'w').close()\n# -> made.txt\n", True),
        ("open('made.txt', 'w').close()\n# -> made.txt and other.txt\n", False),
        ("undefined_name[0]  # the first value\n", False),
    ],
    ids=["literal matches", "literal differs", "prose comment", "assignment", "file written",
         "file missing", "name error"],
)
def test_checked_program_catches_wrong_examples(tmp_path, block, passes):
    markdown = f"text\n\n```python\n{block}```\n\n```sh\nfalse\n```\n"
    blocks = python_blocks(markdown)
    assert blocks == [block]
    result = run_python(checked_program(blocks), cwd=tmp_path)
    assert (result.returncode == 0) == passes, result.stderr
