"""Test sessions of larkspur.

    nox -t pythons        the Python tests on every CPython 3.9 or later that
                          pyenv holds, one session each (tests-3.12.1, ...)
    nox -t other-pythons  those of them of another minor version than nox's own
    nox -s tests-3.9.18   one of them
    nox -s lint           ruff check, ruff format --check and clang-format
                          --dry-run over the tree (the quick layer runs it)
    nox -s format         applies the fixes and formats that lint asks for

The CPythons are found when nox starts. Each session builds the module in a
fresh venv under build/nox/ with its test group and warnings as errors, the
native build kept in build/venvs/build/ apart from other builds of the tree,
then runs pytest on tests/ without the whole-process memory tests, which the
quick layer runs once.
"""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys

import nox

ROOT = pathlib.Path(__file__).resolve().parent

nox.options.envdir = str(ROOT / "build" / "nox")
nox.options.error_on_missing_interpreters = True
nox.options.sessions = []
nox.options.tags = ["pythons"]


def requirements(*arguments: str) -> list[str]:
    """The [build-system] requirements of pyproject.toml, or with "--group",
    NAME that dependency group."""
    return subprocess.run(
        [sys.executable, str(ROOT / "tools" / "build_requirements.py"), *arguments],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.splitlines()


def cxx_sources() -> list[str]:
    """The C++ files of the checkout, but for the generated character table."""
    listed = subprocess.run(
        ["git", "ls-files", "*.cpp", "*.hpp", "*.h"], cwd=ROOT, check=True, capture_output=True, text=True
    ).stdout.splitlines()
    return [path for path in listed if not path.endswith("unicode_classes_table.hpp")]


def pyenv_cpythons() -> list[tuple[str, str]]:
    """(version, interpreter) of every CPython 3.9 or later under pyenv, oldest first."""
    versions_dir = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv")) / "versions"
    found = []
    if versions_dir.is_dir():
        for entry in versions_dir.iterdir():
            # CPython only: pypy-, miniconda-, ... and 3.x.y-dev names do not match.
            match = re.fullmatch(r"3\.(\d+)\.(\d+)", entry.name)
            interpreter = entry / "bin" / "python"
            if match and int(match.group(1)) >= 9 and os.access(interpreter, os.X_OK):
                found.append(((3, int(match.group(1)), int(match.group(2))), entry.name, str(interpreter)))
    return [(name, interpreter) for _, name, interpreter in sorted(found)]


def python_tests(session: nox.Session) -> None:
    session.install("--upgrade", "pip")
    # Built without isolation against these, so the build directory of each
    # CPython is reused from one run to the next.
    session.install(*requirements(), *requirements("--group", "test"))
    session.install(
        "--no-build-isolation",
        str(ROOT),
        "--config-settings=cmake.define.LARKSPUR_WARNINGS_AS_ERRORS=ON",
        f"--config-settings=build-dir={ROOT}/build/venvs/build/{{wheel_tag}}",
        env={"CMAKE_BUILD_PARALLEL_LEVEL": "2"},
    )
    session.run(
        "python",
        "-m",
        "pytest",
        "-q",
        "-p",
        "no:cacheprovider",
        "-n",
        "2",
        "-m",
        "not rss",
        str(ROOT / "tests"),
        *session.posargs,
    )


for _version, _interpreter in pyenv_cpythons():
    # "other-pythons": all but the minor version that nox itself runs on,
    # which the test command's quick layer has already tested.
    _tags = ["pythons"]
    if not _version.startswith("3.%d." % sys.version_info[1]):
        _tags.append("other-pythons")
    nox.session(python=_interpreter, name=f"tests-{_version}", tags=_tags, venv_backend="venv")(python_tests)


@nox.session(venv_backend="venv", reuse_venv=True, default=False)
def lint(session: nox.Session) -> None:
    session.install(*requirements("--group", "lint"))
    session.run("ruff", "check", str(ROOT))
    session.run("ruff", "format", "--check", str(ROOT))
    session.run("clang-format", "--dry-run", "--Werror", *cxx_sources())


@nox.session(venv_backend="venv", reuse_venv=True, default=False)
def format(session: nox.Session) -> None:
    session.install(*requirements("--group", "lint"))
    session.run("ruff", "check", "--fix", str(ROOT))
    session.run("ruff", "format", str(ROOT))
    session.run("clang-format", "-i", *cxx_sources())
