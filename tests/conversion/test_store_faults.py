"""What a dataset folder survives as a user meets it: damaged and hand-edited
index rows, odd names, cameras no conversion would accept, files that are not
regular files, and a conversion stopped by a signal anywhere from its start.
Real files and real child processes throughout."""

import csv
import io
import json
import math
import os
import pathlib
import signal
import subprocess
import sys
import time
import zlib

import pytest

import frame_writer
import larkspur_frames as lf
from conftest import larkspur_command

# Long enough for any child that does not hang.
HANG = 120


def write_frames(root: pathlib.Path, names: list) -> pathlib.Path:
    root.mkdir(parents=True, exist_ok=True)
    for position, name in enumerate(names):
        (root / f"{name}.raw").write_bytes(frame_writer.sample_frame(61 + position % 3))
    return root


def csv_records(out: pathlib.Path) -> list:
    """index.csv as a reader of that file alone sees it (the docs invite pandas or csv)."""
    with open(out / "index.csv", newline="", encoding="utf-8", errors="surrogateescape") as file:
        return list(csv.DictReader(file))


def edit_row(out: pathlib.Path, name: str, column: str, value: str) -> None:
    edit_rows(out, {column: value}, [name])


def edit_rows(out: pathlib.Path, values: dict, names=None) -> None:
    """Sets the columns of `values` in the rows of `names`, or of every row."""
    records = csv_records(out)
    for record in records:
        if names is None or record["name"] in names:
            record.update(values)
    text = io.StringIO()
    writer = csv.DictWriter(text, fieldnames=list(records[0]), lineterminator="\n")
    writer.writeheader()
    writer.writerows(records)
    (out / "index.csv").write_text(text.getvalue())


def images_match_rows(out: pathlib.Path) -> None:
    """Every row of index.csv, read alone, names images of its recorded size and CRC-32."""
    for record in csv_records(out):
        for kind in ("depth", "grey"):
            data = (out / record[kind]).read_bytes()
            assert (len(data), zlib.crc32(data)) == (int(record[f"{kind}_size"]), int(record[f"{kind}_crc32"]))


def verify(out: pathlib.Path) -> subprocess.CompletedProcess:
    return larkspur_command("verify", out, timeout=HANG)


# --- damage to one row ------------------------------------------------------------------------


def put_nul(out: pathlib.Path, name: str) -> None:
    data = (out / "index.csv").read_bytes()
    at = data.index(f"\n{name},".encode()) + 4
    (out / "index.csv").write_bytes(data[:at] + b"\0" + data[at + 1 :])


def cut_short(out: pathlib.Path, name: str) -> None:
    lines = (out / "index.csv").read_bytes().split(b"\n")
    at = next(position for position, line in enumerate(lines) if line.startswith(f"{name},".encode()))
    lines[at] = lines[at].rpartition(b",")[0]  # as a torn write leaves it: its last field gone
    (out / "index.csv").write_bytes(b"\n".join(lines))


@pytest.mark.parametrize(
    "damage, reason",
    [(put_nul, "it holds a NUL byte"), (cut_short, "28 fields where the header has 29")],
    ids=["nul", "cut-short"],
)
def test_a_damaged_row_costs_only_itself_and_is_reported(tmp_path, damage, reason):
    first = write_frames(tmp_path / "first", ["a1", "a2"])
    second = write_frames(tmp_path / "second", ["b1", "b2"])
    out = tmp_path / "out"
    assert larkspur_command("convert", first, second, "-o", out, "-q").returncode == 0
    damage(out, "a1")
    run = larkspur_command("convert", first, "-o", out, "-q")
    assert run.returncode == 0, run.stderr
    assert run.stderr == (
        f"larkspur: warning: {out / 'index.csv'} line 2 does not parse ({reason}): its row was left out\n"
    )
    assert run.stdout.startswith("converted 1, skipped 1, failed 0 ")
    # The other recording's rows stand, and nothing is an orphan.
    assert [record["name"] for record in csv_records(out)] == ["a1", "a2", "b1", "b2"]
    assert verify(out).returncode == 0


