"""The viewer's page in headless Chromium (Debian's, driven by Playwright):
what it shows under the cursor, its slider and keys, its colours and its
points, each against the frames' own arrays."""

from __future__ import annotations

import io
import math
import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image
from viewing import DEPTH_SCALE, FRAME_COUNT, INTRINSICS, serving, write_recording

import larkspur_frames as lf
from conftest import ROOT

# The page is the same on every CPython: the test command drives it once (see noxfile.py).
pytestmark = pytest.mark.browser

CHROMIUM = "/usr/bin/chromium"
sync_api = pytest.importorskip(
    "playwright.sync_api", reason="Playwright (CPython 3.10 or later, the test group) drives the viewer's page"
)
if not os.access(CHROMIUM, os.X_OK):
    pytest.skip(f"no {CHROMIUM}: tools/setup.sh test installs Debian's chromium", allow_module_level=True)
if "libasan" in os.environ.get("LD_PRELOAD", ""):
    # The browser and Playwright's driver would start with the sanitizer's
    # runtime preloaded; the server's own code is tested without them.
    pytest.skip("the browser does not run under the sanitizers' preloaded runtime", allow_module_level=True)

# Pixels across the frame: corners, edges, the middle, and inside the blocks
# without a measurement that odd frames have (viewing.frame_bytes).
PIXELS = [(0, 0), (0, 319), (239, 0), (239, 319), (120, 160), (7, 17), (17, 40), (60, 75), (200, 300), (131, 166)]


@pytest.fixture(scope="module")
def browser():
    with sync_api.sync_playwright() as playwright:
        browser = playwright.chromium.launch(executable_path=CHROMIUM)
        yield browser
        browser.close()


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    return write_recording(tmp_path_factory.mktemp("view") / "rec")


@pytest.fixture
def page(browser):
    page = browser.new_page(viewport={"width": 1480, "height": 1000})
    yield page
    page.close()


def opened(page, viewer):
    page.goto(viewer.url)
    shown(page, 0)
    return page


def shown(page, index: int) -> None:
    page.wait_for_selector(f"body[data-frame='{index}']", state="attached", timeout=10000)


def inside(start: float, size: float, index: int, count: int) -> int:
    """A whole CSS pixel within the `index`th of `count` equal spans of
    [start, start + size): the browser gets the mouse at whole pixels."""
    low, high = start + index * size / count, start + (index + 1) * size / count
    point = math.ceil(low)
    assert point < high, "a frame pixel narrower than a CSS pixel"
    return point


def pixel_point(page, selector: str, row: int, column: int) -> tuple[int, int]:
    """Where the mouse points at the frame's pixel (row, column) in `selector`."""
    box = page.locator(selector).bounding_box()
    return inside(box["x"], box["width"], column, 320), inside(box["y"], box["height"], row, 240)


def readout(page) -> dict:
    return page.locator("#readout").evaluate("element => ({...element.dataset})")


def test_the_page_says_how_many_frames_and_which_is_shown(page, recording):
    with serving(recording) as viewer:
        opened(page, viewer)
        assert page.evaluate("({...document.body.dataset})") == {"frames": str(FRAME_COUNT), "frame": "0"}
        assert page.locator("#frame").get_attribute("type") == "range"
        assert page.locator("#name").text_content() == "f01"
        assert page.locator("#depth").evaluate("canvas => [canvas.width, canvas.height]") == [320, 240]


def test_scrubbing_the_slider_shows_that_frame(page, recording):
    frames = lf.open_recording(recording)
    with serving(recording) as viewer:
        opened(page, viewer)
        for index in (4, 1, FRAME_COUNT - 1):
            page.locator("#frame").fill(str(index))
            shown(page, index)
            assert page.locator("#name").text_content() == frames.names[index]
        # Dragged by the mouse: the frame shown is the slider's.
        box = page.locator("#frame").bounding_box()
        page.mouse.click(box["x"] + box["width"] * 0.42, box["y"] + box["height"] / 2)
        value = int(page.locator("#frame").input_value())
        assert value not in (0, FRAME_COUNT - 1)
        shown(page, value)
        x, y = pixel_point(page, "#depth", 120, 160)
        page.mouse.move(x, y)
        assert int(readout(page)["depth"]) == frames[value].depth[120, 160]


