"""The index read as a table of its lines: rows parsed only when asked for,
names with quotes among plain ones, rows that do not parse found where they
are read, a fold that copies the rows it does not change and puts new ones in
natural order, and a journal applied over the table. Each case runs with the
Python scan of small files and the NumPy scan of large ones."""

import csv
import io
import os
import pathlib
import subprocess
import sys

import pytest

import frame_writer
import larkspur_frames as lf
from larkspur_frames import index, index_table
from larkspur_frames.recordings import SourceIdentity


@pytest.fixture(params=["python", "numpy"], autouse=True)
def scan(request, monkeypatch):
    """Every index through either scan: NumPy's for any size when asked."""
    if request.param == "numpy":
        monkeypatch.setattr(index_table, "NUMPY_SCAN_BYTES", 0)
    return request.param


def make_row(name: str, info_word: int = 7, depth: str = "", grey: str = "") -> index.IndexRow:
    return index.IndexRow(
        name,
        depth or f"depth/{name}.tiff",
        grey or f"grey/{name}.png",
        1,
        2,
        info_word,
        f"/recordings/{name}.raw",
        None,
        SourceIdentity(1, 2, 3, 4, 5),
        index.ConversionSettings(),
        index.StoredImage(100, 200),
        index.StoredImage(300, 400),
    )


def write_index(out: pathlib.Path, names: list, sort: bool = True) -> pathlib.Path:
    """An index of rows named `names`, in natural order or as given."""
    out.mkdir(parents=True, exist_ok=True)
    rows = [make_row(name) for name in names]
    if sort:
        data = index.index_text(rows)
    else:
        data = csv_text([index.COLUMNS, *map(index.row_fields, rows)]).encode("utf-8", "surrogateescape")
    (out / "index.csv").write_bytes(data)
    return out


def csv_text(records) -> str:
    text = io.StringIO()
    csv.writer(text, lineterminator="\n").writerows(records)
    return text.getvalue()


def csv_names(data: bytes) -> list:
    """The names of an index's rows as csv reads them, each row checked to have every column."""
    records = list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
    assert records[0] == list(index.COLUMNS)
    assert all(len(record) == len(index.COLUMNS) for record in records[1:])
    return [record[0] for record in records[1:]]


PLAIN = ["f1", "f2", "f10", "sub/f3"]


@pytest.mark.parametrize(
    "names",
    [
        PLAIN,
        ["f1", "a,b", "f3"],  # a quoted name in the middle of plain ones
        ["f1", 'say "hi"', "f3"],
        ["f1", "line\nbreak", "f3"],
        ["back\\slash", "f2", os.fsdecode(b"caf\xe9")],
        ["a..b", "f1"],  # dots in a name, not in a path
        [],
    ],
    ids=["plain", "comma", "quote", "newline", "escaped", "dots", "no-rows"],
)
def test_the_table_gives_every_row_as_a_full_parse_does(tmp_path, names):
    out = write_index(tmp_path / "out", names)
    table = index_table.read_table(str(out / "index.csv"))
    expected = sorted(names, key=lf.recordings.natural_key)
    assert table.names == expected and len(table) == len(expected)
    assert table.positions == {name: position for position, name in enumerate(expected)}
    assert [table.row(position) for position in range(len(table))] == [make_row(name) for name in expected]
    assert (table.broken, table.dead) == ([], set())
    assert lf.open_dataset(out).names == expected
    table.check_image_paths()  # none leaves OUT


@pytest.mark.parametrize(
    "names, bad, line",
    [
        (["f1", "f2", "f3"], "f2", 3),
        (["a,b", "f1", "f3"], "f3", 4),  # after a quoted name: the csv parse counts the lines
        (["f1", "f2"], "f1", 2),
    ],
)
def test_a_corrupt_row_is_found_when_it_is_read(tmp_path, names, bad, line):
    out = write_index(tmp_path / "out", names)
    data = (out / "index.csv").read_bytes().decode()
    # Its info_word is not a number: the row has all its fields, and does not parse.
    data = data.replace(
        f"\n{bad},depth/{bad}.tiff,grey/{bad}.png,1,2,7,", f"\n{bad},depth/{bad}.tiff,grey/{bad}.png,1,2,x,"
    )
    (out / "index.csv").write_text(data)
    dataset = lf.open_dataset(out)
    assert dataset.names == names and len(dataset) == len(names)
    message = f"^{out / 'index.csv'} does not parse: line {line}: invalid literal for int"
    with pytest.raises(ValueError, match=message):
        dataset[bad]
    with pytest.raises(ValueError, match=message):
        dataset[names.index(bad)]
    # Every other row is there to be read.
    assert [dataset.row(position).name for position, name in enumerate(names) if name != bad] == [
        name for name in names if name != bad
    ]
    with pytest.raises(ValueError, match=message):
        index.read_index(out)


