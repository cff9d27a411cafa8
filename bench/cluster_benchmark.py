"""Conversion of one recording on a Dask cluster of two worker processes on
loopback, beside a local run with one thread and with two threads.

    python3 bench/cluster_benchmark.py --work DIR [--frames 600] [--rounds 3]

The three candidates take turns within each round, their order rotating, each
converting into a fresh output directory; the table shows the median frames/s
of each over the rounds, counted from the call of convert to its return. The
cluster is started once, before the first round. Needs larkspur[dask].
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import statistics
import sys
import time

import distributed

import larkspur_frames as lf

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import frame_writer  # noqa: E402

DISTINCT_FRAMES = 10


def make_recording(root: pathlib.Path, frames: int) -> pathlib.Path:
    recording = root / "recording"
    if recording.exists():
        shutil.rmtree(recording)
    recording.mkdir(parents=True)
    originals = []
    for seed in range(DISTINCT_FRAMES):
        original = root / f"original-{seed}.raw"
        original.write_bytes(frame_writer.sample_frame(seed + 1))
        originals.append(original)
    for index in range(frames):
        os.link(originals[index % DISTINCT_FRAMES], recording / f"f{index:05d}.raw")
    return recording


def timed(convert, out: pathlib.Path) -> float:
    if out.exists():
        shutil.rmtree(out)
    start = time.perf_counter()
    report = convert(out)
    seconds = time.perf_counter() - start
    assert not report.failed and report.skipped == 0, report
    return report.converted / seconds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", type=pathlib.Path, required=True)
    parser.add_argument("--frames", type=int, default=600)
    parser.add_argument("--rounds", type=int, default=3)
    options = parser.parse_args()
    recording = make_recording(options.work, options.frames)

    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=":0"
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        candidates = {
            "local, 1 thread": lambda out: lf.convert(recording, out, jobs=1),
            "local, 2 threads": lambda out: lf.convert(recording, out, jobs=2),
            "Dask, 2 worker processes": lambda out: lf.convert(recording, out, executor=client.get_executor()),
        }
        rates: dict = {name: [] for name in candidates}
        names = list(candidates)
        for round_number in range(options.rounds):
            order = names[round_number % len(names) :] + names[: round_number % len(names)]
            for name in order:
                rates[name].append(timed(candidates[name], options.work / "out"))

    print(
        f"{options.frames} frames ({DISTINCT_FRAMES} distinct), median of {options.rounds} rounds, "
        f"{os.cpu_count()} CPUs, Python {sys.version.split()[0]}, Dask {distributed.__version__}"
    )
    one_thread = statistics.median(rates["local, 1 thread"])
    print(f"  {'candidate':<28}{'frames/s':>10}{'vs 1 thread':>14}")
    for name in names:
        rate = statistics.median(rates[name])
        print(f"  {name:<28}{rate:>10.1f}{rate / one_thread:>13.2f}x")


if __name__ == "__main__":
    main()
