"""Dataset.stack against reading the stored images one by one, on an OUT of
1,000 converted frames (made once in --work, resumed afterwards).

    python3 bench/stack_benchmark.py --work DIR [--frames 1000] [--rounds 3] [--quick]

Per plane: `dataset.stack(plane)`, the same images read one by one with the
dataset's reader and stacked (what a loop over paths does), and the frames
read one by one as DatasetFrames (both images each). Medians of rounds taken
in turns, and their ratios to the loop over paths; figures only.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from timing import interleaved, medians  # noqa: E402

import larkspur_frames as lf  # noqa: E402
from larkspur_frames import dataset as dataset_module  # noqa: E402

DISTINCT = 16  # distinct frames, repeated under many names


def make_out(work: pathlib.Path, count: int) -> pathlib.Path:
    from frame_writer import sample_frame

    source = work / "rec"
    source.mkdir(parents=True, exist_ok=True)
    frames = [sample_frame(seed) for seed in range(DISTINCT)]
    for index in range(count):
        path = source / f"f{index:05d}.raw"
        if not path.exists():
            path.write_bytes(frames[index % DISTINCT])
    out = work / "out"
    lf.convert(source, out, frames=slice(0, count))
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", type=pathlib.Path, required=True)
    parser.add_argument("--frames", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="a smoke run: 100 frames, one round")
    args = parser.parse_args()
    if args.quick:
        args.frames, args.rounds = 100, 1
    dataset = lf.open_dataset(make_out(args.work, args.frames))[: args.frames]
    print(f"{len(dataset)} frames, {os.cpu_count()} CPUs, images {dataset[0].depth.shape}")
    for plane in ("depth", "grey"):
        paths = [dataset.image_path(getattr(row, plane)) for row in dataset.rows]
        candidates = {
            "stack": lambda plane=plane: dataset.stack(plane),
            "paths one by one": lambda paths=paths: np.stack([dataset_module.read_image(path) for path in paths]),
            "frames one by one": lambda plane=plane: np.stack([getattr(item, plane) for item in dataset]),
        }
        assert np.array_equal(candidates["stack"](), candidates["paths one by one"]())
        figures = medians(interleaved(candidates, args.rounds))
        base = figures["paths one by one"]
        for name, seconds in figures.items():
            print(
                f"{plane:5} {name:18} {seconds:7.3f} s  {len(dataset) / seconds:8.1f} frames/s  "
                f"{seconds / base:5.2f} x the paths one by one"
            )


if __name__ == "__main__":
    main()
