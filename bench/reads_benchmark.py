"""Reading one frame: read_frame, Recording[i] and decode_frame against the
least a read can cost, open + preadv into a buffer made once + close, and
the minor page faults each call causes once the process is warm.

    python3 bench/reads_benchmark.py [--rounds N]

The candidates are called in turns within one loop (timing.interleaved),
so their ratio is measured side by side. Faults are counted with getrusage
for the calling thread around each call, in a loop of their own after
warm-up rounds: the process's first calls fault their memory in once, and a
read that keeps reusing its memory faults no more after that. Run it in a fresh process, as
here: the main thread of a new interpreter is where returned memory used to
be faulted in again on every call.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import resource
import statistics
import sys
import tempfile

from timing import interleaved

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import larkspur_frames as lf  # noqa: E402
from frame_writer import sample_frame  # noqa: E402


def minor_faults() -> int:
    return resource.getrusage(resource.RUSAGE_THREAD).ru_minflt


def faults_per_call(candidates: dict, rounds: int, warmup: int = 200) -> dict[str, float]:
    """Minor page faults per call of each candidate, called in turns. Only
    counters are kept, so the loop's own memory does not grow meanwhile: a
    growing list of samples would put each call's Python objects on fresh
    pages and count those pages' first touch."""
    for _ in range(warmup):
        for call in candidates.values():
            call()
    counts = dict.fromkeys(candidates, 0)
    for _ in range(rounds):
        for name, call in candidates.items():
            before = minor_faults()
            call()
            counts[name] += minor_faults() - before
    return {name: count / rounds for name, count in counts.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        data = sample_frame(seed=3)
        path = os.path.join(work, "frame.raw")
        with open(path, "wb") as file:
            file.write(data)
        recording = lf.open_recording(path)
        buffer = bytearray(len(data))

        def plain_read() -> None:
            descriptor = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
            try:
                os.preadv(descriptor, [buffer], 0)
            finally:
                os.close(descriptor)

        candidates = {
            "open + preadv + close": plain_read,
            "read_frame(path)": lambda: lf.read_frame(path),
            "recording[0]": lambda: recording[0],
            "decode_frame(bytes)": lambda: lf.decode_frame(data),
        }
        faults = faults_per_call(candidates, args.rounds)
        samples = interleaved(candidates, args.rounds, warmup=100)

    times = {name: statistics.median(values) for name, values in samples.items()}
    baseline = times["open + preadv + close"]
    print(f"{'call':<24} {'median':>10} {'× open+preadv+close':>20} {'minor faults/call':>18}")
    for name, seconds in times.items():
        print(f"{name:<24} {seconds * 1e6:>7.1f} µs {seconds / baseline:>19.2f}× {faults[name]:>18.3f}")
    ratio = times["read_frame(path)"] / baseline
    print(f"target: read_frame ≤ 2× open + preadv + close: {ratio:.2f}×: {'met' if ratio <= 2 else 'not met'}")
    worst = max(faults[name] for name in ("read_frame(path)", "recording[0]", "decode_frame(bytes)"))
    print(f"target: 0 minor page faults per call in steady state: {worst:.3f}: {'met' if worst < 0.01 else 'not met'}")


if __name__ == "__main__":
    main()