@pytest.mark.parametrize(
    "line, reason",
    [
        ("f2,depth/f2.tiff,grey/f2.png", "3 fields where the header has 29"),
        # Cut before its last field, as a torn write leaves a row: csv readers would take it.
        (",".join(["f2", "depth/f2.tiff", "grey/f2.png"] + ["0"] * 25), "28 fields where the header has 29"),
        ("", "1 fields where the header has 29"),
        (",".join(["f2"] * 30), "30 fields where the header has 29"),
        # Every field there, one too long for csv readers.
        (",".join(["f2"] * 28 + ["x" * 200_001]), "a line of 200085 bytes, over csv's field limit of 131072"),
    ],
    ids=["short", "short-by-one", "blank", "long", "over-csv-limit"],
)
def test_a_row_that_does_not_fit_the_header_is_left_out_of_the_table(tmp_path, line, reason):
    out = write_index(tmp_path / "out", ["f1", "f3"])
    lines = (out / "index.csv").read_text().splitlines(keepends=True)
    lines.insert(2, line + "\n")
    (out / "index.csv").write_text("".join(lines))
    table = index_table.read_table(str(out / "index.csv"))
    assert table.broken == [index_table.Broken(3, reason)] and table.dead == {1}
    assert "f2" not in table.positions and table.positions["f3"] == 2
    with pytest.raises(ValueError, match=f"does not parse: line 3: {reason}$"):
        lf.open_dataset(out)
    # A fold writes the table without it.
    assert csv_names(index_table.folded_index(table, {})) == ["f1", "f3"]


@pytest.mark.parametrize(
    "base, changes, expected",
    [
        # New names among existing ones, in natural order, at the start and the end.
        (
            PLAIN,
            {"f3": make_row("f3"), "a": make_row("a"), "z": make_row("z")},
            ["a", "f1", "f2", "f3", "f10", "sub/f3", "z"],
        ),
        (
            ["f2", "f4"],
            {name: make_row(name) for name in ["f5", "f1", "f3", "f30"]},
            ["f1", "f2", "f3", "f4", "f5", "f30"],
        ),
        # A row replaced stays in its place; rows dropped go; a drop of what is not there changes nothing.
        (PLAIN, {"f2": make_row("f2", info_word=99), "f10": None, "gone": None}, ["f1", "f2", "sub/f3"]),
        (PLAIN, {"f1": None, "sub/f3": None, "f10": make_row("f10", info_word=99)}, ["f2", "f10"]),
        (PLAIN, {name: None for name in PLAIN}, []),
        ([], {"f10": make_row("f10"), "f9": make_row("f9")}, ["f9", "f10"]),
        # A quoted name among them: the csv parse's table folds the same way.
        (["f1", "a,b", "f3"], {"f2": make_row("f2"), "a,b": None}, ["f1", "f2", "f3"]),
        (["f1", "f3"], {"a,b": make_row("a,b")}, ["a,b", "f1", "f3"]),
    ],
)
def test_a_fold_puts_each_changed_row_in_natural_order(tmp_path, base, changes, expected):
    out = write_index(tmp_path / "out", base)
    table = index_table.read_table(str(out / "index.csv"))
    data = index_table.folded_index(table, changes)
    assert csv_names(data) == expected
    folded = index_table.parse_table(str(out / "index.csv"), data)
    rows = {row.name: row for row in map(folded.row, range(len(folded)))}
    for name in expected:
        assert rows[name] == (changes.get(name) or make_row(name))
    # The rows the fold did not change are copied byte for byte.
    kept = [name for name in base if name not in changes]
    original = (out / "index.csv").read_bytes()
    for name in kept:
        line = original[original.index(f"\n{name},".encode()) + 1 :].split(b"\n", 1)[0] + b"\n"
        assert line in data


