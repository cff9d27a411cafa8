"""Makes the picture of `larkspur view` that docs/viewer.md shows:
    python3 tools/view_screenshot.py docs/viewer.png
It converts twelve sample frames, with a camera, into a temporary folder,
serves them, and has Debian's chromium (driven by Playwright) show frame 4
with the cursor over the box and the cloud turned a little, then saves the page."""

from __future__ import annotations

import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from frame_writer import sample_frame  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
WINDOW = {"width": 1480, "height": 960}
INTRINSICS = (525.0, 520.0, 159.5, 119.5)
DEPTH_SCALE = 1000.0


def make_dataset(folder: pathlib.Path) -> pathlib.Path:
    import larkspur_frames as lf

    recording = folder / "recording"
    recording.mkdir()
    for seed in range(1, 13):
        (recording / f"frame{seed:02d}.raw").write_bytes(sample_frame(seed))
    out = folder / "out"
    lf.convert(recording, out, intrinsics=INTRINSICS, depth_scale=DEPTH_SCALE, jobs=1)
    return out


def screenshot(output: pathlib.Path) -> None:
    from playwright.sync_api import sync_playwright

    from larkspur_frames.viewer import Viewer, open_view_source

    with tempfile.TemporaryDirectory() as folder:
        with Viewer(open_view_source(make_dataset(pathlib.Path(folder)))).start() as viewer:
            with sync_playwright() as playwright:
                browser = playwright.chromium.launch(executable_path=CHROMIUM)
                page = browser.new_page(viewport=WINDOW)
                page.goto(viewer.url)
                page.wait_for_selector("body[data-frame='0']", state="attached")
                for _ in range(3):
                    page.keyboard.press("ArrowRight")
                page.wait_for_selector("body[data-frame='3']", state="attached")
                # Drag the cloud a little to the side and down, so it shows its depth.
                cloud = page.locator("#cloud").bounding_box()
                assert cloud is not None
                x, y = cloud["x"] + cloud["width"] / 2, cloud["y"] + cloud["height"] / 2
                page.mouse.move(x, y)
                page.mouse.down()
                page.mouse.move(x - 45, y + 25, steps=5)
                page.mouse.up()
                # The cursor on the box in the depth image.
                depth = page.locator("#depth").bounding_box()
                assert depth is not None
                page.mouse.move(depth["x"] + depth["width"] * 0.52, depth["y"] + depth["height"] * 0.55)
                page.wait_for_selector("#readout[data-z]", state="attached")
                page.screenshot(path=str(output), full_page=True)
                browser.close()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    screenshot(pathlib.Path(sys.argv[1]))
    print(f"wrote {sys.argv[1]}")