def test_a_name_with_a_carriage_return_keeps_the_index_valid(tmp_path):
    pandas = pytest.importorskip("pandas")
    source = write_frames(tmp_path / "rec", ["a\rb", "c"])
    out = tmp_path / "out"
    assert larkspur_command("convert", source, "-o", out, "-q").returncode == 0
    assert [record["name"] for record in csv_records(out)] == ["a\rb", "c"]
    table = pandas.read_csv(out / "index.csv", keep_default_na=False)
    assert list(table["name"]) == ["a\rb", "c"]
    assert lf.open_dataset(out).names == ["a\rb", "c"]
    assert verify(out).returncode == 0
    again = larkspur_command("convert", source, "-o", out, "-q")
    assert again.stdout.startswith("converted 0, skipped 2, failed 0 "), again.stdout


@pytest.mark.parametrize(
    "column, value",
    [
        ("depth_crc32", "-5"),
        ("depth_crc32", "99999999999"),
        ("grey_size", "-1"),
        ("depth_size", str(2**63)),
        ("info_byte_0", "256"),
        ("source_inode", "-1"),
    ],
)
def test_a_field_out_of_range_is_a_row_that_does_not_parse(tmp_path, column, value):
    out = tmp_path / "out"
    lf.convert(write_frames(tmp_path / "rec", ["f1"]), out)
    edit_row(out, "f1", column, value)
    expected = f"{out / 'index.csv'} does not parse: line 2: {column} {value} is out of range"
    checked = verify(out)
    assert (checked.returncode, checked.stdout, checked.stderr) == (2, "", f"larkspur: error: {expected}\n")
    with pytest.raises(ValueError, match=f"^{expected}$"):
        lf.open_dataset(out)[0]  # rows are parsed as they are read


# --- cameras ----------------------------------------------------------------------------------

INTRINSICS = (200.0, 210.0, 160.0, 120.0)


@pytest.mark.parametrize(
    "field, value",
    [
        ("fx", 0.0),
        ("fx", math.nan),
        ("fy", math.inf),
        ("depth_scale", 0.0),
        ("depth_scale", -1.0),
        ("depth_scale", math.nan),
    ],
)
def test_a_camera_that_convert_would_refuse_is_refused_where_it_is_read(tmp_path, field, value):
    source = write_frames(tmp_path / "rec", ["f1"])
    in_camera, in_index = tmp_path / "camera", tmp_path / "index"
    for out in (in_camera, in_index):
        lf.convert(source, out, intrinsics=INTRINSICS, depth_scale=1000.0)
    fields = json.loads((in_camera / "camera.json").read_text())
    if field == "depth_scale":
        fields["larkspur_depth_scale"] = value
    else:
        fields["intrinsic_matrix"][{"fx": 4, "fy": 0}[field]] = value  # turned: the stored matrix swaps them
    (in_camera / "camera.json").write_text(json.dumps(fields))
    with pytest.raises(ValueError, match="camera.json"):
        lf.open_dataset(in_camera)
    checked = verify(in_camera)
    assert checked.returncode == 1 and checked.stderr == ""
    assert checked.stdout.splitlines()[0].startswith(f"'{in_camera / 'camera.json'}' is not a camera file: ")

    edit_row(in_index, "f1", field, repr(value))
    with pytest.raises(ValueError, match=f"^{in_index / 'index.csv'} does not parse: line 2: "):
        lf.open_dataset(in_index)[0]


# --- files that are not regular files --------------------------------------------------------


@pytest.mark.parametrize("file_name", ["index.csv", "index.journal", "camera.json"])
def test_a_fifo_in_place_of_a_file_of_the_dataset_is_refused_at_once(tmp_path, file_name):
    source = write_frames(tmp_path / "rec", ["f1"])
    out = tmp_path / "out"
    lf.convert(source, out, intrinsics=INTRINSICS)
    fifo = out / file_name
    if fifo.exists():
        fifo.unlink()
    os.mkfifo(fifo)  # no writer ever comes: opening it to read would wait for ever
    expected = f"{fifo} is a FIFO, not a regular file"
    for arguments in (["verify", out], ["convert", source, "-o", out, "-q"]):
        result = larkspur_command(*arguments, timeout=HANG)
        if arguments[0] == "verify" and file_name == "camera.json":
            assert (result.returncode, result.stdout.splitlines()[0]) == (1, expected)
        else:
            assert (result.returncode, result.stderr) == (2, f"larkspur: error: {expected}\n")
    with pytest.raises(ValueError, match=f"^{expected}$"):
        lf.open_dataset(out)
    assert fifo.is_fifo()