def test_a_fold_keeps_a_number_as_the_file_wrote_it(tmp_path):
    out = write_index(tmp_path / "out", ["f1", "f2"])
    # Another writer's form of the same alpha: kept in the row that stays.
    data = (out / "index.csv").read_text().replace(",0.0,0.0625,", ",0,0.0625,", 1)
    (out / "index.csv").write_text(data)
    table = index_table.read_table(str(out / "index.csv"))
    assert table.row(0).settings.alpha == 0.0
    folded = index_table.folded_index(table, {"f3": make_row("f3")}).decode()
    assert folded.splitlines()[1] == data.splitlines()[1] and folded.count(",0,0.0625,") == 1


@pytest.mark.parametrize(
    "base, added",
    [(["f3", "f1", "f2"], ["f0", "f4", "f2"]), (["z", "a", "m"], ["b", "n", "zz"]), (["f1", "f1", "f2"], ["f0"])],
)
def test_a_base_out_of_order_still_folds_whole(tmp_path, base, added):
    out = write_index(tmp_path / "out", base, sort=False)
    table = index_table.read_table(str(out / "index.csv"))
    data = index_table.folded_index(table, {name: make_row(name, info_word=9) for name in added})
    names = csv_names(data)
    assert sorted(names) == sorted(set(base) | set(added)) and len(names) == len(set(names))


