"""False-colour previews: colours against the TURBO colormap, the colour bar,
the grey stretch, the caption, PNG output, contact sheets and the preview
command."""

import argparse
import io
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pytest
from PIL import Image

import frame_writer
import larkspur_frames as lf
from larkspur_frames import _native
from larkspur_frames.commands import preview as preview_command
from larkspur_frames.pictures import contact_sheet, png_bytes, sheet_indices

TURBO = _native.turbo_colormap()
LAYOUT = _native.preview_layout()


def make_frame(depth, grey=None, info=(0, 0, 0)) -> lf.Frame:
    """A frame whose decoded depth plane is exactly `depth` (240 x 320)."""
    depth = np.asarray(depth, dtype=np.float64)
    raw = np.minimum(np.rint(depth * 3.597043), 65535)
    grey = np.full((240, 320), 1000) if grey is None else grey
    info_byte_1, info_byte_0, info_word = info
    grey = frame_writer.set_info(grey, info_byte_0=info_byte_0, info_byte_1=info_byte_1, info_word=info_word)
    frame = lf.decode_frame(frame_writer.frame_from_raw_depth(raw, grey))
    assert np.array_equal(frame.depth, depth), "the frame writer did not give the intended depths"
    return frame


def region(picture: np.ndarray, box) -> np.ndarray:
    x, y, width, height = box
    return picture[y : y + height, x : x + width]


def block_plane(values) -> np.ndarray:
    """A depth plane of 6 x 8 blocks of 40 x 40, block (i, j) holding values[8 i + j]."""
    blocks = np.asarray(values, dtype=np.float64).reshape(6, 8)
    return np.kron(blocks, np.ones((40, 40)))


def expected_depth_panel(depth: np.ndarray, low: float, high: float) -> np.ndarray:
    """The depth panel computed apart from the drawing code: TURBO entry
    round((d - low) / (high - low) * 255), clipped, black for 0, and frame
    row r, column c placed at panel row c, column 239 - r."""
    levels = np.clip(np.rint((depth - low) * 255.0 / (high - low)), 0, 255).astype(np.intp)
    colours = TURBO[levels]
    colours[depth == 0] = 0
    turned = np.empty((320, 240, 3), dtype=np.uint8)
    rows, columns = np.mgrid[0:240, 0:320]
    turned[columns, 239 - rows] = colours
    return turned


@pytest.mark.parametrize(
    "depth_range, values",
    [
        # One colormap entry per depth unit: depth d is entry d - 1000.
        ((1000, 1255), [1000, 1001, 1002, 1050, 1127, 1128, 1200, 1254, 1255, 0, 999, 1256, 1, 18219, 0, 1100]),
        # Sixteen depth units per entry, values between entries included.
        ((500, 4580), [500, 505, 516, 1000, 2020, 2540, 3003, 4564, 4580, 4575, 0, 12, 9000, 700, 3333, 2222]),
        # Fractional bounds; nothing lies near a rounding tie.
        ((0.5, 10.5), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 11, 100, 1, 3, 7]),
    ],
)
def test_depth_bands_take_their_turbo_colour_and_no_depth_is_black(depth_range, values):
    depth = block_plane((values * 3)[:48])
    picture = lf.preview(make_frame(depth), depth_range=depth_range)
    panel = region(picture, LAYOUT["depth_panel"])
    assert np.array_equal(panel, expected_depth_panel(depth, *depth_range))
    assert np.all(panel[np.rot90(depth, -1) == 0] == 0)
    low, high = depth_range
    at_low = np.rot90(depth, -1) == low
    if at_low.any():
        assert np.all(panel[at_low] == TURBO[0])


def test_default_range_is_the_1st_to_99th_percentile_of_measured_depths():
    rng = np.random.default_rng(7)
    depth = rng.integers(800, 6000, (240, 320)).astype(np.float64)
    depth[:, :40] = 0
    frame = make_frame(depth)
    low, high = np.percentile(depth[depth > 0], [1, 99])
    panel = region(lf.preview(frame), LAYOUT["depth_panel"])
    expected = expected_depth_panel(depth, low, high)
    # OpenCV scales in single precision, so a value within a hair of a
    # rounding tie may land on the neighbouring entry.
    mismatched = np.any(panel != expected, axis=2)
    assert mismatched.mean() < 1e-3
    assert np.all(panel[np.rot90(depth, -1) == 0] == 0)


