"""What starting up costs in imports: the package and the command's --version
and usage errors load neither the extension nor NumPy, tqdm or Dask, and the
command loads only the module of the command that it runs."""

import json
import subprocess
import sys

import pytest

import larkspur_frames as lf
from larkspur_frames import cli

HEAVY = ("numpy", "tqdm", "dask", "distributed", "larkspur_frames._native", "larkspur_frames.commands.")


def modules_loaded_by(code: str) -> list:
    """The heavy modules in sys.modules after `code` runs in a new interpreter."""
    probe = (
        f"import sys\ntry:\n    {code}\nexcept SystemExit:\n    pass\n"
        f"print(__import__('json').dumps(sorted(m for m in sys.modules if m.startswith({HEAVY!r}))))"
    )
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize(
    "code, expected",
    [
        ("import larkspur_frames", []),
        ("import larkspur", []),
        ("from larkspur_frames import cli; cli.main(['--version'])", []),
        ("from larkspur_frames import cli; cli.main([])", []),
        ("from larkspur_frames import cli; cli.main(['frobnicate'])", []),
        ("import larkspur_frames; larkspur_frames.FRAME_SIZE", ["larkspur_frames._native"]),
        (
            "from larkspur_frames import cli; cli.main(['convert', '--alpha', 'x', 'f.raw'])",
            ["larkspur_frames._native", "larkspur_frames.commands.convert"],
        ),
    ],
)
def test_startup_loads_only_what_is_used(code, expected):
    assert modules_loaded_by(code) == expected


@pytest.mark.parametrize(
    "argv, expected",
    [
        ([], []),
        (["--version"], []),
        (["frobnicate", "x"], []),
        (["info", "x.raw"], ["info"]),
        (["--help"], list(cli.COMMAND_MODULES)),
        (["convert", "--help"], ["convert"]),
        (["preview", "info"], ["preview"]),
    ],
)
def test_commands_to_load(argv, expected):
    assert list(cli.commands_to_load(argv)) == expected


def test_help_lists_every_command(capsys):
    with pytest.raises(SystemExit):
        cli.main(["--help"])
    listing = capsys.readouterr().out
    for name in cli.COMMAND_MODULES:
        assert f"    {name} " in listing


def test_preview_is_the_function_of_the_pictures_module():
    import larkspur_frames.pictures  # noqa: F401

    preview_module = sys.modules["larkspur_frames.pictures"]
    assert lf.preview is preview_module.preview and callable(lf.preview)
    assert lf.contact_sheet is preview_module.contact_sheet


def test_every_exported_name_resolves():
    namespace: dict = {}
    exec("from larkspur_frames import *", namespace)
    assert set(lf.__all__) <= set(namespace) and set(lf.__all__) <= set(dir(lf))
    with pytest.raises(AttributeError, match="no attribute 'absent'"):
        lf.absent


def test_version_is_the_distributions_and_costs_nothing_at_import():
    from importlib import metadata

    assert lf.__version__ == metadata.version("larkspur-tof")
    probe = "import sys, larkspur_frames; print('importlib.metadata' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
    assert result.stdout == "False\n", result.stderr


def test_dir_lists_the_public_api_only():
    assert dir(lf) == sorted([*lf.__all__, "__version__"])
    for private in ("TYPE_CHECKING", "importlib", "sys", "types", "annotations", "_SOURCES"):
        assert private not in dir(lf)