# --- signals from the start of a run ----------------------------------------------------------


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def default_stop_signals() -> None:
    for number in STOP_SIGNALS:
        signal.signal(number, signal.SIG_DFL)


def handles(pid: int, number: int) -> bool:
    """Whether the process has a handler of its own for signal `number`."""
    with open(f"/proc/{pid}/status") as status:
        caught = next(line.split()[1] for line in status if line.startswith("SigCgt:"))
    return bool(int(caught, 16) >> (number - 1) & 1)


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory) -> pathlib.Path:
    """3,000 hard links to one frame: a conversion of many seconds."""
    root = write_frames(tmp_path_factory.mktemp("long") / "rec", ["f0"])
    for position in range(1, 3000):
        os.link(root / "f0.raw", root / f"f{position}.raw")
    return root


@pytest.mark.parametrize("number", STOP_SIGNALS, ids=lambda number: number.name)
@pytest.mark.parametrize("delay", [0.0, 0.05, 0.15, 0.3, 0.5])
def test_a_signal_anywhere_in_a_run_ends_it_as_ctrl_c_does(tmp_path, long_recording, number, delay):
    out = tmp_path / "out"
    child = subprocess.Popen(
        [sys.executable, "-m", "larkspur_frames", "convert", str(long_recording), "-o", str(out), "-q"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        # As a shell starts it: a signal the test runner ignores would stay ignored.
        preexec_fn=default_stop_signals,
    )
    # From the moment the command's own code runs: before it, the interpreter
    # is still starting and the signal's default action is all there is.
    deadline = time.monotonic() + HANG
    while not handles(child.pid, signal.SIGTERM) and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.001)
    time.sleep(delay)
    child.send_signal(number)
    stdout, stderr = child.communicate(timeout=HANG)
    assert child.returncode == 130, stderr
    assert stderr in ("interrupted\n", "interrupted: run it again to resume\n"), stderr
    if os.path.exists(out / "index.csv"):
        # What the run finished is recorded in index.csv itself, each row naming its images.
        assert not (out / "index.journal").exists()
        images_match_rows(out)


