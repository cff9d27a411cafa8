"""Batch conversion per core: the images written by larkspur.convert_file
(OpenCV's encoders, the conversion as it was) against Frame.write_image_files
with its defaults and each format option, side by side in one run; bytes per
frame; read_frame and decode_frame against reading the bytes.

    python3 bench/encoders_benchmark.py [--work DIR] [--quick] [--json FILE] [--baseline FILE]

Every figure is thread CPU time (time.thread_time), which counts what the
kernel does for the thread as well: page faults, file writes and renames.
Candidates run in turns within one loop, the order rotating each round, so
they share the machine's state; the tables show medians. Minor page faults
are counted per call (getrusage of the thread). --json writes the figures;
--baseline reads such a file from a run on another build (the one before
this change, say) and prints this run's read and decode figures against it.
Nothing fails on a clock: each target is printed as met or not met.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import resource
import sys
import tempfile
import time
from collections.abc import Callable

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
from timing import interleaved, medians  # noqa: E402

import larkspur  # noqa: E402
import larkspur_frames as lf  # noqa: E402
from frame_writer import sample_frame  # noqa: E402

ALPHA, BETA = 0.0, 0.0625
DISTINCT_FRAMES = 8

OPTIONS = {
    "defaults (tiff, 3 channels, small)": {},
    "depth_format='png'": {"depth_format": "png"},
    "grey_channels=1": {"grey_channels": 1},
    "compression='fast'": {"compression": "fast"},
    "grey_channels=1, compression='fast'": {"grey_channels": 1, "compression": "fast"},
    "depth_format='png', grey_channels=1, compression='fast'": {
        "depth_format": "png",
        "grey_channels": 1,
        "compression": "fast",
    },
}
TODAY = "convert_file (OpenCV: LZW TIFF, libpng)"


def thread_faults() -> int:
    return resource.getrusage(resource.RUSAGE_THREAD).ru_minflt


def per_call(calls: list[Callable[[], object]]) -> tuple[float, float]:
    """Thread CPU seconds and minor faults per call, over one pass of `calls`."""
    faults = thread_faults()
    start = time.thread_time()
    for call in calls:
        call()
    elapsed = time.thread_time() - start
    return elapsed / len(calls), (thread_faults() - faults) / len(calls)


def cpu_and_faults(candidates: dict[str, list[Callable[[], object]]], rounds: int) -> dict[str, tuple[float, float]]:
    """Median thread CPU and faults per call of each candidate, measured in turns."""
    return medians(interleaved(candidates, rounds, measure=per_call))


def print_table(header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    for row in [header, ["-" * width for width in widths], *rows]:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())


def met(condition: bool) -> str:
    return "met" if condition else "not met"


def conversion(work: pathlib.Path, frames: int, rounds: int) -> dict:
    datas = [sample_frame(seed) for seed in range(1, DISTINCT_FRAMES + 1)]
    sources = []
    for index in range(frames):
        folder = work / "frames" / str(index)
        folder.mkdir(parents=True)
        sources.append(folder / "frame.raw")
        sources[-1].write_bytes(datas[index % DISTINCT_FRAMES])

    def today(source: pathlib.Path) -> Callable[[], object]:
        return lambda: larkspur.convert_file(str(source), ALPHA, BETA)

    def batch(source: pathlib.Path, out: pathlib.Path, formats: dict) -> Callable[[], object]:
        depth = out / f"depth.{formats.get('depth_format', 'tiff')}"
        grey = out / "grey.png"
        return lambda: lf.read_frame(source).write_image_files(depth, grey, ALPHA, BETA, **formats)

    candidates = {TODAY: [today(source) for source in sources]}
    outputs: dict[str, list[pathlib.Path]] = {TODAY: [source.parent for source in sources]}
    for number, (name, formats) in enumerate(OPTIONS.items()):
        outs = [work / f"out{number}" / str(index) for index in range(frames)]
        for out in outs:
            out.mkdir(parents=True)
        candidates[name] = [batch(source, out, formats) for source, out in zip(sources, outs)]
        outputs[name] = outs
    figures = cpu_and_faults(candidates, rounds)

    def bytes_per_frame(name: str) -> float:
        folders = outputs[name]
        return sum(
            path.stat().st_size for folder in folders for path in folder.iterdir() if path.suffix in (".tiff", ".png")
        ) / len(folders)

    sizes = {name: bytes_per_frame(name) for name in candidates}
    base_cpu, base_bytes = figures[TODAY][0], sizes[TODAY]
    print(
        f"== Conversion of {frames} frame files ({DISTINCT_FRAMES} distinct sample frames), "
        f"alpha {ALPHA}, beta {BETA}; median of {rounds} rounds"
    )
    rows = []
    for name in candidates:
        cpu, faults = figures[name]
        rows.append(
            [
                name,
                f"{cpu * 1e3:.2f} ms",
                f"{1 / cpu:.0f}",
                f"{base_cpu / cpu:.2f}×",
                f"{faults:.0f}",
                f"{sizes[name] / 1e3:.1f} kB",
                f"{sizes[name] / base_bytes:.2f}×",
            ]
        )
    print_table(
        ["images", "CPU/frame", "frames/s per core", "speed vs today", "faults/frame", "bytes/frame", "bytes vs today"],
        rows,
    )
    defaults = next(iter(OPTIONS))
    fastest = max(OPTIONS, key=lambda name: base_cpu / figures[name][0])
    default_speed = base_cpu / figures[defaults][0]
    fastest_speed = base_cpu / figures[fastest][0]
    print(
        f"target: defaults ≥ 1.7× today's frames/s per core at no more bytes: {default_speed:.2f}×, "
        f"{sizes[defaults] / base_bytes:.2f}× the bytes: "
        f"{met(default_speed >= 1.7 and sizes[defaults] <= base_bytes)}"
    )
    print(f"target: fastest option ≥ 4× today's: {fastest} at {fastest_speed:.2f}×: {met(fastest_speed >= 4)}")
    return {name: {"cpu": figures[name][0], "faults": figures[name][1], "bytes": sizes[name]} for name in candidates}


def reading(work: pathlib.Path, calls: int, rounds: int, baseline: dict | None) -> dict:
    data = sample_frame(1)
    path = work / "read.raw"
    path.write_bytes(data)

    def plain_read() -> bytes:
        with open(path, "rb") as file:
            return file.read()

    candidates = {
        "open(path, 'rb').read()": [plain_read] * calls,
        "read_frame(path)": [lambda: lf.read_frame(path)] * calls,
        "decode_frame(bytes)": [lambda: lf.decode_frame(data)] * calls,
    }
    figures = cpu_and_faults(candidates, rounds)
    print(f"== Reading and decoding one frame; median of {rounds} rounds of {calls} calls")
    rows = []
    for name, (cpu, faults) in figures.items():
        row = [name, f"{cpu * 1e6:.1f} µs", f"{faults:.1f}"]
        if baseline and name in baseline:
            row.append(
                f"{baseline[name]['cpu'] * 1e6:.1f} µs, {baseline[name]['faults']:.1f} faults "
                f"({cpu / baseline[name]['cpu']:.2f}×)"
            )
        rows.append(row)
    print_table(["call", "CPU/call", "faults/call"] + (["baseline run"] if baseline else []), rows)
    ratio = figures["read_frame(path)"][0] / figures["open(path, 'rb').read()"][0]
    print(f"target: read_frame(path) ≤ 2.5× the plain read: {ratio:.2f}×: {met(ratio <= 2.5)}")
    if baseline and "decode_frame(bytes)" in baseline:
        decode_ratio = figures["decode_frame(bytes)"][0] / baseline["decode_frame(bytes)"]["cpu"]
        print(f"target: decode_frame ≤ 0.8× the baseline run's: {decode_ratio:.2f}×: {met(decode_ratio <= 0.8)}")
    return {name: {"cpu": cpu, "faults": faults} for name, (cpu, faults) in figures.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", type=pathlib.Path, help="scratch directory (default: a new temporary one)")
    parser.add_argument("--quick", action="store_true", help="fewer frames and rounds, for a smoke test")
    parser.add_argument("--json", type=pathlib.Path, help="write the figures here")
    parser.add_argument("--baseline", type=pathlib.Path, help="figures of another build's run, to compare with")
    parser.add_argument("--only-reading", action="store_true", help="skip the conversion (for an older build)")
    args = parser.parse_args()
    baseline = json.loads(args.baseline.read_text())["reading"] if args.baseline else None
    with tempfile.TemporaryDirectory() as scratch:
        work = args.work or pathlib.Path(scratch)
        work.mkdir(parents=True, exist_ok=True)
        figures = {}
        if not args.only_reading:
            figures["conversion"] = conversion(work, frames=8 if args.quick else 40, rounds=3 if args.quick else 7)
        figures["reading"] = reading(
            work, calls=50 if args.quick else 400, rounds=3 if args.quick else 9, baseline=baseline
        )
    if args.json:
        args.json.write_text(json.dumps(figures, indent=1))


if __name__ == "__main__":
    main()
