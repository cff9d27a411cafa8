"""The test layers of larkspur, one nox session each: `nox -l` lists them, and
`nox -s NAME` runs one alone. tools/run_tests.sh runs them all in order, with
the static OpenCV of the wheel built beside them.

    cxx           the frame library's C++ tests and the fuzz harnesses' replays
                  (CTest), in the plain build and in the scalar-only build
    tests         the Python tests of the module installed in .venv, the
                  whole-process memory tests (marker rss) and the documentation's
                  examples among them
    typing        mypy --strict and stubtest against the installed stubs (marker
                  typing); they check the stubs, which are the same on every
                  CPython and in every build, so they run here only
    lint          ruff check, ruff format --check and clang-format --dry-run
    fresh-clone   tools/run_sample.sh in a fresh clone on Debian's own Python
    wheel         the self-contained wheel built, checked and tested installed
    sanitizers    the C++ and Python tests under ASan+UBSan
    valgrind      memcheck of the C++ tests and the fuzz replays, on cxx's build
    tests-3.X.Y   the Python tests on another CPython that pyenv holds (tags
                  pythons, and other-pythons for those of another minor version
                  than nox's own, which `tests` covers), built with warnings as
                  errors
    format        applies the fixes and formats that lint asks for

The sessions without a venv of their own (cxx, tests, typing, fresh-clone,
wheel, sanitizers, valgrind) run in the project's .venv, which tools/setup.sh
test makes and fills; they run it first unless LARKSPUR_SETUP_DONE is set, as
tools/run_tests.sh sets it once it has. Every C++ build goes through ccache
where it is installed (build/ccache), so a build whose commands match an
earlier one's, in any layer, compiles nothing.
"""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import sys

import nox

ROOT = pathlib.Path(__file__).resolve().parent
VENV = ROOT / ".venv"

nox.options.envdir = str(ROOT / "build" / "nox")
nox.options.error_on_missing_interpreters = True
nox.options.sessions = []
nox.options.tags = ["pythons"]

PYTEST = ["-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", "2"]
# The C++ tests' build, which valgrind reuses: its flags are the ones valgrind
# wants (optimised, with line numbers in its reports).
CXX_TESTS_BUILD = [
    "-G",
    "Ninja",
    "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
    "-DLARKSPUR_BUILD_TESTS=ON",
    "-DLARKSPUR_BUILD_MODULE=OFF",
]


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


def ccache_env() -> dict[str, str]:
    """The variables that send CMake's compilers through ccache, when it is installed.
    No base_dir: the compiler sees every path as CMake gives it, so the file
    names that messages carry are those of an uncached build. No hash of the
    build directory either, which ccache adds for builds with debug
    information: the same object is then shared by builds in different
    directories (the plain and the scalar-only C++ tests, the sanitizers'
    library and module), and -ffile-prefix-map already keeps the directory
    out of what the object names."""
    if not shutil.which("ccache"):
        return {}
    return {
        "CCACHE_DIR": os.environ.get("CCACHE_DIR", str(ROOT / "build" / "ccache")),
        "CCACHE_NOHASHDIR": "1",
        "CMAKE_C_COMPILER_LAUNCHER": "ccache",
        "CMAKE_CXX_COMPILER_LAUNCHER": "ccache",
    }


_project_venv_ready = False


def project_venv(session: nox.Session) -> dict[str, str]:
    """Makes .venv ready once per nox run (tools/setup.sh test) and returns the
    environment that puts it first on PATH."""
    global _project_venv_ready
    if not _project_venv_ready and not os.environ.get("LARKSPUR_SETUP_DONE"):
        session.run("bash", str(ROOT / "tools" / "setup.sh"), "test", env=ccache_env(), external=True)
    _project_venv_ready = True
    return {
        "VIRTUAL_ENV": str(VENV),
        "PATH": f"{VENV / 'bin'}{os.pathsep}{os.environ.get('PATH', '')}",
        **ccache_env(),
    }


def tool(name: str) -> str:
    """A program of .venv: nox looks a bare name up on its own PATH, not the session's."""
    return str(VENV / "bin" / name)


def in_project_venv(name: str):
    """A session that runs in .venv rather than a venv of its own."""
    return nox.session(name=name, python=False, default=False)


@in_project_venv("cxx")
def cxx(session: nox.Session) -> None:
    env = project_venv(session)
    session.chdir(ROOT)
    test_cxx_build(session, env, "build/tests")
    # The decoder with its scalar kernels alone, as a build for another processor has it.
    test_cxx_build(session, env, "build/tests-scalar", "-DLARKSPUR_SIMD=OFF")


def test_cxx_build(session: nox.Session, env: dict[str, str], build: str, *options: str) -> None:
    """Configures and builds the C++ tests in `build`, then runs them with CTest."""
    session.run(tool("cmake"), "-S", ".", "-B", build, *CXX_TESTS_BUILD, *options, env=env, external=True, silent=True)
    session.run(tool("cmake"), "--build", build, env=env, external=True)
    session.run(tool("ctest"), "--test-dir", build, "--output-on-failure", env=env, external=True)


@in_project_venv("tests")
def tests(session: nox.Session) -> None:
    env = project_venv(session)
    session.run(
        tool("python3"), *PYTEST, "-m", "not typing", str(ROOT / "tests"), *session.posargs, env=env, external=True
    )


@in_project_venv("typing")
def typing(session: nox.Session) -> None:
    env = project_venv(session)
    session.run(tool("python3"), *PYTEST, "-m", "typing", str(ROOT / "tests"), *session.posargs, env=env, external=True)


@in_project_venv("fresh-clone")
def fresh_clone(session: nox.Session) -> None:
    session.run("bash", str(ROOT / "tools" / "test_fresh_clone.sh"), external=True)


@in_project_venv("wheel")
def wheel(session: nox.Session) -> None:
    env = project_venv(session)
    session.run("bash", str(ROOT / "tools" / "test_wheel.sh"), env=env, external=True)


@in_project_venv("sanitizers")
def sanitizers(session: nox.Session) -> None:
    env = project_venv(session)
    session.run("bash", str(ROOT / "tools" / "run_sanitizers.sh"), "cxx", "python", env=env, external=True)


@in_project_venv("valgrind")
def valgrind(session: nox.Session) -> None:
    env = project_venv(session)
    session.run("bash", str(ROOT / "tools" / "run_sanitizers.sh"), "valgrind", env=env, external=True)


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
        env={"CMAKE_BUILD_PARALLEL_LEVEL": "2", **ccache_env()},
    )
    # Neither the memory tests, which the tests session runs once, nor the
    # type checks, which typing runs once, nor the viewer's page in the
    # browser, the same page whatever CPython serves it (its server's tests run).
    session.run(
        "python", *PYTEST, "-m", "not rss and not typing and not browser", str(ROOT / "tests"), *session.posargs
    )


for _version, _interpreter in pyenv_cpythons():
    # "other-pythons": all but the minor version that nox itself runs on,
    # which the tests session covers.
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