@pytest.mark.parametrize("selector", ["#depth", "#grey"])
def test_the_readout_is_the_frames_values_at_the_pixel_under_the_cursor(page, recording, selector):
    frames = lf.open_recording(recording)
    with serving(recording) as viewer:
        opened(page, viewer)
        for index in (0, 3):
            page.locator("#frame").fill(str(index))
            shown(page, index)
            frame = frames[index]
            for row, column in PIXELS:
                page.mouse.move(*pixel_point(page, selector, row, column))
                values = readout(page)
                assert {key: int(values[key]) for key in ("row", "column", "depth", "grey")} == {
                    "row": row,
                    "column": column,
                    "depth": frame.depth[row, column],
                    "grey": frame.grey[row, column],
                }
                # Without a camera, no coordinates.
                assert not {"x", "y", "z"} & values.keys()


def test_the_pixel_named_is_the_one_under_the_cursor_wherever_it_points(page, recording):
    frame = lf.open_recording(recording)[0]
    rng = np.random.default_rng(36)
    with serving(recording) as viewer:
        opened(page, viewer)
        box = page.locator("#depth").bounding_box()
        for fraction_x, fraction_y in rng.uniform(0, 1, (40, 2)):
            x = math.ceil(box["x"] + fraction_x * (box["width"] - 1))
            y = math.ceil(box["y"] + fraction_y * (box["height"] - 1))
            page.mouse.move(x, y)
            values = readout(page)
            row, column = int(values["row"]), int(values["column"])
            assert column * box["width"] / 320 <= x - box["x"] < (column + 1) * box["width"] / 320
            assert row * box["height"] / 240 <= y - box["y"] < (row + 1) * box["height"] / 240
            assert int(values["depth"]) == frame.depth[row, column]


@pytest.mark.parametrize(
    ("keys", "expected"),
    [
        (["ArrowRight"], 1),
        (["ArrowRight"] * 3 + ["ArrowLeft"], 2),
        (["ArrowLeft"], 0),
        (["ArrowRight"] * (FRAME_COUNT + 2), FRAME_COUNT - 1),
        (["ArrowRight", "ArrowRight", "ArrowLeft", "ArrowLeft", "ArrowLeft"], 0),
    ],
)
def test_the_arrow_keys_step_one_frame(page, recording, keys, expected):
    with serving(recording) as viewer:
        opened(page, viewer)
        for key in keys:
            page.keyboard.press(key)
        shown(page, expected)
        assert page.locator("#frame").input_value() == str(expected)


def test_the_arrow_keys_step_one_frame_on_the_focused_slider_too(page, recording):
    with serving(recording) as viewer:
        opened(page, viewer)
        page.locator("#frame").focus()
        page.keyboard.press("ArrowRight")
        page.keyboard.press("ArrowRight")
        shown(page, 2)
        page.wait_for_timeout(200)
        assert page.evaluate("document.body.dataset.frame") == "2"


def test_play_steps_through_the_frames_and_pause_holds_one(page, recording):
    with serving(recording) as viewer:
        opened(page, viewer)
        page.locator("#fps").fill("30")
        page.locator("#play").click()
        shown(page, 3)
        page.locator("#play").click()
        assert page.locator("#play").text_content() == "Play"
        # The frame asked for last, perhaps still on its way, is the one that stays.
        held = page.locator("#frame").input_value()
        shown(page, int(held))
        page.wait_for_timeout(300)
        assert page.evaluate("document.body.dataset.frame") == held == page.locator("#frame").input_value()


def test_download_saves_the_pictures_shown(page, recording, tmp_path):
    with serving(recording) as viewer:
        opened(page, viewer)
        page.keyboard.press("ArrowRight")
        shown(page, 1)
        downloads = []
        page.on("download", downloads.append)
        page.locator("#download").click()
        for _ in range(100):
            if len(downloads) == 2:
                break
            page.wait_for_timeout(100)
        names = {saved.suggested_filename: tmp_path / saved.suggested_filename for saved in downloads}
        for saved in downloads:
            saved.save_as(names[saved.suggested_filename])
        assert set(names) == {"f02-depth.png", "f02-grey.png"}
        for plane, path in names.items():
            canvas = page.locator("#" + plane.split("-")[1].removesuffix(".png"))
            drawn = np.array(
                canvas.evaluate("c => Array.from(c.getContext('2d').getImageData(0, 0, 320, 240).data)"), np.uint8
            ).reshape(240, 320, 4)
            assert np.array_equal(np.asarray(Image.open(path).convert("RGBA")), drawn)


