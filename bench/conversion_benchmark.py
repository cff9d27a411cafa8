"""A fresh conversion with this tree's install against an older install, side
by side: `larkspur convert` of the same frames into an empty OUT, at the
defaults and at the fastest settings, with one thread and with two.

    python3 bench/conversion_benchmark.py --work DIR --old OLD [--frames 2000] [--rounds 3]

OLD is the older install: a virtual environment's folder or a Python
executable. This tree's install is the Python that runs the benchmark. The
recording is --frames hard links to 8 realistic frames (the sample scene with
seeds 1 to 8), read from the page cache. In each round every setting runs
once with each install, the order of the two rotating, each run a whole
process (start-up included) into an empty OUT, which is removed after it.
The first table holds the medians of frames per second of wall time and
their ratio, then each install's -j2 / -j1. The last holds frames per CPU
second of the process (user and system time of all its threads): on a
machine that other work keeps busy, wall time swings with that work, while
the CPU time a frame costs stays nearly put. The load average is printed
before and after. Figures only, no judgement.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
from timing import interleaved, medians  # noqa: E402

from frame_writer import sample_frame  # noqa: E402

DISTINCT_FRAMES = 8
SETTINGS = {
    "defaults": [],
    "`--compression fast --grey-channels 1`": ["--compression", "fast", "--grey-channels", "1"],
}
JOBS = (1, 2)


def python_of(install: str) -> str:
    """The Python executable of an install named by its venv folder or its executable."""
    path = pathlib.Path(install)
    return str(path / "bin" / "python3") if path.is_dir() else str(path)


def make_recording(work: pathlib.Path, count: int) -> pathlib.Path:
    """`count` hard links to the distinct frames; a recording of that size
    from an earlier run stays, so that its files keep their identity."""
    folder = work / f"frames-{count}"
    if folder.is_dir() and len(os.listdir(folder)) == count:
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    originals = [folder / f"f{seed:05d}.raw" for seed in range(DISTINCT_FRAMES)]
    for seed, original in enumerate(originals):
        original.write_bytes(sample_frame(seed + 1))
    for index in range(DISTINCT_FRAMES, count):
        os.link(originals[index % DISTINCT_FRAMES], folder / f"f{index:05d}.raw")
    return folder


class Conversion:
    """One install converting the recording into an empty OUT of its own."""

    def __init__(self, python: str, frames: pathlib.Path, out: pathlib.Path, arguments: list) -> None:
        self.command = [python, "-m", "larkspur_frames", "convert", str(frames), "-o", str(out), "-q", *arguments]
        self.out = out

    def __call__(self) -> tuple[float, float]:
        """Wall and CPU seconds of the conversion."""
        shutil.rmtree(self.out, ignore_errors=True)
        before = cpu_seconds_of_children()
        start = time.perf_counter()
        # The scratch folder as working directory: no tree's sources on the path.
        subprocess.run(self.command, check=True, capture_output=True, cwd=self.out.parent)
        seconds = time.perf_counter() - start
        cpu = cpu_seconds_of_children() - before
        shutil.rmtree(self.out, ignore_errors=True)
        return seconds, cpu


def cpu_seconds_of_children() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def load() -> str:
    return "load average %.2f, %.2f, %.2f" % os.getloadavg()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", type=pathlib.Path, required=True, help="scratch folder")
    parser.add_argument("--old", required=True, help="the older install: a venv folder or a Python executable")
    parser.add_argument("--frames", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    arguments = parser.parse_args()
    work = arguments.work.resolve()
    work.mkdir(parents=True, exist_ok=True)
    frames = make_recording(work, arguments.frames)
    installs = {"this tree": sys.executable, "old": python_of(arguments.old)}

    print(f"{arguments.frames} frames, {arguments.rounds} rounds; {load()}", flush=True)
    rates: dict[tuple[str, int], dict[str, float]] = {}
    cpu_rates: dict[tuple[str, int], dict[str, float]] = {}
    for label, options in SETTINGS.items():
        for jobs in JOBS:
            candidates = {
                name: Conversion(python, frames, work / f"out-{position}", [*options, "-j", str(jobs)])
                for position, (name, python) in enumerate(installs.items())
            }
            # The first run of each install warms the page cache and the imports, and is dropped.
            seconds = medians(interleaved(candidates, arguments.rounds, warmup=1, measure=Conversion.__call__))
            rates[label, jobs] = {name: arguments.frames / value[0] for name, value in seconds.items()}
            cpu_rates[label, jobs] = {name: arguments.frames / value[1] for name, value in seconds.items()}
            print(
                f"  {label} -j{jobs}: "
                + ", ".join(f"{name} {rate:.0f} fps" for name, rate in rates[label, jobs].items()),
                flush=True,
            )

    print(f"\nafter: {load()}\n")
    print("| settings | jobs | this tree | old | this / old |")
    print("|---|---|---|---|---|")
    for (label, jobs), rate in rates.items():
        print(
            f"| {label} | -j{jobs} | {rate['this tree']:.0f} fps | {rate['old']:.0f} fps | "
            f"{rate['this tree'] / rate['old']:.2f} |"
        )
    print("\n| settings | this tree -j2 / -j1 | old -j2 / -j1 |")
    print("|---|---|---|")
    for label in SETTINGS:
        ratios = [rates[label, 2][name] / rates[label, 1][name] for name in installs]
        print(f"| {label} | {ratios[0]:.2f} | {ratios[1]:.2f} |")
    print("\n| settings | jobs | this tree | old | this / old |  (frames per CPU second)")
    print("|---|---|---|---|---|")
    for (label, jobs), rate in cpu_rates.items():
        print(
            f"| {label} | -j{jobs} | {rate['this tree']:.0f} | {rate['old']:.0f} | "
            f"{rate['this tree'] / rate['old']:.2f} |"
        )


if __name__ == "__main__":
    main()
