"""Start-up cost of larkspur: each import and command as a whole process,
against a bare Python, in wall time and peak RSS.

    python3 bench/import_benchmark.py [--python PYTHON] [--runs N]

PYTHON (default: this one) is the interpreter of the installation to measure,
e.g. a venv holding the wheel; its `larkspur` script is taken from beside it.
The candidates run in turns, one run of each per round, so they share the
machine's state; each figure is the median over the rounds. Nothing fails on a
clock: the targets are printed as "met" / "not met" for information.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import subprocess
import time
from typing import Optional

# (label, arguments after the interpreter, or None for the larkspur script,
# target over bare Python: milliseconds, megabytes or None)
CANDIDATES = [
    ("bare python", ["-c", "pass"], None),
    ("import larkspur", ["-c", "import larkspur"], (15.0, 5.0)),
    ("import larkspur_frames", ["-c", "import larkspur_frames"], None),
    ("larkspur_frames.read_frame", ["-c", "import larkspur_frames; larkspur_frames.read_frame"], None),
    ("larkspur --version", None, None),
    ("larkspur frobnicate (usage error)", None, None),
    ("larkspur convert --alpha x (usage error)", None, None),
]
SCRIPT_ARGUMENTS = {
    "larkspur --version": ["--version"],
    "larkspur frobnicate (usage error)": ["frobnicate"],
    "larkspur convert --alpha x (usage error)": ["convert", "x.raw", "--alpha", "x"],
}
COMMAND_TARGET_MS = 150.0


# Appended to each Python candidate: its peak RSS, read from its own memory
# map. The figure that wait4() gives a child is floored at the RSS of the
# process that forked it, this benchmark.
PEAK_PROBE = "\nprint(next(line for line in open('/proc/self/status') if line.startswith('VmHWM')))"


def run_once(command: list[str], probes_peak: bool) -> tuple[float, Optional[float]]:
    """Wall seconds of one run of `command`, and the peak RSS in MB (10^6
    bytes) that it prints when `probes_peak`."""
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    elapsed = time.perf_counter() - start
    if not probes_peak:
        return elapsed, None
    kilobytes = int(result.stdout.split()[-2])  # "VmHWM:   15640 kB"
    return elapsed, kilobytes * 1024 / 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=os.environ.get("PYTHON", "python3"))
    parser.add_argument("--runs", type=int, default=21)
    options = parser.parse_args()
    python = options.python
    script = str(pathlib.Path(python).parent / "larkspur")
    if not os.access(script, os.X_OK):
        raise SystemExit(f"no larkspur script beside {python}")

    commands = {
        label: [python, arguments[0], arguments[1] + PEAK_PROBE]
        if arguments is not None
        else [script, *SCRIPT_ARGUMENTS[label]]
        for label, arguments, _ in CANDIDATES
    }
    probes = {label: arguments is not None for label, arguments, _ in CANDIDATES}
    times: dict[str, list[float]] = {label: [] for label in commands}
    rss: dict[str, list[float]] = {label: [] for label in commands}
    for label, command in commands.items():  # a warm-up run each
        run_once(command, probes[label])
    labels = list(commands)
    for round_number in range(options.runs):
        shift = round_number % len(labels)
        for label in labels[shift:] + labels[:shift]:
            elapsed, peak = run_once(commands[label], probes[label])
            times[label].append(elapsed * 1000)
            if peak is not None:
                rss[label].append(peak)

    bare_ms = statistics.median(times["bare python"])
    bare_mb = statistics.median(rss["bare python"])
    print(f"{python}: medians of {options.runs} runs")
    print(f"{'':42} {'ms':>8} {'+ms':>8} {'MB':>8} {'+MB':>8}  target")
    for label, _, target in CANDIDATES:
        ms = statistics.median(times[label])
        memory = f"{'-':>8} {'-':>8}"
        if rss[label]:
            mb = statistics.median(rss[label])
            memory = f"{mb:8.1f} {mb - bare_mb:+8.1f}"
        verdict = ""
        if target is not None:
            met = ms - bare_ms <= target[0] and mb - bare_mb <= target[1]
            verdict = f"+{target[0]:g} ms, +{target[1]:g} MB: {'met' if met else 'not met'}"
        elif label.startswith("larkspur "):
            verdict = f"{COMMAND_TARGET_MS:g} ms: {'met' if ms <= COMMAND_TARGET_MS else 'not met'}"
        print(f"{label:42} {ms:8.1f} {ms - bare_ms:+8.1f} {memory}  {verdict}")


if __name__ == "__main__":
    main()