def test_a_reader_folds_the_journal_of_a_killed_run(tmp_path, long_recording):
    out = tmp_path / "out"
    child = subprocess.Popen(
        [sys.executable, "-m", "larkspur_frames", "convert", str(long_recording), "-o", str(out), "-q"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + HANG
    while not (out / "index.journal").exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.3)
    child.kill()
    child.wait()
    committed = len(lf.open_dataset(out))
    assert committed > 0
    assert not (out / "index.journal").exists()
    assert len(csv_records(out)) == committed
    images_match_rows(out)


# --- what the commands say --------------------------------------------------------------------


def test_verify_of_a_folder_that_holds_no_dataset_says_so(tmp_path):
    checked = verify(tmp_path)
    assert (checked.returncode, checked.stderr) == (
        2,
        f"larkspur: error: {tmp_path} is not a dataset: it has no index.csv\n",
    )


def test_the_summary_counts_one_frame_and_the_rate_of_the_frames_converted(tmp_path):
    source = write_frames(tmp_path / "rec", ["f1"])
    out = tmp_path / "out"
    larkspur_command("convert", source, "-o", out, "-q")
    again = larkspur_command("convert", source, "-o", out, "-q")
    assert again.stdout.startswith("converted 0, skipped 1, failed 0 in ") and "(0.0 frames/s)" in again.stdout
    assert verify(out).stdout == f"checked 1 frame of {out / 'index.csv'}: all whole\n"


# --- reads of damaged images ------------------------------------------------------------------

STACK_OF_DAMAGED = """
import sys
import larkspur_frames as lf
try:
    lf.open_dataset(sys.argv[1]).stack(sys.argv[2])
except ValueError as error:
    print(error)
"""


@pytest.mark.parametrize("plane, suffix", [("depth", "tiff"), ("grey", "png")])
@pytest.mark.parametrize("recorded", [True, False], ids=["recorded", "older-index"])
def test_a_stack_checks_every_image_and_writes_nothing_to_stderr(tmp_path, plane, suffix, recorded):
    out = tmp_path / "out"
    lf.convert(write_frames(tmp_path / "rec", [f"f{position}" for position in range(6)]), out)
    if not recorded:  # as an index of a version that recorded no sizes or CRCs holds it
        edit_rows(out, dict.fromkeys(["depth_size", "depth_crc32", "grey_size", "grey_crc32"], ""))
    image = out / plane / f"f3.{suffix}"
    data = bytearray(image.read_bytes())
    data[len(data) // 2] ^= 0x10  # inside the compressed pixels
    image.write_bytes(bytes(data))
    result = subprocess.run(
        [sys.executable, "-c", STACK_OF_DAMAGED, str(out), plane], capture_output=True, text=True, timeout=HANG
    )
    assert result.stderr == ""
    assert result.stdout.startswith(str(image)), result.stdout


# --- readers beside a running conversion --------------------------------------------------------


def test_readers_beside_a_running_conversion_see_no_damage_that_is_not_there(tmp_path, long_recording):
    out = tmp_path / "out"
    frames = [f"f{position}" for position in range(400)]
    lf.convert(lf.open_recording(long_recording)[frames], out)
    # Another compression: every frame is converted again, each image replaced.
    child = subprocess.Popen(
        [sys.executable, "-c", RECONVERT, str(long_recording), str(out)], stderr=subprocess.PIPE, text=True
    )
    reads = verifies = 0
    while child.poll() is None:
        dataset = lf.open_dataset(out)
        for position in range(reads % 7, len(dataset), 37):
            dataset[position]  # raises on damage
            reads += 1
        checked = verify(out)
        verifies += 1
        assert checked.returncode in (0, 2), checked.stdout
        if checked.returncode == 2:
            said = ("is being converted by process", "changed while it was checked (a conversion ended there)")
            assert any(words in checked.stderr for words in said) and checked.stdout == "", checked.stderr
    assert child.wait() == 0, child.stderr.read()
    assert reads and verifies
    assert verify(out).returncode == 0


RECONVERT = """
import sys
import larkspur_frames as lf
source, out = sys.argv[1:]
lf.convert(lf.open_recording(source)[[f"f{position}" for position in range(400)]], out, compression="fast", jobs=1)
"""


# --- hand edits that verify reports -------------------------------------------------------------


def duplicate_first_with_wrong_crc(out: pathlib.Path) -> None:
    lines = (out / "index.csv").read_text().splitlines(keepends=True)
    fields = lines[1].split(",")
    fields[9] = str((int(fields[9]) + 1) % 2**32)  # depth_crc32
    lines.insert(1, ",".join(fields))
    (out / "index.csv").write_text("".join(lines))


@pytest.mark.parametrize(
    "edit, expected",
    [
        (duplicate_first_with_wrong_crc, "f0: index.csv lists it more than once (its last row stands)"),
        (
            lambda out: edit_row(out, "f1", "depth_format", "png"),
            "f1: its row names other images than its name and depth format give (depth/f1.png and grey/f1.png)",
        ),
        (
            lambda out: edit_row(out, "f1", "name", "g1"),
            "g1: its row names other images than its name and depth format give (depth/g1.tiff and grey/g1.png)",
        ),
    ],
    ids=["duplicate", "depth-format", "name"],
)
def test_verify_reports_hand_edits_of_the_index(tmp_path, edit, expected):
    out = tmp_path / "out"
    lf.convert(write_frames(tmp_path / "rec", ["f0", "f1", "f2"]), out)
    edit(out)
    checked = verify(out)
    assert checked.returncode == 1, checked.stdout
    assert expected in checked.stdout.splitlines(), checked.stdout


# --- what is wrong, said in the user's terms -----------------------------------------------------


def socket_source(root: pathlib.Path) -> tuple:
    import socket

    listening = socket.socket(socket.AF_UNIX)
    listening.bind(str(root / "x.raw"))
    listening.close()
    return [root], "x: {root}/x.raw is a socket, not a regular file, so it holds no frame"


def looping_link(root: pathlib.Path) -> tuple:
    (root / "up").symlink_to(".")  # back to the folder it lies in
    (root / "self").symlink_to("self")  # a link to itself names nothing
    return [root], "up: {root}/up: a symbolic link back to a directory it lies in, not followed"


@pytest.mark.parametrize("make, status", [(socket_source, 1), (looping_link, 1)], ids=["socket", "link-loop"])
def test_an_odd_entry_in_a_source_folder_is_named_for_what_it_is(tmp_path, make, status):
    root = write_frames(tmp_path / "rec", ["f1"])
    arguments, expected = make(root)
    result = larkspur_command("convert", *arguments, "-o", tmp_path / "out", "-q")
    assert (result.returncode, result.stderr) == (status, expected.format(root=root) + "\n")


def test_an_output_path_that_names_a_file_is_said_to_be_one(tmp_path):
    (tmp_path / "taken").write_text("x")
    result = larkspur_command("convert", write_frames(tmp_path / "rec", ["f1"]), "-o", tmp_path / "taken")
    expected = f"larkspur: error: {tmp_path / 'taken'} is a file, not a directory, so it cannot hold a dataset\n"
    assert (result.returncode, result.stderr) == (2, expected)


def test_a_dataset_on_a_read_only_disk_resumes_without_writing(tmp_path):
    from conftest import small_file_system

    source = write_frames(tmp_path / "rec", ["f1", "f2"])
    with small_file_system(tmp_path / "disk", "8m") as disk:
        assert larkspur_command("convert", source, "-o", disk / "out", "-q").returncode == 0
        subprocess.run(["mount", "-o", "remount,ro", str(disk)], check=True)
        again = larkspur_command("convert", source, "-o", disk / "out", "-q")
        assert (again.returncode, again.stderr) == (0, "")
        assert again.stdout.startswith("converted 0, skipped 2, failed 0 ")
        assert verify(disk / "out").returncode == 0


# --- repair -----------------------------------------------------------------------------------


def flip_byte(path: pathlib.Path) -> None:
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x01
    path.write_bytes(bytes(data))


def cut_in_half(path: pathlib.Path) -> None:
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])