def test_the_cloud_draws_one_point_for_each_measured_depth(page, recording):
    frames = lf.open_recording(recording)
    with serving(recording) as viewer:
        opened(page, viewer)
        counts = []
        for index in range(FRAME_COUNT):
            page.locator("#frame").fill(str(index))
            shown(page, index)
            counts.append(int(page.locator("#cloud").get_attribute("data-points")))
            assert counts[-1] == np.count_nonzero(frames[index].depth)
        # Odd seeds have a block without measurements: the counts tell the frames apart.
        assert len(set(counts)) > 1
        # And something was drawn: the cloud's canvas is not all its background.
        image = cloud_picture(page)
        assert np.count_nonzero(np.any(image != (18, 19, 21), axis=-1)) > 1000


def cloud_picture(page) -> np.ndarray:
    return np.asarray(Image.open(io.BytesIO(page.locator("#cloud").screenshot())).convert("RGB"))


def test_the_mouse_turns_and_zooms_the_cloud_and_double_click_resets_it(page, recording):
    with serving(recording) as viewer:
        opened(page, viewer)
        first = cloud_picture(page)
        box = page.locator("#cloud").bounding_box()
        x, y = box["x"] + box["width"] / 2, box["y"] + box["height"] / 2
        page.mouse.move(x, y)
        page.mouse.down()
        page.mouse.move(x + 80, y + 40, steps=4)
        page.mouse.up()
        turned = cloud_picture(page)
        assert not np.array_equal(turned, first)
        page.mouse.wheel(0, -400)
        page.wait_for_timeout(100)
        zoomed = cloud_picture(page)
        assert not np.array_equal(zoomed, turned)
        # Nearer, the points cover more of the view.
        background = (18, 19, 21)
        assert np.count_nonzero(np.any(zoomed != background, axis=-1)) > np.count_nonzero(
            np.any(turned != background, axis=-1)
        )
        page.mouse.dblclick(x, y)
        assert np.array_equal(cloud_picture(page), first)


def test_the_depth_colours_follow_the_fixed_range_and_the_users(page, recording):
    frame = lf.open_recording(recording)[1]
    colormap = lf._native.turbo_colormap()
    with serving(recording) as viewer:
        opened(page, viewer)
        page.locator("#frame").fill("1")
        shown(page, 1)
        low, high = (float(page.locator(f"#depth-{end}").input_value()) for end in ("low", "high"))
        for chosen in (None, (1500.0, 2500.0)):
            if chosen is not None:
                low, high = chosen
                page.locator("#depth-low").fill(str(low))
                page.locator("#depth-low").dispatch_event("change")
                page.locator("#depth-high").fill(str(high))
                page.locator("#depth-high").dispatch_event("change")
            drawn = np.array(
                page.locator("#depth").evaluate(
                    "canvas => Array.from(canvas.getContext('2d').getImageData(0, 0, 320, 240).data)"
                ),
                dtype=np.uint8,
            ).reshape(240, 320, 4)[..., :3]
            levels = np.clip(np.floor((frame.depth - low) * 255 / (high - low) + 0.5), 0, 255).astype(int)
            expected = np.where((frame.depth == 0)[..., None], 0, colormap[levels])
            assert np.array_equal(drawn, expected), chosen


@pytest.mark.parametrize("orientation", ["turned", "sensor"])
def test_with_a_camera_and_scale_the_readout_gives_the_frames_points(page, recording, tmp_path, orientation):
    out = tmp_path / "out"
    lf.convert(recording, out, intrinsics=INTRINSICS, depth_scale=DEPTH_SCALE, orientation=orientation, jobs=1)
    dataset = lf.open_dataset(out)
    with serving(out) as viewer:
        opened(page, viewer)
        for index in (0, 3):
            page.locator("#frame").fill(str(index))
            shown(page, index)
            stored = dataset[index]
            points = stored.points(keep_zeros=True).reshape(240, 320, 3)
            depth = np.rot90(stored.depth) if orientation == "turned" else stored.depth
            for row, column in PIXELS:
                page.mouse.move(*pixel_point(page, "#depth", row, column))
                values = readout(page)
                assert (int(values["row"]), int(values["column"])) == (row, column)
                assert int(values["depth"]) == depth[row, column]
                if depth[row, column] == 0:
                    assert not {"x", "y", "z"} & values.keys()
                    continue
                shown_point = [float(values[axis]) for axis in "xyz"]
                assert shown_point == points[row, column].tolist()
            assert int(page.locator("#cloud").get_attribute("data-points")) == len(stored.points())


def test_the_screenshot_of_the_docs_is_made(tmp_path):
    picture = tmp_path / "viewer.png"
    result = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "view_screenshot.py"), str(picture)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    with Image.open(picture) as image:
        assert image.width == 1480 and image.height >= 960
        # The frame's depth in colour, not an empty page.
        assert len(image.convert("RGB").getcolors(1 << 20) or []) > 1000
