"""The docs held to the code, so that they fail here when one changes without
the other: the command synopses against the parser, the index's column table
against the index, what the docs quote the program as printing against what
it prints, the files docs/development.md names against the tree, and the
Open3D snippet of docs/3d.md run. Each checker is also fed wrong text, to
show that it tells."""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys

import pytest

import larkspur_frames as lf
from conftest import ROOT
from larkspur_frames import cli, index

README = ROOT / "README.md"
DOCS = ROOT / "docs"
PAGES = [README, *sorted(DOCS.glob("*.md"))]


def page_text(page: pathlib.Path) -> str:
    return page.read_text(encoding="utf-8")


def fenced_blocks(text: str, language: str) -> list[str]:
    return re.findall(rf"(?ms)^```{language}\n(.*?)^```", text)


# --- synopses ---------------------------------------------------------------------------------------------------

PARSER = cli.build_parser()
SUBPARSERS = next(action for action in PARSER._actions if isinstance(action, argparse._SubParsersAction)).choices

# An option, the bracket that makes it optional, and its value: a metavar
# (FX,FY,CX,CY, OUT.png, START:STOP[:STEP]) or the {a,b} of its choices.
OPTION = re.compile(r"(\[)?(?<![\w-])(--?[A-Za-z][\w-]*)(?:[ =]([A-Z][\w.,:]*(?:\[[\w.,:]*\])?|\{[^}]*\}))?")


def synopses(text: str) -> dict[str, str]:
    """The synopsis of each command in the `sh` block that starts with
    `larkspur convert`: a line `larkspur COMMAND ...` and its indented
    continuation lines. `--version` is the top-level command ""."""
    found: dict[str, str] = {}
    for block in fenced_blocks(text, "sh"):
        if not block.startswith("larkspur "):
            continue
        command = None
        for line in block.splitlines():
            if line.startswith("larkspur "):
                words = line.split()
                command = "" if words[1].startswith("-") else words[1]
                assert command not in found, f"two synopses of {command!r}"
                found[command] = line[len("larkspur ") :].removeprefix(command)
            elif line.startswith(" ") and command is not None:
                found[command] += " " + line.strip()
    return found


def inline_synopses(text: str) -> list[tuple[str, str]]:
    """Synopses in a page's text: inline code `larkspur COMMAND PLACEHOLDER... --option ...`."""
    spans = re.findall(r"`larkspur (\w+) ([A-Z][^`]*?--[^`]*)`", text)
    return [(command, " ".join(rest.split())) for command, rest in spans]


def synopsis_problems(command: str, synopsis: str) -> list[str]:
    """How the synopsis of `command` ("" for the top level) differs from its
    parser: options missing or unknown, a value shown for a flag or missing,
    another metavar or other choices, an optional option shown as required
    or the reverse, other positional arguments."""
    parser = PARSER if command == "" else SUBPARSERS[command]
    problems = []
    shown = {}
    for bracket, option, value in OPTION.findall(synopsis):
        shown[option] = (bool(bracket), value)
    actions = [
        action
        for action in parser._actions
        if not isinstance(action, (argparse._HelpAction, argparse._SubParsersAction))
    ]
    known = set()
    for action in actions:
        if not action.option_strings:
            continue
        known.update(action.option_strings)
        names = [option for option in action.option_strings if option in shown]
        if not names:
            problems.append(f"{command}: {'/'.join(action.option_strings)} missing")
            continue
        optional, value = shown[names[0]]
        if (action.nargs == 0) != (value == ""):
            problems.append(f"{command}: {names[0]} shown with value {value!r}, nargs {action.nargs}")
        elif action.choices is not None and action.metavar is None:
            choices = "{" + ",".join(str(choice) for choice in action.choices) + "}"
            if value != choices:
                problems.append(f"{command}: {names[0]} shows {value}, choices {choices}")
        elif isinstance(action.metavar, str) and value != action.metavar:
            problems.append(f"{command}: {names[0]} shows {value}, metavar {action.metavar}")
        # `larkspur --version` is a form of its own, not an option of a command.
        if command and optional == action.required:
            problems.append(f"{command}: {names[0]} shown {'optional' if optional else 'required'}")
    problems += [f"{command}: unknown option {option}" for option in shown if option not in known]
    positionals = [
        (action.metavar or action.dest) + ("..." if action.nargs == "+" else "")
        for action in actions
        if not action.option_strings
    ]
    shown_positionals = re.match(r"[^-\[]*", synopsis).group(0).split()
    if command and shown_positionals != positionals:
        problems.append(f"{command}: positional arguments {shown_positionals}, parser {positionals}")
    return problems


