"""Holds the library's character-class table, as unicode_classes_dump prints it,
against the Unicode data of this Python, code point by code point.

    python3 check_unicode_classes.py PATH_TO_unicode_classes_dump

Exits 77 (skipped) when this Python's Unicode version is not the table's.
Grapheme_Extend is derived as Unicode defines it, from Mn, Me and the
Other_Grapheme_Extend ranges that the table's generator copies from PropList.txt.
"""

import pathlib
import subprocess
import sys
import unicodedata

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import make_unicode_classes  # noqa: E402

SKIPPED = 77
LAST_CODE_POINT = 0x10FFFF


def table_classes(dump: str) -> tuple[str, list[tuple[str, bool]]]:
    """The table's Unicode version and the (category, Grapheme_Extend) of every code point."""
    lines = subprocess.run([dump], check=True, capture_output=True, text=True).stdout.splitlines()
    runs = [(int(first, 16), category, extend == "1") for first, category, extend in map(str.split, lines[1:])]
    classes: list[tuple[str, bool]] = []
    for index, (first, category, extend) in enumerate(runs):
        end = runs[index + 1][0] if index + 1 < len(runs) else LAST_CODE_POINT + 1
        if first != len(classes):
            raise SystemExit(f"the dump's runs are out of order at U+{first:04X}")
        classes += [(category, extend)] * (end - first)
    return lines[0], classes


def main() -> int:
    version, classes = table_classes(sys.argv[1])
    if version != unicodedata.unidata_version:
        print(f"skipped: the table holds Unicode {version}, this Python {unicodedata.unidata_version}")
        return SKIPPED
    if len(classes) != LAST_CODE_POINT + 1:
        print(f"the table covers {len(classes)} code points, not {LAST_CODE_POINT + 1}")
        return 1
    wrong = []
    for code_point, (category, extend) in enumerate(classes):
        expected = (unicodedata.category(chr(code_point)), make_unicode_classes.is_grapheme_extend(code_point))
        if (category, extend) != expected:
            wrong.append(f"U+{code_point:04X}: table {category}, {extend}; unicodedata {expected[0]}, {expected[1]}")
    for line in wrong[:20]:
        print(line)
    print(f"{LAST_CODE_POINT + 1 - len(wrong)} code points agree with Unicode {version}, {len(wrong)} differ")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