def test_a_name_listed_twice_stands_as_its_last_row(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    records = [index.COLUMNS, index.row_fields(make_row("f1")), index.row_fields(make_row("f2"))]
    records.append(index.row_fields(make_row("f1", info_word=99)))
    (out / "index.csv").write_text(csv_text(records))
    table = index_table.read_table(str(out / "index.csv"))
    assert table.positions == {"f1": 2, "f2": 1} and table.dead == {0}
    assert lf.open_dataset(out).names == ["f2", "f1"]
    assert [row.info_word for row in index.read_index(out)] == [7, 99]


def test_an_index_without_a_last_newline(tmp_path):
    out = write_index(tmp_path / "out", ["f1", "f2"])
    (out / "index.csv").write_bytes((out / "index.csv").read_bytes().rstrip(b"\n"))
    table = index_table.read_table(str(out / "index.csv"))
    assert [table.row(position) for position in range(2)] == [make_row("f1"), make_row("f2")]
    assert csv_names(index_table.folded_index(table, {"f3": make_row("f3")})) == ["f1", "f2", "f3"]


@pytest.mark.parametrize(
    "depth, grey, problem",
    [
        ("depth/../../x.tiff", "", "leaves OUT"),
        ("", "/etc/hostname", "is absolute"),
        ("..", "", "leaves OUT"),
        ("depth/a..b.tiff", "grey/..", "leaves OUT"),
        ("depth/a..b.tiff", "grey/a..b.png", None),
        ("depth/x.tiff", "grey/y/../../z.png", "leaves OUT"),
    ],
)
@pytest.mark.parametrize("place", [0, 1, 2])
def test_an_image_path_that_leaves_out_is_found_at_open(tmp_path, depth, grey, problem, place):
    out = tmp_path / "out"
    out.mkdir()
    rows = [make_row(name) for name in ["f1", "f2", "f3"]]
    rows[place] = make_row(rows[place].name, depth=depth, grey=grey)
    (out / "index.csv").write_bytes(index.index_text(rows))
    if problem is None:
        assert len(lf.open_dataset(out)) == 3
    else:
        with pytest.raises(ValueError, match=f"of frame 'f{place + 1}' {problem}$"):
            lf.open_dataset(out)


def journal(out: pathlib.Path, *records: bytes) -> None:
    (out / "index.journal").write_bytes(index.journal_header() + b"".join(records))


@pytest.mark.parametrize(
    "base, records, expected",
    [
        (PLAIN, [index.added_record(make_row("f3"))], ["f1", "f2", "f3", "f10", "sub/f3"]),
        (PLAIN, [index.dropped_record("f2"), index.added_record(make_row("f2", info_word=99))], PLAIN),
        (PLAIN, [index.dropped_record("f2"), index.dropped_record("f10")], ["f1", "sub/f3"]),
        (["f1", "a,b"], [index.added_record(make_row("b,c"))], ["a,b", "b,c", "f1"]),
        (None, [index.added_record(make_row("f2")), index.added_record(make_row("f1"))], ["f1", "f2"]),
    ],
)
def test_open_dataset_applies_the_journal_over_the_table(tmp_path, base, records, expected):
    out = tmp_path / "out"
    out.mkdir()
    if base is not None:
        write_index(out, base)
    journal(out, *records)
    changed = index.journal_changes(str(out / "index.journal"))
    dataset = lf.open_dataset(out)
    assert dataset.names == expected and list(dataset.positions) == expected
    # No run holds OUT, so the journal is a dead run's: the reader folded it,
    # and index.csv read alone gives the same rows.
    assert not (out / "index.journal").exists()
    assert csv_names((out / "index.csv").read_bytes()) == expected
    for position, name in enumerate(expected):
        assert dataset.row(position) == (changed.get(name) or make_row(name))
    assert [row.name for row in index.read_index(out)] == expected
    assert dataset[1:].names == expected[1:]


def test_a_journal_row_that_leaves_out_is_refused(tmp_path):
    out = write_index(tmp_path / "out", ["f1"])
    journal(out, index.added_record(make_row("f2", grey="../f2.png")))
    with pytest.raises(ValueError, match="of frame 'f2' leaves OUT$"):
        lf.open_dataset(out)


# --- resume, through real conversions --------------------------------------------------


def write_frames(root: pathlib.Path, names: list) -> pathlib.Path:
    root.mkdir(parents=True)
    for position, name in enumerate(names):
        (root / f"{name}.raw").write_bytes(frame_writer.sample_frame(51 + position % 2))
    return root


def edit_index(out: pathlib.Path, name: str, column: str, value: str) -> None:
    with open(out / "index.csv", newline="") as file:
        records = list(csv.reader(file))
    column_at = records[0].index(column)
    for record in records[1:]:
        if record[0] == name:
            record[column_at] = value
    (out / "index.csv").write_text(csv_text(records))


@pytest.mark.parametrize(
    "column, value, converted",
    [
        ("alpha", "0", []),  # the same value written otherwise: the parsed row decides, and it is current
        ("beta", "6.25e-2", []),
        ("alpha", "0.5", ["f2"]),
        ("info_word", "x", ["f2"]),  # a row that does not parse: only its frame is converted again
        ("depth_size", "x", ["f2"]),
        ("source_inode", "1", ["f2"]),
        ("stream_index", "0", ["f2"]),
        ("fx", "nonsense", ["f2"]),
    ],
)
def test_resume_compares_rows_as_text_and_converts_again_what_does_not_parse(tmp_path, column, value, converted):
    source = write_frames(tmp_path / "rec", ["f1", "f2", "f3"])
    out = tmp_path / "out"
    lf.convert(source, out)
    edit_index(out, "f2", column, value)
    report = lf.convert(source, out)
    assert (report.converted, report.skipped, report.failed) == (len(converted), 3 - len(converted), [])
    assert [row.name for row in index.read_index(out)] == ["f1", "f2", "f3"]
    if converted:
        assert lf.convert(source, out).skipped == 3


@pytest.mark.parametrize(
    "column, value",
    [
        (None, None),  # the row as written, which the line matches
        ("alpha", "0"),
        ("alpha", "0.5"),
        ("fx", "1.0"),
        ("info_word", "x"),
        ("info_word", "-1"),
        ("info_byte_0", " 7"),
        ("depth_size", ""),
        ("depth_size", "x"),
        ("depth_size", "1"),
        ("grey_crc32", "x"),
        ("grey_crc32", "+1"),
        ("source_inode", "1"),
        ("source_size", "0012"),
        ("source_mtime_ns", ""),
        ("stream_index", "0"),
        ("name", "other"),
        ("grey", "grey/other.png"),
    ],
)
@pytest.mark.parametrize("removed", [None, "f2.raw", "depth/f2.tiff"])
def test_a_row_whose_line_decides_is_decided_as_by_its_fields(tmp_path, column, value, removed):
    from larkspur_frames import _native, conversion, outputs, planning

    source = write_frames(tmp_path / "rec", ["f1", "f2"])
    out = tmp_path / "out"
    lf.convert(source, out)
    if column is not None:
        edit_index(out, "f2", column, value)
    task = planning.plan(source, out)[1]
    if removed is not None:
        (source if removed.endswith(".raw") else out).joinpath(removed).unlink()
    settings = conversion.conversion_settings(0.0, 0.0625, "tiff", 3, "small", "turned", 8, None, None)
    table, _ = index_table.read_out(out)
    position = 1  # f2's row, whatever its name now
    expected = outputs.expected_text(table.header, settings)
    assert expected is not None and expected.form is not None
    fields = table.raw_fields(position)
    verdict = outputs.current_by_text(fields, expected, task, {})
    by_fields = False if verdict is False else (True if verdict and expected.camera_matches(fields) else None)
    by_line = {_native.VERDICT_CURRENT: True, _native.VERDICT_STALE: False, _native.VERDICT_UNDECIDED: None}[
        outputs.line_verdicts(table, expected.form, [position], [task], 2)[0]
    ]
    if column is None:
        assert by_line is by_fields is (removed is None)
    if by_line is not None:
        assert by_line is by_fields


def test_resume_leaves_out_a_row_that_does_not_fit_and_converts_its_frame(tmp_path):
    source = write_frames(tmp_path / "rec", ["f1", "f2", "f3"])
    out = tmp_path / "out"
    lf.convert(source, out)
    lines = (out / "index.csv").read_text().splitlines(keepends=True)
    lines[2] = "f2,depth/f2.tiff\n"
    (out / "index.csv").write_text("".join(lines))
    report = lf.convert(source, out)
    assert (report.converted, report.skipped) == (1, 2)
    assert csv_names((out / "index.csv").read_bytes()) == ["f1", "f2", "f3"]
    checked = subprocess.run([sys.executable, "-m", "larkspur_frames", "verify", str(out)], capture_output=True)
    assert checked.returncode == 0


@pytest.mark.parametrize(
    "orientations, expected",
    [
        (["turned", "turned"], "turned"),
        (["sensor", "sensor"], "sensor"),
        (["turned", "sensor"], None),
        ([None, None], "turned"),  # an older index, without the column: the default
    ],
)
def test_the_orientation_is_read_from_its_column_as_the_parsed_rows_give_it(tmp_path, orientations, expected):
    out = tmp_path / "out"
    out.mkdir()
    column = index.COLUMNS.index("orientation")
    records = [index.COLUMNS]
    for position, orientation in enumerate(orientations):
        row = make_row(f"f{position}")
        records.append(
            index.row_fields(row._replace(settings=row.settings._replace(orientation=orientation or "sensor")))
        )
    if None in orientations:
        records = [record[:column] + record[column + 1 :] for record in records]
    (out / "index.csv").write_text(csv_text(records))
    dataset = lf.open_dataset(out)
    assert dataset.orientation == expected
    parsed = {row.settings.orientation for row in index.read_index(out)}
    assert (parsed.pop() if len(parsed) == 1 else None) == expected
    assert dataset[1:].orientation == dataset.row(1).settings.orientation


@pytest.mark.parametrize("count", [3, 200])  # few rows: the keys of all names; many: a binary search per row
@pytest.mark.parametrize(
    "added",
    # f99 and f5 are rows of the base too: replaced in their places.
    [["f0"], ["f1000"], ["f50", "f51x", "g"], ["a", "f7/sub", "f99"], ["f5", "f5a", "f100000"]],
)
def test_insertion_points_match_a_full_sort(tmp_path, count, added):
    base = [f"f{position * 2 + 1}" for position in range(count)]
    out = write_index(tmp_path / "out", base)
    table = index_table.read_table(str(out / "index.csv"))
    data = index_table.folded_index(table, {name: make_row(name) for name in added})
    assert csv_names(data) == sorted(set(base) | set(added), key=lf.recordings.natural_key)
