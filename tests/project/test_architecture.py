"""docs/architecture.md's table of where each concern lives: every file it
names exists, and every module of larkspur_frames is named, so the map
follows the code."""

import re

from conftest import ROOT

PAGE = ROOT / "docs" / "architecture.md"
PACKAGE = ROOT / "src" / "larkspur_frames"


def table_files() -> set:
    """The paths in backticks in the last column of the page's table rows."""
    files = set()
    for line in PAGE.read_text(encoding="utf-8").splitlines():
        if line.startswith("| ") and not line.startswith(("| concern", "|---")):
            files.update(re.findall(r"`([^`]+)`", line.rsplit("|", 2)[1]))
    return files


def test_every_file_the_table_names_exists():
    named = table_files()
    assert named, "the table names no files"
    assert sorted(path for path in named if not (ROOT / path).is_file()) == []


def test_every_module_of_the_package_is_in_the_table():
    modules = {path.relative_to(ROOT).as_posix() for path in PACKAGE.rglob("*.py")}
    assert sorted(modules - table_files()) == []
