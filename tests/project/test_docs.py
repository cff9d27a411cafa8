"""The examples of README.md and docs/*.md, run by Python's doctest: each page
in a fresh interpreter, from a folder laid out as tools/run_sample.sh leaves
it, with the checkout first on the module path, as for a reader who runs the
examples at its top (so a folder of the checkout that hid the installed
packages would fail here). The links between the pages are checked too."""

import pathlib
import re

import pytest

from conftest import ROOT, run_python

PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

# A fence that closes a code block right after an example's output would be
# read by doctest as more expected output, so fence lines are blanked first;
# everything else is doctest's own parsing and checking.
DOCTEST_PAGE = r"""
import doctest, re, sys
page, checkout = sys.argv[1], sys.argv[2]
sys.path.insert(0, checkout)
with open(page, encoding="utf-8") as file:
    text = re.sub(r"(?m)^[ \t]*```.*$", "", file.read())
test = doctest.DocTestParser().get_doctest(text, {"__name__": "__main__"}, page, page, 0)
runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
runner.run(test)
print(f"{runner.tries} examples, {runner.failures} failed")
sys.exit(1 if runner.failures or not runner.tries else 0)
"""


def run_doctest(page: pathlib.Path, folder: pathlib.Path):
    return run_python(DOCTEST_PAGE, str(page), str(ROOT), cwd=folder)


def page_id(page: pathlib.Path) -> str:
    return page.relative_to(ROOT).as_posix()


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_page_examples_run(page, sample_folder):
    text = page.read_text(encoding="utf-8")
    if ">>> " not in text:
        pytest.skip(f"{page_id(page)} has no examples")
    result = run_doctest(page, sample_folder)
    assert result.returncode == 0, result.stdout + result.stderr


# What the doctest run above must tell apart, on small pages of its own.
@pytest.mark.parametrize(
    "example, passes",
    [
        (">>> 1 + 1\n2\n", True),
        (">>> 1 + 1\n3\n", False),
        (">>> [1, 2]\n[1, ...]\n", True),
        (">>> undefined_name\n", False),
        (">>> import larkspur_frames as lf\n>>> lf.FRAME_SIZE\n345600\n", True),
        (">>> open('sample/frame.raw', 'rb').read(3) == b''\nFalse\n", True),
    ],
    ids=[
        "output matches",
        "output differs",
        "ellipsis",
        "name error",
        "imports the package",
        "runs in the sample folder",
    ],
)
def test_doctest_run_catches_wrong_examples(tmp_path, sample_folder, example, passes):
    page = tmp_path / "page.md"
    page.write_text(f"Some text.\n\n```python\n{example}```\n\n```sh\nfalse\n```\n", encoding="utf-8")
    result = run_doctest(page, sample_folder)
    assert (result.returncode == 0) == passes, result.stdout + result.stderr


LINK = re.compile(r"\]\(([^)\s]+)\)")


def heading_anchors(markdown: str) -> set:
    """The anchors that a Markdown renderer gives the page's headings."""
    anchors = set()
    for heading in re.findall(r"(?m)^#+\s+(.*)$", markdown):
        anchor = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        anchors.add(anchor)
    return anchors


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_page_links_resolve(page):
    text = page.read_text(encoding="utf-8")
    broken = []
    for target in LINK.findall(text):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        if not linked.exists():
            broken.append(target)
        elif anchor and linked.suffix == ".md" and anchor not in heading_anchors(linked.read_text(encoding="utf-8")):
            broken.append(target)
    assert not broken, f"{page_id(page)} links to what does not exist: {broken}"
