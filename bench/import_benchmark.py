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


def run_once(command: list[str]) -> tuple[float, float]:
    """Wall seconds and peak RSS in MB (10^6 bytes) of one run of `command`."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    process.returncode = 0  # reaped above
    return elapsed, usage.ru_maxrss * 1024 / 1e6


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
        label: [python, *arguments] if arguments is not None else [script, *SCRIPT_ARGUMENTS[label]]
        for label, arguments, _ in CANDIDATES
    }
    times: dict[str, list[float]] = {label: [] for label in commands}
    rss: dict[str, list[float]] = {label: [] for label in commands}
    for label, command in commands.items():  # a warm-up run each
        run_once(command)
    labels = list(commands)
    for round_number in range(options.runs):
        shift = round_number % len(labels)
        for label in labels[shift:] + labels[:shift]:
            elapsed, peak = run_once(commands[label])
            times[label].append(elapsed * 1000)
            rss[label].append(peak)

    bare_ms = statistics.median(times["bare python"])
    bare_mb = statistics.median(rss["bare python"])
    print(f"{python}: medians of {options.runs} runs")
    print(f"{'':42} {'ms':>8} {'+ms':>8} {'MB':>8} {'+MB':>8}  target")
    for label, _, target in CANDIDATES:
        ms, mb = statistics.median(times[label]), statistics.median(rss[label])
        verdict = ""
        if target is not None:
            met = ms - bare_ms <= target[0] and mb - bare_mb <= target[1]
            verdict = f"+{target[0]:g} ms, +{target[1]:g} MB: {'met' if met else 'not met'}"
        elif label.startswith("larkspur "):
            verdict = f"{COMMAND_TARGET_MS:g} ms: {'met' if ms <= COMMAND_TARGET_MS else 'not met'}"
        print(f"{label:42} {ms:8.1f} {ms - bare_ms:+8.1f} {mb:8.1f} {mb - bare_mb:+8.1f}  {verdict}")


if __name__ == "__main__":
    main()
