"""Batch conversion of a recording: `larkspur convert` with one and two
threads, a Python loop of larkspur.convert_file, and a multiprocessing.Pool(2)
of numpy + OpenCV, all on the same frames; then the resident size of a process
that converts a large folder three times.

    python3 bench/recordings_benchmark.py --work DIR [--frames 500] [--rss-frames 2000] [--rounds 3] [--quick]

Each candidate runs as a whole process, the candidates in turns within each
round, the order rotating, and the table shows medians. Frames/s comes from
the time each process spends on the frames (after its imports); the
whole-process figure is shown beside it. Targets are printed for information,
never judged as a failure.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

DISTINCT_FRAMES = 10
ALPHA, BETA = 0.0, 0.0625

LOOP_SCRIPT = """
import os, sys, time
import larkspur
paths = [os.path.join(sys.argv[1], name, "frame.raw") for name in sorted(os.listdir(sys.argv[1]))]
start = time.perf_counter()
for path in paths:
    larkspur.convert_file(path, {alpha}, {beta})
print(f"{{len(paths)}} frames in {{time.perf_counter() - start:.4f}} s")
"""


def make_frames(work: pathlib.Path, count: int) -> tuple:
    """A folder of `count` frame files and, for convert_file, one folder per
    frame; DISTINCT_FRAMES different frames, hard-linked over and over."""
    from frame_writer import sample_frame

    originals = work / "originals"
    originals.mkdir(parents=True, exist_ok=True)
    for seed in range(DISTINCT_FRAMES):
        (originals / f"{seed}.raw").write_bytes(sample_frame(seed + 1))
    folder = work / f"recording-{count}"
    per_frame = work / f"per-frame-{count}"
    for target in (folder, per_frame):
        shutil.rmtree(target, ignore_errors=True)
        target.mkdir()
    for index in range(count):
        original = originals / f"{index % DISTINCT_FRAMES}.raw"
        os.link(original, folder / f"f{index:05d}.raw")
        (per_frame / f"f{index:05d}").mkdir()
        os.link(original, per_frame / f"f{index:05d}" / "frame.raw")
    return folder, per_frame


def pool_convert_one(job: tuple) -> None:
    """One frame with numpy and OpenCV, as a user would write it."""
    import cv2
    from python_benchmarks import numpy_planes

    path, out, name, level = job
    depth, grey, _ = numpy_planes(path)
    if not cv2.imwrite(os.path.join(out, "depth", name + ".tiff"), cv2.rotate(depth, cv2.ROTATE_90_CLOCKWISE)):
        raise OSError(f"{name}.tiff not written")
    colour = cv2.cvtColor(cv2.rotate(grey, cv2.ROTATE_90_CLOCKWISE), cv2.COLOR_GRAY2BGR)
    scaled = cv2.convertScaleAbs(colour, alpha=BETA, beta=ALPHA)
    if not cv2.imwrite(os.path.join(out, "grey", name + ".png"), scaled, [cv2.IMWRITE_PNG_COMPRESSION, level]):
        raise OSError(f"{name}.png not written")


def pool_main(folder: str, out: str, level: int) -> None:
    """The numpy + OpenCV candidate: a multiprocessing.Pool(2) over the folder,
    writing its PNGs at `level`."""
    import cv2  # noqa: F401  (imported before the clock starts, as larkspur's modules are)

    for kind in ("depth", "grey"):
        os.makedirs(os.path.join(out, kind), exist_ok=True)
    names = sorted(name[: -len(".raw")] for name in os.listdir(folder) if name.endswith(".raw"))
    jobs = [(os.path.join(folder, name + ".raw"), out, name, level) for name in names]
    start = time.perf_counter()
    with multiprocessing.Pool(2) as pool:
        pool.map(pool_convert_one, jobs, chunksize=16)
    print(f"{len(jobs)} frames in {time.perf_counter() - start:.4f} s")


def children_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_timed(command: list) -> tuple:
    """(seconds of the work as the process reports it, whole-process seconds,
    CPU seconds of the process and the processes it waited for)."""
    cpu = children_cpu()
    start = time.perf_counter()
    result = subprocess.run(command, capture_output=True, text=True, check=True)
    whole = time.perf_counter() - start
    last = result.stdout.strip().splitlines()[-1]
    # "converted N, ... in T s (R frames/s)" or "N frames in T s"
    seconds = float(last.split(" in ")[1].split(" s")[0])
    return seconds, whole, children_cpu() - cpu


def bench_throughput(work: pathlib.Path, frames: int, rounds: int, png_level: int) -> None:
    folder, per_frame = make_frames(work, frames)
    larkspur_command = [str(pathlib.Path(sys.executable).with_name("larkspur"))]
    if not os.path.exists(larkspur_command[0]):
        larkspur_command = [sys.executable, "-m", "larkspur_frames"]
    out = str(work / "out")
    candidates = {
        "larkspur convert -j 2": larkspur_command + ["convert", str(folder), "-o", out, "-j", "2", "--overwrite", "-q"],
        "larkspur convert -j 1": larkspur_command + ["convert", str(folder), "-o", out, "-j", "1", "--overwrite", "-q"],
        "loop of larkspur.convert_file": [
            sys.executable,
            "-c",
            LOOP_SCRIPT.format(alpha=ALPHA, beta=BETA),
            str(per_frame),
        ],
        "Pool(2) of numpy + cv2": [
            sys.executable,
            __file__,
            "--pool",
            str(folder),
            str(work / "pool-out"),
            str(png_level),
        ],
    }
    work_times: dict = {name: [] for name in candidates}
    whole_times: dict = {name: [] for name in candidates}
    cpu_times: dict = {name: [] for name in candidates}
    names = list(candidates)
    for round_number in range(rounds + 1):  # the first round warms the caches and is not counted
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            seconds, whole, cpu = run_timed(candidates[name])
            if round_number:
                work_times[name].append(seconds)
                whole_times[name].append(whole)
                cpu_times[name].append(cpu)
    rate = {name: frames / statistics.median(work_times[name]) for name in names}
    whole_rate = {name: frames / statistics.median(whole_times[name]) for name in names}
    cpu_rate = {name: frames / statistics.median(cpu_times[name]) for name in names}
    print(
        f"\nThroughput on {frames} frames ({DISTINCT_FRAMES} distinct), median of {rounds} rounds, "
        f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f} at the end"
    )
    print("  frames/s over the work's wall time, the whole process's wall time, and its CPU time")
    print(f"  {'candidate':<32} {'work':>9} {'whole':>9} {'CPU':>9}")
    for name in names:
        print(f"  {name:<32} {rate[name]:>9.1f} {whole_rate[name]:>9.1f} {cpu_rate[name]:>9.1f}")
    print(f"\n  {'comparison (ratio of frames/s)':<38} {'target':<9} {'work':>7} {'whole':>7} {'CPU':>7}   result")
    # Parallel speed-up shows in wall time; the single-threaded comparison is
    # judged on CPU time, which leaves out waiting for a core shared with others.
    rows = [
        ("-j 2 vs -j 1", "larkspur convert -j 2", "larkspur convert -j 1", 1.7, rate),
        ("-j 1 vs a loop of convert_file", "larkspur convert -j 1", "loop of larkspur.convert_file", 1 / 1.1, cpu_rate),
        ("-j 2 vs Pool(2) of numpy + cv2", "larkspur convert -j 2", "Pool(2) of numpy + cv2", 1.0, rate),
    ]
    for what, faster, slower, limit, judged in rows:
        ratios = [table[faster] / table[slower] for table in (rate, whole_rate, cpu_rate)]
        text = f">= {limit:.2f}x" if limit != 1.0 else "> 1.00x"
        ratio = judged[faster] / judged[slower]
        met = ratio >= limit if limit != 1.0 else ratio > 1.0
        judged_on = "work" if judged is rate else "CPU"
        print(
            f"  {what:<38} {text:<9} "
            + " ".join(f"{r:>6.2f}x" for r in ratios)
            + f"   {'met' if met else 'not met'} (on {judged_on})"
        )


def resident_bytes() -> int:
    """The current resident size, from /proc/self/statm (not the peak)."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def bench_memory(work: pathlib.Path, frames: int) -> None:
    import larkspur_frames as lf

    folder, _ = make_frames(work, frames)
    out = work / "rss-out"
    sizes = [resident_bytes()]
    for _ in range(3):
        start = time.perf_counter()
        report = lf.convert(folder, out, overwrite=True, jobs=2)
        seconds = time.perf_counter() - start
        assert report.converted == frames and not report.failed, report
        sizes.append(resident_bytes())
        print(f"  round {len(sizes) - 1}: {frames} frames in {seconds:.2f} s, resident {sizes[-1] / 2**20:.1f} MiB")
    growth = sizes[-1] - sizes[1]
    print(
        f"  resident before the first round {sizes[0] / 2**20:.1f} MiB; from the end of round 1 to the end of "
        f"round 3: {growth / 2**20:+.2f} MiB ({'flat' if abs(growth) < 4 * 2**20 else 'grew'})"
    )


def main() -> None:
    if len(sys.argv) == 5 and sys.argv[1] == "--pool":
        pool_main(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", required=True, help="a scratch directory (about 0.5 GB)")
    parser.add_argument("--frames", type=int, default=500)
    parser.add_argument("--rss-frames", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="100 and 300 frames, one round")
    parser.add_argument(
        "--png-level",
        type=int,
        choices=range(10),
        default=3,
        metavar="N",
        help="the PNG level of the numpy + cv2 candidate: larkspur's own, 3, by default "
        "(python_benchmarks.py finds it from larkspur's output)",
    )
    arguments = parser.parse_args()
    if arguments.quick:
        arguments.frames, arguments.rss_frames, arguments.rounds = 100, 300, 1
    work = pathlib.Path(arguments.work)
    work.mkdir(parents=True, exist_ok=True)
    import cv2
    import numpy

    print(f"Python {sys.version.split()[0]}, numpy {numpy.__version__}, cv2 {cv2.__version__}")
    bench_throughput(work, arguments.frames, arguments.rounds, arguments.png_level)
    print(f"\nResident size over three conversions of a {arguments.rss_frames}-frame folder (one process, 2 threads)")
    bench_memory(work, arguments.rss_frames)


if __name__ == "__main__":
    main()
