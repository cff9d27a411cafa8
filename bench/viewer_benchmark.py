"""How quickly `larkspur view` hands a frame to its page: the time from a
request for /TOKEN/frame/I to the last byte of its answer, over one kept-open
connection, for frames shown the first time (read and decoded) and again
(from the cache), from a recording's files and from a converted OUT.

    python3 bench/viewer_benchmark.py --work DIR [--frames 60] [--quick]

Figures are medians, printed for information; nothing fails on a clock.
"""

from __future__ import annotations

import argparse
import http.client
import pathlib
import shutil
import statistics
import sys
import time
import urllib.parse

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import larkspur_frames as lf  # noqa: E402
from frame_writer import sample_frame  # noqa: E402
from larkspur_frames.viewer import Viewer, open_view_source  # noqa: E402


def fetch_times(viewer: Viewer, positions: list[int]) -> list[float]:
    """Seconds of each frame's request, in order, on one connection."""
    address = urllib.parse.urlsplit(viewer.url)
    connection = http.client.HTTPConnection(address.hostname, address.port)
    seconds = []
    try:
        for position in positions:
            start = time.perf_counter()
            connection.request("GET", f"{address.path}frame/{position}")
            response = connection.getresponse()
            body = response.read()
            seconds.append(time.perf_counter() - start)
            assert response.status == 200 and len(body) == 2 * 240 * 320 * 2, response.status
    finally:
        connection.close()
    return seconds


def measure(source: pathlib.Path, count: int) -> tuple[float, float]:
    """Median milliseconds of a frame's first showing and of a later one."""
    with Viewer(open_view_source(source)).start() as viewer:
        # The summary decoded up to 16 frames; the first showings are the others.
        fresh = [position for position in range(count) if position not in viewer.cache.kept]
        first = fetch_times(viewer, fresh)
        again = fetch_times(viewer, list(range(count)) * 3)
    return 1000 * statistics.median(first), 1000 * statistics.median(again)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", type=pathlib.Path, required=True)
    parser.add_argument("--frames", type=int, default=60)
    parser.add_argument("--quick", action="store_true", help="20 frames")
    args = parser.parse_args()
    count = 20 if args.quick else max(args.frames, 20)
    shutil.rmtree(args.work, ignore_errors=True)
    recording = args.work / "recording"
    recording.mkdir(parents=True)
    for index in range(count):
        (recording / f"f{index:05d}.raw").write_bytes(sample_frame(index % 12 + 1))
    out = args.work / "out"
    lf.convert(recording, out, intrinsics=(525.0, 520.0, 159.5, 119.5), depth_scale=1000.0)
    print(f"{'source':<26} {'first showing':>14} {'shown again':>12}   (median ms a frame, {count} frames)")
    for name, source in (("frame files", recording), ("converted OUT, as stored", out)):
        first, again = measure(source, count)
        print(f"{name:<26} {first:>11.2f} ms {again:>9.2f} ms")


if __name__ == "__main__":
    main()