def page_synopsis_problems(text: str) -> list[str]:
    found = synopses(text)
    problems = [f"no synopsis of {command!r}" for command in ["", *SUBPARSERS] if command not in found]
    problems += [
        f"synopsis of an unknown command {command!r}" for command in found if command and command not in SUBPARSERS
    ]
    for command, synopsis in found.items():
        if command == "" or command in SUBPARSERS:
            problems += synopsis_problems(command, synopsis)
    return problems


@pytest.mark.parametrize("page", [README, DOCS / "command.md"], ids=lambda page: page.name)
def test_synopses_show_every_option_of_the_parser(page):
    assert page_synopsis_problems(page_text(page)) == []


def test_synopses_in_the_text_match_the_parser():
    problems = []
    for page in PAGES:
        for command, synopsis in inline_synopses(page_text(page)):
            problems += [f"{page.name}: {problem}" for problem in synopsis_problems(command, synopsis)]
    assert problems == []


def shown_command_lines(text: str) -> list[str]:
    """The `larkspur` command lines of the `sh` examples (not the synopses),
    comments and what they are piped into left out."""
    lines = []
    for block in fenced_blocks(text, "sh"):
        for line in block.splitlines():
            line = line.split("#")[0].split("|")[0].strip()
            if line.startswith("larkspur ") and not re.search(r"\[|SOURCE\.\.\.", line):
                lines.append(line)
    return lines


def parse_error(line: str) -> str | None:
    """What argparse says of the command line, or None when it parses."""
    arguments = shlex.split(line)[1:]
    try:
        cli.build_parser().parse_args(arguments)
    except SystemExit as stopped:
        return None if stopped.code == 0 else f"{line}: exit {stopped.code}"
    return None


@pytest.mark.parametrize("page", PAGES, ids=lambda page: page.name)
def test_shown_command_lines_parse(page, capsys):
    errors = [error for line in shown_command_lines(page_text(page)) for error in [parse_error(line)] if error]
    assert errors == [], capsys.readouterr().err


SYNOPSIS_MUTATIONS = [
    ("[--overwrite] [-q]\n", "[-q]\n", "--overwrite missing"),
    (
        "verify OUT [-j N] [--json] [--repair]\n",
        "verify OUT [-j N] [--json] [--repair] [--gamma G]\n",
        "unknown option --gamma",
    ),
    ("[--keep-zeros]", "[--keep-zeros K]", "--keep-zeros shown with value"),
    ("verify OUT [-j N]", "verify OUT [-j]", "-j shown with value ''"),
    ("points SOURCE... --intrinsics", "points SOURCE... [--intrinsics", "--intrinsics shown optional"),
    (
        "[--grey-bits {8,16}] [--intrinsics FX,FY,CX,CY]",
        "[--grey-bits {8,16}] --intrinsics FX,FY,CX,CY",
        "shown required",
    ),
    ("{tiff,png}", "{tiff,jpeg}", "choices {tiff,png}"),
    ("[--index I]", "[--index N]", "metavar I"),
    ("preview SOURCE...", "preview SOURCE", "positional arguments"),
    ("larkspur --version\n", "", "no synopsis of ''"),
]


@pytest.mark.parametrize(
    "original, changed, expected", SYNOPSIS_MUTATIONS, ids=[case[2] for case in SYNOPSIS_MUTATIONS]
)
def test_synopsis_check_tells_a_wrong_synopsis(original, changed, expected):
    text = page_text(README)
    assert text.count(original) == 1, "the case no longer fits the README"
    problems = page_synopsis_problems(text.replace(original, changed))
    assert any(expected in problem for problem in problems), problems


def test_command_line_check_tells_a_wrong_option(capsys):
    assert parse_error("larkspur convert run --jobs 2 --frames ::10") is None
    assert parse_error("larkspur convert run --gamma 2") is not None
    assert parse_error("larkspur points run --depth-scale 1000") is not None  # --intrinsics is required
    capsys.readouterr()


def test_inline_synopsis_is_found_and_checked():
    text = "Run `larkspur points SOURCE... --intrinsics FX,FY,CX,CY\n[--depth-scale S] [--gamma]` to get points."
    ((command, synopsis),) = inline_synopses(text)
    problems = synopsis_problems(command, synopsis)
    assert any("unknown option --gamma" in problem for problem in problems)
    assert any("--keep-zeros missing" in problem for problem in problems)


# --- the index's columns ----------------------------------------------------------------------------------------


