"""What the dataset index costs and saves: `convert -j 2` with the index
against the same conversion with the index's writes left out, the resume of an
up-to-date OUT, and how soon Ctrl-C ends a conversion with many threads.

    python3 bench/dataset_benchmark.py --work DIR [--frames 2000] [--rounds 3]

Each conversion runs as a whole process into a fresh OUT, the two candidates
in turns, the order rotating; the table shows medians. Targets are printed for
information, never judged as a failure.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))

DISTINCT_FRAMES = 10

CONVERT_SCRIPT = """
import sys, time
import larkspur_frames as lf
from larkspur_frames import conversion
if sys.argv[3] == "without":
    conversion.write_index = lambda *arguments: None
start = time.perf_counter()
report = lf.convert(sys.argv[1], sys.argv[2], jobs=int(sys.argv[4]))
seconds = time.perf_counter() - start
assert not report.failed, report.failed
print(report.converted, report.skipped, seconds)
"""


def make_recording(work: pathlib.Path, count: int) -> pathlib.Path:
    """`count` frame files, DISTINCT_FRAMES different frames hard-linked over and over."""
    from frame_writer import sample_frame

    originals = work / "originals"
    originals.mkdir(parents=True, exist_ok=True)
    for seed in range(DISTINCT_FRAMES):
        (originals / f"{seed}.raw").write_bytes(sample_frame(seed + 1))
    folder = work / f"recording-{count}"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir()
    for index in range(count):
        os.link(originals / f"{index % DISTINCT_FRAMES}.raw", folder / f"f{index:05d}.raw")
    return folder


def timed_convert(source: pathlib.Path, out: pathlib.Path, candidate: str, jobs: int) -> tuple:
    """(converted, skipped, seconds inside convert, seconds of the whole process)."""
    start = time.perf_counter()
    result = subprocess.run([sys.executable, "-c", CONVERT_SCRIPT, str(source), str(out), candidate, str(jobs)],
                            capture_output=True, text=True, check=True)
    whole = time.perf_counter() - start
    converted, skipped, seconds = result.stdout.split()
    return int(converted), int(skipped), float(seconds), whole


def bench_index_cost(source: pathlib.Path, work: pathlib.Path, frames: int, rounds: int) -> None:
    rates: dict = {"with the index": [], "index writes left out": []}
    candidates = {"with the index": "with", "index writes left out": "without"}
    for round_number in range(rounds):
        order = list(candidates)[round_number % 2 :] + list(candidates)[: round_number % 2]
        for label in order:
            out = work / "out"
            shutil.rmtree(out, ignore_errors=True)
            converted, _, seconds, _ = timed_convert(source, out, candidates[label], 2)
            assert converted == frames
            rates[label].append(frames / seconds)
    print(f"convert -j 2, {frames} frames, median of {rounds} rounds:")
    for label, values in rates.items():
        print(f"  {label:24s} {statistics.median(values):8.1f} frames/s   (rounds: "
              f"{', '.join(f'{value:.1f}' for value in values)})")
    with_index = statistics.median(rates["with the index"])
    without = statistics.median(rates["index writes left out"])
    print(f"  cost of the index: {100 * (1 - with_index / without):+.2f} %   (target: at most 2 %)")


def bench_resume(source: pathlib.Path, work: pathlib.Path, frames: int, rounds: int) -> None:
    out = work / "out"
    shutil.rmtree(out, ignore_errors=True)
    timed_convert(source, out, "with", 2)
    inside, whole_process = [], []
    for _ in range(rounds):
        converted, skipped, seconds, whole = timed_convert(source, out, "with", 2)
        assert (converted, skipped) == (0, frames)
        inside.append(seconds)
        whole_process.append(whole)
    command = []
    for _ in range(rounds):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-m", "larkspur_frames", "convert", str(source), "-o", str(out), "-q"],
                       capture_output=True, check=True)
        command.append(time.perf_counter() - start)
    print(f"resume of an up-to-date OUT of {frames} frames, median of {rounds}:")
    print(f"  convert() call        {statistics.median(inside):.3f} s")
    print(f"  whole process         {statistics.median(whole_process):.3f} s")
    print(f"  larkspur convert      {statistics.median(command):.3f} s   (target: under 1 s)")


def bench_interrupt(source: pathlib.Path, work: pathlib.Path, rounds: int) -> None:
    print("Ctrl-C to exit, after 20 images, median of", rounds)
    for jobs in (8, 32, 64):
        latencies = []
        for _ in range(rounds):
            out = work / "out"
            shutil.rmtree(out, ignore_errors=True)
            child = subprocess.Popen([sys.executable, "-m", "larkspur_frames", "convert", str(source), "-o", str(out),
                                      "-j", str(jobs), "-q"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
            while child.poll() is None:
                if (out / "grey").is_dir() and len(os.listdir(out / "grey")) >= 20:
                    break
                time.sleep(0.002)
            start = time.perf_counter()
            child.send_signal(signal.SIGINT)
            child.wait()
            latencies.append(time.perf_counter() - start)
            assert child.returncode == 130, child.returncode
        print(f"  -j {jobs:<3d} {statistics.median(latencies):.3f} s   (rounds: "
              f"{', '.join(f'{value:.3f}' for value in latencies)}; target: within 1 s)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", type=pathlib.Path, required=True)
    parser.add_argument("--frames", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    source = make_recording(args.work, args.frames)
    bench_index_cost(source, args.work, args.frames, args.rounds)
    bench_resume(source, args.work, args.frames, args.rounds)
    bench_interrupt(source, args.work, args.rounds)


if __name__ == "__main__":
    main()