def test_turbo_table_is_rgb_from_blue_to_red():
    assert TURBO.shape == (256, 3) and TURBO.dtype == np.uint8
    # The published endpoints of TURBO: a dark violet and a dark red.
    assert tuple(TURBO[0]) == (48, 18, 59)
    assert tuple(TURBO[255]) == (122, 4, 3)
    assert TURBO[64, 2] > TURBO[64, 0] and TURBO[200, 0] > TURBO[200, 2]


@pytest.mark.parametrize("depth_range", [(1000, 1255), (0, 18219), (-50.5, 49.5), (3.25, 3.75)])
def test_colour_bar_runs_through_the_colormap_from_first_entry_at_bottom_to_last_at_top(depth_range):
    picture = lf.preview(make_frame(block_plane([1000] * 48)), depth_range=depth_range)
    bar = region(picture, LAYOUT["colour_bar"])
    assert np.all(bar == bar[:, :1]), "every column of the bar is the same"
    column = bar[:, 0]
    runs = column[np.r_[True, np.any(column[1:] != column[:-1], axis=1)]]
    assert np.array_equal(runs, TURBO[::-1])


def tick_rows(picture: np.ndarray) -> list:
    """The rows beside the colour bar that hold a tick mark."""
    x, y, width, height = LAYOUT["colour_bar"]
    ticks = picture[y : y + height, x + width + 1]
    return [y + row for row in np.flatnonzero(np.any(ticks != picture[0, 0], axis=1))]


@pytest.mark.parametrize("depth_range", [(1000, 1255), (967.4, 3440.2), (0, 18219), (0, 1), (-3, 2)])
def test_colour_bar_has_at_least_three_labelled_ticks(depth_range):
    picture = lf.preview(make_frame(block_plane([1000] * 48)), depth_range=depth_range)
    rows = tick_rows(picture)
    assert len(rows) >= 3
    x, _, width, _ = LAYOUT["colour_bar"]
    label_left = x + width + 6
    label_right = LAYOUT["grey_panel"][0]
    for row in rows:
        label = picture[row - 5 : row + 6, label_left:label_right]
        assert np.any(label != picture[0, 0]), f"no label beside the tick at row {row}"


def test_grey_panel_stretches_the_1st_to_99th_percentile_to_full_range():
    rng = np.random.default_rng(11)
    grey = rng.integers(0, 4096, (240, 320))
    frame = make_frame(block_plane([2000] * 48), grey=grey)
    values = frame.grey.astype(np.float64)
    low, high = np.percentile(values, [1, 99])
    levels = np.clip(np.rint((values - low) * 255.0 / (high - low)), 0, 255)
    expected = np.rot90(levels, -1)
    panel = region(lf.preview(frame), LAYOUT["grey_panel"]).astype(np.float64)
    assert np.all(panel == panel[..., :1]), "grey is drawn as equal channels"
    assert np.max(np.abs(panel[..., 0] - expected)) <= 1
    assert panel.min() == 0 and panel.max() == 255


def test_caption_shows_the_info_values_and_nothing_else_changes_with_them():
    rng = np.random.default_rng(3)
    grey = rng.integers(1000, 3000, (240, 320))
    depth = block_plane(np.arange(1000, 1048) * 10)
    first = lf.preview(make_frame(depth, grey, info=(42, 7, 123)))
    second = lf.preview(make_frame(depth, grey, info=(9, 200, 45)))
    changed = np.any(first != second, axis=2)
    x, y, width, height = LAYOUT["caption"]
    assert changed[y : y + height, x : x + width].any()
    # The info words sit in the last grey row, columns 4..7: the grey
    # panel's first column, rows 4..7.
    grey_x, grey_y = LAYOUT["grey_panel"][:2]
    changed[y : y + height, x : x + width] = False
    changed[grey_y + 4 : grey_y + 8, grey_x] = False
    assert not changed.any()


def test_layout_panels_are_upright_aligned_and_inside_a_dark_neutral_picture(sample_bytes):
    picture = lf.preview(lf.decode_frame(sample_bytes))
    assert picture.dtype == np.uint8 and picture.shape == (LAYOUT["height"], LAYOUT["width"], 3)
    depth_box, grey_box, bar_box = LAYOUT["depth_panel"], LAYOUT["grey_panel"], LAYOUT["colour_bar"]
    assert depth_box[2:] == (240, 320) and grey_box[2:] == (240, 320)
    assert depth_box[1] == grey_box[1] == bar_box[1] and bar_box[3] == 320
    assert depth_box[0] + 240 < bar_box[0] < bar_box[0] + bar_box[2] < grey_box[0]
    assert grey_box[0] + 240 < LAYOUT["width"] and LAYOUT["caption"][1] >= depth_box[1] + 320
    background = picture[0, 0].astype(int)
    assert np.ptp(background) <= 8 and background.max() < 64
    assert np.all(picture[:, :8] == picture[0, 0]) and np.all(picture[-4:] == picture[0, 0])