def documented_columns(text: str) -> list[str]:
    """The column names of the table under `Its columns:`, in order."""
    table = text.split("Its columns:", 1)[1].strip().split("\n\n", 1)[0]
    columns = []
    for row in table.splitlines()[2:]:
        columns += re.findall(r"`([^`]+)`", row.split("|")[1])
    return columns


def test_index_columns_are_documented_in_order():
    assert documented_columns(page_text(DOCS / "datasets.md")) == list(index.COLUMNS)


COLUMN_MUTATIONS = [
    ("| `grey_bits` |", "| `grey_bits`, `gamma` |"),
    ("| `alpha`, `beta` |", "| `beta`, `alpha` |"),
    ("| `orientation` |", "| `orientation_` |"),
]


@pytest.mark.parametrize("original, changed", COLUMN_MUTATIONS)
def test_column_check_tells_a_wrong_table(original, changed):
    text = page_text(DOCS / "datasets.md")
    assert text.count(original) == 1
    assert documented_columns(text.replace(original, changed)) != list(index.COLUMNS)


# --- what the program prints ------------------------------------------------------------------------------------

# A command in an HTML comment, and the code block or inline code after it,
# which shows lines that the command prints.
OUTPUT_OF = re.compile(r"(?m)^ {0,3}<!-- output of: (.*?) -->\s*(?:```\w*\n(.*?)```|`([^`]+)`)", re.S)


def marked_outputs(text: str) -> list[tuple[str, list[str]]]:
    return [(command, (block or span).strip("\n").splitlines()) for command, block, span in OUTPUT_OF.findall(text)]


def lines_not_printed(command: str, shown: list[str], folder: pathlib.Path) -> list[str]:
    """The lines of `shown` that are no line of what `command` prints, run by
    sh in `folder` with this interpreter and the checkout as the doctests have them."""
    path = os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")])
    env = {**os.environ, "PATH": path, "PYTHONPATH": str(ROOT)}
    result = subprocess.run(
        ["sh", "-c", command], cwd=folder, env=env, capture_output=True, text=True, timeout=120, check=False
    )
    printed = set(result.stdout.splitlines()) | set(result.stderr.splitlines())
    return [line for line in shown if line not in printed]


MARKED_PAGES = [page for page in PAGES if OUTPUT_OF.search(page_text(page))]


def test_pages_mark_the_diagnostic_line():
    assert {page.name for page in MARKED_PAGES} >= {"README.md", "errors.md"}


@pytest.mark.parametrize("page", MARKED_PAGES, ids=lambda page: page.name)
def test_marked_output_is_what_the_program_prints(page, sample_folder):
    marked = marked_outputs(page_text(page))
    missing = {command: lines_not_printed(command, shown, sample_folder) for command, shown in marked}
    assert not any(missing.values()), missing


DIAGNOSTIC = "python -c 'import larkspur; larkspur.read_raw_file(\"sample/missing.raw\")'"


@pytest.mark.parametrize(
    "shown, printed",
    [
        ("thread '<unnamed>' failed with 'Source must be file!' at larkspur_tof/src/lib.cpp:10:46", True),
        ("thread '<unnamed>' failed with 'Source must be file!' at larkspur_tof/src/lib.cpp:8:46", False),
        ("thread '<unnamed>' failed with 'Source must be a file!' at larkspur_tof/src/lib.cpp:10:46", False),
    ],
    ids=["as printed", "another line", "other words"],
)
def test_marked_output_check_tells_a_wrong_line(sample_folder, shown, printed):
    text = f"It writes\n<!-- output of: {DIAGNOSTIC} -->\n```text\n{shown}\n```\nand `{shown}`.\n"
    ((command, lines),) = marked_outputs(text)
    assert lines == [shown]
    assert (lines_not_printed(command, lines, sample_folder) == []) == printed


# The module's failure messages of docs/errors.md, each raised by one call in
# the sample folder. `<path>`, `<dir>`, `C` and `…` in a message stand for
# what varies.
MODULE_FAILURES = {
    "read a missing file": "larkspur.read_raw_file('sample/missing.raw')",
    "read a short file": "open('short.raw', 'wb').write(bytes(1000)); larkspur.read_raw_file('short.raw')",
    "convert a missing file": "larkspur.convert_file('sample/missing.raw', 0.0, 1.0)",
    "convert a path with NUL": "larkspur.convert_file('sample/a\\0b.raw', 0.0, 1.0)",
    "convert an empty path": "larkspur.convert_file('', 0.0, 1.0)",
    "depth image in the way": "import os; os.mkdir('d'); os.mkdir('d/depth.tiff'); "
    "open('d/f.raw', 'wb').write(open('sample/frame.raw', 'rb').read()); larkspur.convert_file('d/f.raw', 0.0, 1.0)",
    "grey image in the way": "import os; os.mkdir('g'); os.mkdir('g/grey.png'); "
    "open('g/f.raw', 'wb').write(open('sample/frame.raw', 'rb').read()); larkspur.convert_file('g/f.raw', 0.0, 1.0)",
}
# OpenCV's own steps do not fail on any frame a test can give.
NOT_RAISED = {
    "Problem rotating the image!: …",
    "Problem during reshaping the image!: …",
    "Problem converting the file to color!: …",
    "Problem converting to color!: …",
}