def swap(first: pathlib.Path, second: pathlib.Path) -> None:
    first_bytes = first.read_bytes()
    first.write_bytes(second.read_bytes())
    second.write_bytes(first_bytes)


F1, F2 = {"depth/f1.tiff", "grey/f1.png"}, {"depth/f2.tiff", "grey/f2.png"}

# Each damage, and the images that --repair writes again: the damaged frames' (those still there).
DAMAGE = {
    "flipped": (lambda out: flip_byte(out / "depth" / "f1.tiff"), F1),
    "cut": (lambda out: cut_in_half(out / "grey" / "f2.png"), F2),
    "swapped": (lambda out: swap(out / "depth" / "f1.tiff", out / "depth" / "f2.tiff"), F1 | F2),
    "missing": (lambda out: (out / "grey" / "f1.png").unlink(), {"depth/f1.tiff"}),
    "orphan": (lambda out: (out / "depth" / "extra.tiff").write_bytes((out / "depth" / "f0.tiff").read_bytes()), set()),
}


@pytest.mark.parametrize("damage", DAMAGE)
def test_repair_mends_what_verify_finds_and_touches_nothing_whole(tmp_path, damage):
    out = tmp_path / "out"
    lf.convert(write_frames(tmp_path / "rec", ["f0", "f1", "f2", "f3"]), out)
    do_damage, rewritten = DAMAGE[damage]
    do_damage(out)
    images = [path for path in out.glob("*/*") if path.is_file() and path.name != "extra.tiff"]
    before = {path.relative_to(out).as_posix(): path.stat().st_mtime_ns for path in images}
    assert verify(out).returncode == 1
    time.sleep(0.01)  # so that a file written again has another mtime
    repaired = larkspur_command("verify", out, "--repair", timeout=HANG)
    assert repaired.returncode == 0, repaired.stdout + repaired.stderr
    checked = verify(out)
    assert (checked.returncode, checked.stdout) == (0, f"checked 4 frames of {out / 'index.csv'}: all whole\n")
    touched = {relative for relative, mtime in before.items() if (out / relative).stat().st_mtime_ns != mtime}
    assert touched == rewritten
    assert not (out / "depth" / "extra.tiff").exists()


