"""Benchmarks of larkspur_frames on the realistic sample frame, each against
what it replaces or what bounds it, measured side by side in one run.

    python3 bench/frames_benchmark.py [--work DIR] [--cpp-json FILE] [--quick]

Candidates of a comparison are called in turns within one loop (one call of
each per round, the order rotating), so they share the machine's state; the
table shows medians and their ratio. decode_frame is compared with its own
fastest call, and with the C++ decode when --cpp-json gives Google
Benchmark's JSON output of bench/decode_benchmark.cpp (tools/run_benchmarks.sh
passes it). Nothing here
fails on a clock: each target is printed as met or not met.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import pathlib
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
from timing import interleaved, medians  # noqa: E402

import larkspur  # noqa: E402
import larkspur_frames as lf  # noqa: E402
from frame_writer import sample_frame  # noqa: E402

ALPHA, BETA = 10.0, 0.125

rows: list[tuple[str, str, str, str, str, str]] = []  # what, median, against, its median, ratio, target


def median_times(candidates: dict, rounds: int, warmup: int = 5) -> dict[str, float]:
    """Median seconds of one call of each candidate, measured in turns."""
    return medians(interleaved(candidates, rounds, warmup))


def microseconds(seconds: float) -> str:
    return f"{seconds * 1e6:.1f} µs"


def add_row(
    what: str, median: str, against: str, its_median: str, ratio: float, ratio_text: str, target: str, met: bool
) -> None:
    rows.append(
        (what, median, against, its_median, f"{ratio:.2f}× {ratio_text}", f"{target}: {'met' if met else 'not met'}")
    )


def read_against_plain_read(path: str, rounds: int) -> None:
    def plain_read() -> bytes:
        with open(path, "rb") as file:
            return file.read()

    times = median_times({"read_frame": lambda: lf.read_frame(path), "read": plain_read}, rounds)
    ratio = times["read_frame"] / times["read"]
    add_row(
        "read_frame(path)",
        microseconds(times["read_frame"]),
        "open(path, 'rb').read()",
        microseconds(times["read"]),
        ratio,
        "the plain read",
        "≤ 2.5×",
        ratio <= 2.5,
    )


def read_against_lists(path: str, rounds: int) -> None:
    def through_lists():
        depth, grey, *info = larkspur.read_raw_file(path)
        return np.array(depth, dtype=np.uint16).reshape(240, 320), np.array(grey, dtype=np.uint16).reshape(240, 320)

    times = median_times({"read_frame": lambda: lf.read_frame(path), "lists": through_lists}, rounds)
    speedup = times["lists"] / times["read_frame"]
    add_row(
        "read_frame(path)",
        microseconds(times["read_frame"]),
        "read_raw_file + np.array of both planes",
        microseconds(times["lists"]),
        speedup,
        "faster",
        "≥ 20× faster",
        speedup >= 20,
    )


def cpp_decode_median(cpp_json: str | None) -> float | None:
    """Seconds of BM_decode_frame's median wall time, if the JSON holds it."""
    if not cpp_json or not os.path.exists(cpp_json):
        return None
    with open(cpp_json) as file:
        benchmarks = json.load(file)["benchmarks"]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    for benchmark in benchmarks:
        if benchmark.get("run_name") == "BM_decode_frame" and benchmark.get("aggregate_name") == "median":
            return benchmark["real_time"] * scale[benchmark["time_unit"]]
    return None


def decode_against_native(data: bytes, rounds: int, cpp_json: str | None) -> None:
    samples = []
    for round_ in range(5 + rounds):
        start = time.perf_counter()
        lf.decode_frame(data)
        if round_ >= 5:
            samples.append(time.perf_counter() - start)
    median = statistics.median(samples)
    # The C++ figure comes from another process run at another time; the
    # fastest call of this run is measured alongside the median.
    against = [(f"decode_frame's fastest of {rounds} calls", min(samples))]
    native = cpp_decode_median(cpp_json)
    if native is not None:
        against.append(("C++ decode_frame (decode_benchmark median)", native))
    for what, base in against:
        overhead = median - base
        rows.append(
            (
                "decode_frame(bytes)",
                microseconds(median),
                what,
                microseconds(base),
                f"{overhead * 1e6:+.1f} µs ({median / base:.2f}×)",
                f"within 2 µs: {'met' if overhead <= 2e-6 else 'not met'}",
            )
        )


def read_and_write(paths: list[str], directory: str) -> None:
    for path in paths:
        lf.read_frame(path).write_images(directory, ALPHA, BETA)


def frames_per_second(paths: list[list[str]], directories: list[str]) -> float:
    threads = [threading.Thread(target=read_and_write, args=(mine, out)) for mine, out in zip(paths, directories)]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return sum(len(mine) for mine in paths) / (time.perf_counter() - start)


def two_threads_against_one(work: pathlib.Path, data: bytes, frames: int, rounds: int) -> None:
    paths = []
    for thread in range(2):
        folder = work / f"thread{thread}"
        folder.mkdir(parents=True, exist_ok=True)
        paths.append([str(folder / f"frame{i}.raw") for i in range(frames)])
        for path in paths[-1]:
            pathlib.Path(path).write_bytes(data)
    outputs = [str(work / f"thread{thread}") for thread in range(2)]
    rates: dict[str, list[float]] = {"one": [], "two": []}
    for round_ in range(1 + rounds):
        order = ["one", "two"] if round_ % 2 else ["two", "one"]
        for name in order:
            if name == "one":
                rate = frames_per_second(paths[:1], outputs[:1])
            else:
                rate = frames_per_second(paths, outputs)
            if round_ > 0:
                rates[name].append(rate)
    one, two = statistics.median(rates["one"]), statistics.median(rates["two"])
    add_row(
        "2 threads: read_frame + write_images",
        f"{two:.0f} frames/s",
        "1 thread doing the same",
        f"{one:.0f} frames/s",
        two / one,
        "the frames/s",
        "≥ 1.7×",
        two / one >= 1.7,
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", help="a folder for the frame files and images (default: a temporary one)")
    parser.add_argument("--cpp-json", help="Google Benchmark JSON output of decode_benchmark")
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for a smoke test")
    arguments = parser.parse_args()
    rounds = 40 if arguments.quick else 400
    with tempfile.TemporaryDirectory() as scratch:
        work = pathlib.Path(arguments.work or scratch)
        work.mkdir(parents=True, exist_ok=True)
        data = sample_frame()
        path = str(work / "frame.raw")
        pathlib.Path(path).write_bytes(data)
        gc.disable()
        try:
            read_against_plain_read(path, rounds)
            read_against_lists(path, max(rounds // 4, 10))
            decode_against_native(data, rounds * 5, arguments.cpp_json)
            gc.enable()
            two_threads_against_one(
                work / "threads", data, frames=10 if arguments.quick else 40, rounds=3 if arguments.quick else 7
            )
        finally:
            gc.enable()

    print(f"larkspur_frames on the sample frame; CPUs available: {len(os.sched_getaffinity(0))}")
    header = ("what", "median", "compared with", "its median", "ratio", "target")
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    print("| " + " | ".join(text.ljust(width) for text, width in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (width + 2) for width in widths) + "|")
    for row in rows:
        print("| " + " | ".join(text.ljust(width) for text, width in zip(row, widths)) + " |")


if __name__ == "__main__":
    main()