RAISE_ALL = """
import larkspur, sys
for code in sys.argv[1:]:
    try:
        exec(code)
    except BaseException as failure:
        print(failure.args[0])
    else:
        print("no failure")
"""


def module_messages(text: str) -> list[str]:
    """The messages of the table of the `larkspur` module's failures."""
    table = text.split("| Message | Meaning |", 1)[1].split("\n\n", 1)[0]
    messages = []
    for row in table.splitlines()[1:]:
        messages += re.findall(r"`([^`]+)`", row.split(" | ")[0])
    return messages


def message_pattern(message: str) -> re.Pattern:
    pattern = re.escape(message).replace("<path>", ".+").replace("<dir>", ".+").replace("…", ".*")
    return re.compile(pattern.replace(re.escape("code: C"), r"code:\ -?\d+"))


@pytest.fixture(scope="module")
def raised_messages(tmp_path_factory):
    import frame_writer

    folder = tmp_path_factory.mktemp("messages")
    (folder / "sample").mkdir()
    (folder / "sample" / "frame.raw").write_bytes(frame_writer.sample_frame(seed=3))
    result = subprocess.run(
        [sys.executable, "-c", RAISE_ALL, *MODULE_FAILURES.values()],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    messages = result.stdout.splitlines()
    assert len(messages) == len(MODULE_FAILURES), result.stdout + result.stderr
    return dict(zip(MODULE_FAILURES, messages))


def unmatched(documented: list[str], raised: dict[str, str]) -> tuple[list[str], list[str]]:
    """The raised messages that no documented one matches, and the documented
    ones that no raised message matches."""
    patterns = {message: message_pattern(message) for message in documented}
    unknown = [
        f"{case}: {text}" for case, text in raised.items() if not any(p.fullmatch(text) for p in patterns.values())
    ]
    unraised = [
        message
        for message, pattern in patterns.items()
        if message not in NOT_RAISED and not any(pattern.fullmatch(text) for text in raised.values())
    ]
    return unknown, unraised


def test_module_messages_are_those_it_raises(raised_messages):
    documented = module_messages(page_text(DOCS / "errors.md"))
    assert unmatched(documented, raised_messages) == ([], [])


@pytest.mark.parametrize(
    "original, changed, side",
    [
        ("`Source must be file!`", "`Source must be a file!`", "both"),
        ("`A required value was absent`", "`A required value was missing`", "both"),
        ("kind: NotFound,", "kind: Missing,", "both"),
        ("`Byte image has wrong length!` |", "`Byte image has wrong length!`, `Frame is short!` |", "unraised"),
    ],
    ids=["reworded", "reworded at the end", "other detail", "never raised"],
)
def test_message_check_tells_a_wrong_message(raised_messages, original, changed, side):
    text = page_text(DOCS / "errors.md")
    assert text.count(original) == 1
    unknown, unraised = unmatched(module_messages(text.replace(original, changed)), raised_messages)
    assert bool(unraised) and (bool(unknown) == (side == "both")), (unknown, unraised)


# --- files docs/development.md names ----------------------------------------------------------------------------

TRACKED = subprocess.run(
    ["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=False
).stdout.splitlines() or [str(path.relative_to(ROOT)) for path in ROOT.rglob("*") if path.is_file()]
TRACKED_NAMES = {pathlib.PurePosixPath(path).name for path in TRACKED}
# What the tools make, and places outside the checkout: named by the page, never in the tree.
MADE_BY_TOOLS = ("build/", "dist/", "sample/", ".venv", "/usr/", "~/")


# Names in backticks in the Layout that are not files: the import names (and the command).
NOT_FILES = {"larkspur", "larkspur_frames"}
FILE_NAME = re.compile(r"[\w./-]+\.(?:py|sh|md|txt|cpp|hpp|toml|json)")


def path_problem(path: str, folders: list[str]) -> str | None:
    """Why the path of a file or folder (tried from the top of the checkout and
    from each of `folders`) or a bare file name is not in the tree, if it is not."""
    if "<" in path or path.startswith(MADE_BY_TOOLS):
        return None
    if "/" in path:
        found = any(next((ROOT / folder).glob(path), None) for folder in ["", *folders])
        return None if found else f"no {path}"
    if FILE_NAME.fullmatch(path) and path not in TRACKED_NAMES:
        return f"no file named {path}"
    return None


def named_file_problems(text: str) -> list[str]:
    """The paths of the page (alone in backticks or a word of a command
    there) that are not in the tree, and the stems in its Layout section that
    are no file of the folder the bullet names last before them."""
    problems = []
    head, layout = text.split("## Layout", 1)
    for span in re.findall(r"`([^`]+)`", head):
        words = span.split()
        for word in words if len(words) == 1 else [word for word in words if FILE_NAME.fullmatch(word)]:
            problems.append(path_problem(word, []))
    for bullet in re.split(r"\n- ", layout):
        folders: list[str] = []
        for span in re.findall(r"`([^`\s]+)`", bullet):
            if span.endswith("/") or "." in span:
                problems.append(path_problem(span, folders))
                if span.endswith("/"):
                    # A folder of the checkout, or one inside the bullet's first folder.
                    folders.insert(0, span if (ROOT / span).is_dir() or not folders else folders[-1] + span)
            elif folders and re.fullmatch(r"[a-z_0-9]+", span) and span not in NOT_FILES:
                folder = folders[0]
                stems = {pathlib.PurePosixPath(path).stem for path in TRACKED if path.startswith(folder)}
                if span not in stems and not (ROOT / folder / span).exists():
                    problems.append(f"no {span} in {folder}")
    return [problem for problem in problems if problem]


def test_development_page_names_files_of_the_tree():
    assert named_file_problems(page_text(DOCS / "development.md")) == []


@pytest.mark.parametrize(
    "original, changed",
    [
        ("`tests/project/test_docs.py`", "`tests/test_docs.py`"),
        ("`block_pool` the", "`memory_pool` the"),
        ("`failure.hpp`", "`failures.hpp`"),
        ("`frames_module.cpp`", "`frame_module.cpp`"),
    ],
)
def test_named_file_check_tells_a_missing_file(original, changed):
    text = page_text(DOCS / "development.md")
    assert original in text
    assert named_file_problems(text.replace(original, changed, 1)) != []


# --- the Open3D snippet of docs/3d.md ---------------------------------------------------------------------------

INTRINSICS = (525.0, 520.0, 159.5, 119.5)


@pytest.mark.parametrize("depth_scale", [None, 1000.0], ids=["no scale", "scale"])
def test_open3d_snippet_gives_the_frames_points(tmp_path, monkeypatch, sample_recording_bytes, depth_scale):
    o3d = pytest.importorskip("open3d", reason="Open3D is not installed (tools/setup.sh test installs it)")
    import numpy as np

    text = page_text(DOCS / "3d.md").split("## Reading OUT with Open3D", 1)[1]
    snippet = fenced_blocks(text, "python")[0]
    recording = tmp_path / "sample" / "recording"
    recording.mkdir(parents=True)
    (recording / "frame01.raw").write_bytes(sample_recording_bytes[0])
    lf.convert(
        recording, tmp_path / "sample" / "3d", intrinsics=INTRINSICS, depth_scale=depth_scale, depth_format="png"
    )
    assert json.loads((tmp_path / "sample" / "3d" / "camera.json").read_text())["larkspur_depth_scale"] == depth_scale
    shown = []
    monkeypatch.setattr(o3d.visualization, "draw_geometries", shown.extend)
    monkeypatch.chdir(tmp_path)
    exec(compile(snippet, "docs/3d.md", "exec"), {"__name__": "snippet"})
    (cloud,) = shown
    frame = lf.read_frame(recording / "frame01.raw")
    # Open3D lists the points in the stored (turned) image's pixel order,
    # zeros left out, and in the turned camera's axes: (x', y', z) = (-y, x, z).
    points = np.rot90(
        frame.points(*INTRINSICS, depth_scale=depth_scale or 1.0, keep_zeros=True).reshape(240, 320, 3), -1
    )
    points = points.reshape(-1, 3)[np.rot90(frame.depth, -1).reshape(-1) != 0]
    expected = np.stack([-points[:, 1], points[:, 0], points[:, 2]], axis=-1)
    seen = np.asarray(cloud.points)
    assert seen.shape == expected.shape
    np.testing.assert_allclose(seen, expected, rtol=1e-5, atol=1e-9)