def test_repair_says_what_it_cannot_mend(tmp_path):
    out = tmp_path / "out"
    source = write_frames(tmp_path / "rec", ["f0", "f1"])
    lf.convert(source, out)
    flip_byte(out / "depth" / "f1.tiff")
    (source / "f1.raw").unlink()
    repaired = larkspur_command("verify", out, "--repair", timeout=HANG)
    assert repaired.returncode == 1
    assert repaired.stdout.splitlines()[-1] == f"f1: not repaired: its source {source / 'f1.raw'} is gone"


# --- one temporary-file rule ------------------------------------------------------------------

DEAD_TAG = "larkspur-" + "0" * 32


def dead_temporary(folder: pathlib.Path, target: str) -> pathlib.Path:
    """A temporary file as a killed run leaves it, named by the writers' rule."""
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / f".{target}.{DEAD_TAG}.{'ab' * 8}.tmp"
    path.write_bytes(b"partial")
    return path


def test_a_dead_runs_temporaries_go_with_the_next_run_of_any_kind(tmp_path):
    source = write_frames(tmp_path / "rec", ["f1"])
    out = tmp_path / "out"
    camera = dead_temporary(out, "camera.json")
    cloud = dead_temporary(out / "points", "f1.ply")
    kept = dead_temporary(out / "notes", "mine.txt")  # not a folder the store writes: the user's
    assert larkspur_command("convert", source, "-o", out, "-q", "--intrinsics", "200,210,160,120").returncode == 0
    assert not camera.exists() and cloud.exists()
    points = larkspur_command("points", source, "-o", out, "-q", "--intrinsics", "200,210,160,120")
    assert points.returncode == 0, points.stderr
    assert not cloud.exists() and kept.exists()


def test_a_killed_points_run_leaves_nothing_the_next_does_not_clear(tmp_path, long_recording):
    plyfile = pytest.importorskip("plyfile")
    out = tmp_path / "out"
    arguments = [str(long_recording), "-o", str(out), "-q", "--intrinsics", "200,210,160,120"]
    child = subprocess.Popen(
        [sys.executable, "-m", "larkspur_frames", "points", *arguments],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + HANG
    while len(list((out / "points").glob("*.ply")) if (out / "points").exists() else []) < 20:
        assert time.monotonic() < deadline
        time.sleep(0.01)
    child.kill()
    child.wait()
    rerun = subprocess.run(
        [sys.executable, "-m", "larkspur_frames", "points", *arguments, "--frames", "0:1"],
        capture_output=True,
        text=True,
        timeout=HANG,
    )
    assert rerun.returncode == 0, rerun.stderr
    assert [path.name for path in out.rglob("*.tmp")] == []
    for ply in (out / "points").glob("*.ply"):
        assert plyfile.PlyData.read(str(ply))["vertex"].count > 0


def test_a_full_disk_fails_frames_not_the_run_and_loses_nothing(tmp_path, long_recording):
    from conftest import small_file_system

    frames = lf.open_recording(long_recording)[:400]
    source = tmp_path / "rec"
    source.mkdir()
    for name in frames.names:
        os.link(long_recording / f"{name}.raw", source / f"{name}.raw")
    with small_file_system(tmp_path / "disk", "20m") as disk:
        full = larkspur_command("convert", source, "-o", disk / "out", "-q", "-j", "1")
        assert full.returncode == 1, full.stderr
        assert full.stdout.startswith("converted "), full.stdout
        assert "No space left on device" in full.stderr and "Traceback" not in full.stderr
        # Room again: the next run converts what did not fit, and the dataset is whole.
        subprocess.run(["mount", "-o", "remount,size=400m", str(disk)], check=True)
        again = larkspur_command("convert", source, "-o", disk / "out", "-q")
        assert again.returncode == 0, again.stderr
        assert len(lf.open_dataset(disk / "out")) == 400
        assert verify(disk / "out").returncode == 0