def test_repr_png_decodes_to_the_preview(sample_bytes):
    frame = lf.decode_frame(sample_bytes)
    data = frame._repr_png_()
    assert isinstance(data, bytes) and data.startswith(b"\x89PNG\r\n\x1a\n")
    with Image.open(io.BytesIO(data)) as image:
        assert image.mode == "RGB"
        decoded = np.asarray(image)
    assert np.array_equal(decoded, lf.preview(frame))


def test_png_bytes_round_trips_any_rgb_picture():
    picture = np.random.default_rng(1).integers(0, 256, (37, 53, 3), dtype=np.uint8)
    with Image.open(io.BytesIO(png_bytes(picture))) as image:
        assert np.array_equal(np.asarray(image), picture)


def test_previews_drawn_in_threads_agree(sample_bytes):
    frame = lf.decode_frame(sample_bytes)
    expected = lf.preview(frame)
    results = [None] * 4

    def draw(slot):
        results[slot] = lf.preview(frame)

    threads = [threading.Thread(target=draw, args=(slot,)) for slot in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(np.array_equal(result, expected) for result in results)


@pytest.mark.parametrize("call", [lf.preview, lambda f: contact_sheet([f], ["x"]), lf.Frame._repr_png_])
@pytest.mark.parametrize("not_a_frame", [None, "frame.raw", np.zeros((240, 320), np.uint16)])
def test_anything_but_a_frame_is_a_type_error(call, not_a_frame):
    # nanobind turns None away from the method before it is called.
    with pytest.raises(TypeError, match="Frame|incompatible function arguments"):
        call(not_a_frame)


@pytest.mark.parametrize(
    "depth_range, error",
    [
        ((5, 5), ValueError),
        ((6, 5), ValueError),
        ((float("nan"), 1), ValueError),
        ((0, float("inf")), ValueError),
        ((1,), ValueError),
        ((1, 2, 3), ValueError),
        ("1:2", ValueError),
        (5, ValueError),
        # Numbers spelled as text are not numbers, as in convert's alpha and beta.
        (("1", "2"), TypeError),
        ((None, 3), TypeError),
    ],
)
def test_bad_depth_range_is_an_error(depth_range, error, sample_bytes):
    frame = lf.decode_frame(sample_bytes)
    with pytest.raises(error, match="depth_range"):
        lf.preview(frame, depth_range=depth_range)
    with pytest.raises(error, match="depth_range"):
        contact_sheet([frame], ["x"], depth_range=depth_range)


@pytest.mark.parametrize(
    "depth_range", [(1e15, 1e15 + 1), (-1e300, 1e300), (0, 1e-300), (1e308, 1.7e308), (4095.5, 4095.5000001)]
)
def test_any_finite_range_draws(depth_range, sample_bytes):
    # Ticks are found in a bounded number of steps, however far the range
    # lies from zero and however narrow or wide it is.
    frame = lf.decode_frame(sample_bytes)
    assert lf.preview(frame, depth_range=depth_range).shape == (LAYOUT["height"], LAYOUT["width"], 3)
    assert contact_sheet([frame], ["x"], depth_range=depth_range).shape[2] == 3


def test_numpy_numbers_make_a_range(sample_bytes):
    frame = lf.decode_frame(sample_bytes)
    expected = lf.preview(frame, depth_range=(1000.0, 3000.0))
    assert np.array_equal(lf.preview(frame, depth_range=np.array([1000, 3000])), expected)
    assert np.array_equal(lf.preview(frame, depth_range=[np.float32(1000), np.int64(3000)]), expected)


@pytest.mark.parametrize(
    "depth, expected_range",
    [
        (np.zeros((240, 320)), (0, 18219)),  # nothing measured: the whole scale, all black
        (np.full((240, 320), 2500.0), (2499, 2501)),  # flat: widened by one either side
    ],
)
def test_frames_without_spread_still_draw(depth, expected_range):
    frame = make_frame(depth)
    assert np.array_equal(lf.preview(frame), lf.preview(frame, depth_range=expected_range))


# Contact sheets --------------------------------------------------------------


@pytest.mark.parametrize("count, columns, rows", [(1, 1, 1), (3, 3, 1), (4, 4, 1), (5, 4, 2), (9, 4, 3), (16, 4, 4)])
def test_sheet_layout_is_a_grid_of_four_columns_with_the_bar_beside_the_first_row(count, columns, rows):
    layout = _native.sheet_layout(count, 4)
    assert (layout["columns"], layout["rows"]) == (columns, rows)
    # 16 px margin; panels 240 x 320 with 12 px between them; each under a
    # 20 px name strip; the colour bar 10 px right of the grid, level with
    # the first row of panels.
    for k in range(count):
        x, y = 16 + (k % 4) * 252, 16 + (k // 4) * 352
        assert layout["labels"][k] == (x, y, 240, 20)
        assert layout["panels"][k] == (x, y + 20, 240, 320)
    grid_width = columns * 240 + (columns - 1) * 12
    assert layout["colour_bar"] == (16 + grid_width + 10, 36, 14, 320)
    assert layout["height"] == 16 + rows * 352 - 12 + 16
    assert layout["width"] > layout["colour_bar"][0] + 14


@pytest.fixture(scope="module")
def distinct_frames():
    """Nine frames whose depth planes all differ, with names."""
    frames = [make_frame(block_plane(np.arange(48) * 20 + 1000 + 150 * k)) for k in range(9)]
    return frames, [f"frame_{k:03d}.raw" for k in range(9)]


@pytest.mark.parametrize("count", [1, 4, 5, 9])
def test_sheet_shows_each_frame_in_its_cell_with_its_name(distinct_frames, count):
    frames, names = distinct_frames[0][:count], distinct_frames[1][:count]
    sheet = contact_sheet(frames, names)
    layout = _native.sheet_layout(count, 4)
    assert sheet.shape == (layout["height"], layout["width"], 3)
    measured = np.concatenate([np.asarray(f.depth)[f.depth > 0] for f in frames])
    shared = tuple(np.percentile(measured, [1, 99]))
    bar = region(sheet, layout["colour_bar"])
    assert np.array_equal(bar, region(lf.preview(frames[0], depth_range=shared), LAYOUT["colour_bar"]))
    labels = []
    for frame, panel_box, label_box in zip(frames, layout["panels"], layout["labels"]):
        expected = region(lf.preview(frame, depth_range=shared), LAYOUT["depth_panel"])
        assert np.array_equal(region(sheet, panel_box), expected)
        label = region(sheet, label_box)
        assert np.any(label != sheet[0, 0]), "a name is written above each panel"
        labels.append(label)
    assert all(not np.array_equal(a, b) for a, b in zip(labels, labels[1:]))


def test_sheet_uses_the_given_range_and_checks_its_arguments(distinct_frames):
    frames, names = distinct_frames
    sheet = contact_sheet(frames[:2], names[:2], depth_range=(1000, 1255))
    panel = region(sheet, _native.sheet_layout(2, 4)["panels"][1])
    assert np.array_equal(panel, expected_depth_panel(np.asarray(frames[1].depth, float), 1000, 1255))
    with pytest.raises(ValueError, match="names"):
        contact_sheet(frames[:2], names[:1])
    with pytest.raises(ValueError, match="at least one frame"):
        contact_sheet([], [])


@pytest.mark.parametrize(
    "length, expected",
    [
        (0, []),
        (1, [0]),
        (5, [0, 1, 2, 3, 4]),
        (16, list(range(16))),
        (31, list(range(0, 31, 2))),
        (17, [0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16]),
        (1000, [round(k * 999 / 15 + 1e-9) for k in range(16)]),
    ],
)
def test_sheet_takes_up_to_sixteen_evenly_spaced_frames_first_and_last_included(length, expected):
    assert sheet_indices(length) == expected


# The preview command ---------------------------------------------------------


def command_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="larkspur preview")
    preview_command.add_arguments(parser)
    return parser


@pytest.mark.parametrize(
    "arguments, sources, output, index, depth_range",
    [
        (["a.raw"], ["a.raw"], None, None, None),
        (["d", "-o", "x.png", "--index", "3"], ["d"], "x.png", 3, None),
        (["s.bin", "--range", "1000:2000.5"], ["s.bin"], None, None, (1000.0, 2000.5)),
        (["s.bin", "--range=-5:5", "--index=-1"], ["s.bin"], None, -1, (-5.0, 5.0)),
        (["a.raw", "b.raw", "-o", "ab.png"], ["a.raw", "b.raw"], "ab.png", None, None),
        (["a.raw", "--out", "a.png"], ["a.raw"], "a.png", None, None),  # as the other commands name it
        (["a.raw", "--output", "a.png"], ["a.raw"], "a.png", None, None),  # as it was first named
    ],
)
def test_command_arguments(arguments, sources, output, index, depth_range):
    args = command_parser().parse_args(arguments)
    assert (args.sources, args.output, args.index, args.depth_range) == (sources, output, index, depth_range)


@pytest.mark.parametrize("bad", ["5", "2:1", "3:3", "a:b", "1:inf", "nan:1", ":", "1:2:3"])
def test_command_rejects_a_bad_range_with_status_2(bad, capsys):
    with pytest.raises(SystemExit) as exit_:
        command_parser().parse_args(["a.raw", f"--range={bad}"])
    assert exit_.value.code == 2
    assert "LO:HI" in capsys.readouterr().err


@pytest.mark.parametrize(
    "source, expected",
    [
        ("run/frame.raw", "run/frame.png"),
        ("run/stream.bin", "run/stream.bin.png"),
        ("run/x.RAW", "run/x.png"),
        ("run/x.Raw.bin", "run/x.Raw.bin.png"),
    ],
)
def test_default_output_of_a_file(source, expected):
    assert preview_command.default_output(source) == pathlib.Path(expected)


def test_default_output_of_a_directory(tmp_path):
    assert preview_command.default_output(str(tmp_path)) == tmp_path / "preview.png"


def run_command(arguments) -> int:
    return preview_command.run(command_parser().parse_args([str(a) for a in arguments]))


def read_png(path) -> np.ndarray:
    with Image.open(path) as image:
        return np.asarray(image.convert("RGB"))


@pytest.fixture
def recording_folder(tmp_path) -> pathlib.Path:
    """A directory of twenty frame files, frame k holding depth 1000 + 10 k."""
    folder = tmp_path / "run"
    folder.mkdir()
    for k in range(20):
        (folder / f"frame_{k:03d}.raw").write_bytes(lf_frame_bytes(1000 + 10 * k))
    return folder


def lf_frame_bytes(depth_value: int) -> bytes:
    raw = np.full((240, 320), round(depth_value * 3.597043))
    return frame_writer.frame_from_raw_depth(raw, np.full((240, 320), 800))


def test_command_writes_the_preview_of_a_frame_file_beside_it(sample_file, capsys):
    assert run_command([sample_file]) == 0
    written = sample_file.with_suffix(".png")
    assert np.array_equal(read_png(written), lf.preview(lf.read_frame(sample_file)))
    assert str(written) in capsys.readouterr().out


def test_command_writes_a_contact_sheet_of_sixteen_evenly_spaced_frames(recording_folder):
    assert run_command([recording_folder]) == 0
    recording = lf.open_recording(recording_folder)
    chosen = sheet_indices(len(recording))
    assert len(chosen) == 16 and chosen[0] == 0 and chosen[-1] == 19
    expected = contact_sheet([recording[i] for i in chosen], [recording.names[i] for i in chosen])
    assert np.array_equal(read_png(recording_folder / "preview.png"), expected)


def test_command_previews_one_frame_of_a_recording_with_index_and_range(recording_folder, tmp_path):
    output = tmp_path / "one.png"
    assert run_command([recording_folder, "-o", output, "--index", "-2", "--range", "1000:1255"]) == 0
    frame = lf.open_recording(recording_folder)[18]
    assert np.array_equal(read_png(output), lf.preview(frame, depth_range=(1000, 1255)))


@pytest.mark.parametrize(
    "arguments, status, message",
    [
        (["{missing}"], 2, "missing"),
        (["{folder}", "--index", "20"], 2, "--index 20"),
        (["{folder}", "-o", "{folder}/no/such/dir/x.png"], 1, "cannot write"),
        (["{folder}", "-o", "{folder}/taken"], 1, "cannot write"),
    ],
)
def test_command_failures_are_a_message_and_a_status(recording_folder, tmp_path, capsys, arguments, status, message):
    names = {"missing": tmp_path / "missing.raw", "folder": recording_folder}
    (recording_folder / "taken").mkdir()  # a directory in the way of the picture
    assert run_command([a.format(**names) for a in arguments]) == status
    captured = capsys.readouterr()
    assert captured.err.startswith("larkspur: error: ") and message in captured.err
    assert captured.out == ""
    assert (recording_folder / "taken").is_dir()
    assert list(recording_folder.rglob("*.tmp")) == []


def test_larkspur_command_runs_preview(sample_file):
    script = pathlib.Path(sys.executable).parent / "larkspur"
    output = sample_file.parent / "p.png"
    result = subprocess.run(
        [str(script), "preview", str(sample_file), "-o", str(output)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert np.array_equal(read_png(output), lf.preview(lf.read_frame(sample_file)))
