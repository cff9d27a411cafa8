"""Prints the build requirements of pyproject.toml, one a line, for pip."""

import pathlib
import re

text = (pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml").read_text()
# [build-system] requires = [...]: the one list that the build needs, read
# without a TOML parser so any Python 3 runs this.
block = re.search(r"^\[build-system\]\s*$(.*?)^\[", text, re.MULTILINE | re.DOTALL)
requires = re.search(r"requires\s*=\s*\[(.*?)\]", block.group(1) if block else "", re.DOTALL)
if not requires:
    raise SystemExit("pyproject.toml names no build requirements")
for requirement in re.findall(r'"([^"]+)"', requires.group(1)):
    print(requirement)
