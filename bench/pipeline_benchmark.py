"""Frames for data pipelines: Recording.stack against the per-frame loop
into a preallocated array, and Frame.points against the same pinhole
computation in NumPy.

    python3 bench/pipeline_benchmark.py --work DIR [--frames 1000] [--rounds 7] [--quick]

The recordings are a folder of hard-linked frame files and one stream file,
each of --frames realistic frames (ten different ones over and over), read
from the page cache. Candidates run in turns within each round, the order
rotating, and the table shows medians of thread CPU time and their ratio. Targets are printed
as met or not met, never judged as a failure.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
from timing import interleaved, medians, thread_cpu_seconds  # noqa: E402

import larkspur_frames as lf  # noqa: E402
from frame_writer import sample_frame  # noqa: E402

DISTINCT_FRAMES = 10
INTRINSICS = (525.0, 525.0, 159.5, 119.5)


def median_times(candidates: dict, rounds: int, warmup: int = 1) -> dict[str, float]:
    """Median thread CPU seconds of one call of each candidate, measured in
    turns: stack and points work in the calling thread, and CPU time leaves
    out the waits that other load on the machine causes."""
    return medians(interleaved(candidates, rounds, warmup, measure=thread_cpu_seconds))


def make_recordings(work: pathlib.Path, count: int) -> tuple[pathlib.Path, pathlib.Path]:
    frames = [sample_frame(seed + 1) for seed in range(DISTINCT_FRAMES)]
    folder = work / f"folder-{count}"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for seed, data in enumerate(frames):
        (folder / f"f{seed:05d}.raw").write_bytes(data)
    for index in range(DISTINCT_FRAMES, count):
        os.link(folder / f"f{index % DISTINCT_FRAMES:05d}.raw", folder / f"f{index:05d}.raw")
    stream = work / f"stream-{count}.bin"
    with open(stream, "wb") as file:
        for index in range(count):
            file.write(frames[index % DISTINCT_FRAMES])
    return folder, stream


def per_frame_loop(recording: lf.Recording, out: np.ndarray) -> None:
    for index, frame in enumerate(recording):
        out[index] = frame.depth


def numpy_points(frame: lf.Frame) -> np.ndarray:
    fx, fy, cx, cy = INTRINSICS
    depth = frame.depth
    rows, columns = np.nonzero(depth)
    z = depth[rows, columns].astype(np.float32)
    return np.stack(
        [(columns - np.float32(cx)) * z / np.float32(fx), (rows - np.float32(cy)) * z / np.float32(fy), z], axis=-1
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", required=True, type=pathlib.Path)
    parser.add_argument("--frames", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="200 frames, 3 rounds")
    args = parser.parse_args()
    count, rounds = (200, 3) if args.quick else (args.frames, args.rounds)
    folder, stream = make_recordings(args.work, count)

    print(f"{'what':<44} {'median':>10} {'loop':>10} {'stack/loop speed':>17}  target")
    for kind, path in (("folder", folder), ("stream", stream)):
        recording = lf.open_recording(path)
        out = np.empty((len(recording), 240, 320), np.uint16)
        times = median_times(
            {"stack": lambda: recording.stack(out=out), "loop": lambda: per_frame_loop(recording, out)}, rounds
        )
        speed = times["loop"] / times["stack"]
        print(
            f"{f'stack of {count} frames of a {kind}':<44} {times['stack'] * 1e3:>8.1f} ms "
            f"{times['loop'] * 1e3:>7.1f} ms {speed:>16.2f}×  ≥ 0.9×: {'met' if speed >= 0.9 else 'not met'}"
        )

    frame = lf.read_frame(folder / "f00000.raw")
    assert np.allclose(frame.points(*INTRINSICS), numpy_points(frame), rtol=1e-5)
    point_rounds = 50 * rounds
    times = median_times(
        {"points": lambda: frame.points(*INTRINSICS), "numpy": lambda: numpy_points(frame)}, point_rounds, warmup=10
    )
    speed = times["numpy"] / times["points"]
    print(
        f"{'Frame.points, one frame (NumPy: loop column)':<44} {times['points'] * 1e6:>7.0f} µs "
        f"{times['numpy'] * 1e6:>7.0f} µs {speed:>16.2f}×  faster than NumPy: {'met' if speed > 1 else 'not met'}"
    )


if __name__ == "__main__":
    main()
