"""Python-side benchmarks of larkspur on the realistic sample frame.

Run through tools/run_benchmarks.sh, which builds the C++ benchmark and the
helper module and passes their locations:

    python3 bench/python_benchmarks.py --work DIR [--helper-dir DIR]
        [--cpp-json FILE] [--sources TREE] [--png-level N] [--quick]

Every comparison times its candidates in turns within one loop (one call of
each per round, the order rotating), so they share the machine's state, and
reports medians. Nothing here fails on a clock: targets are printed as
"met" / "not met" for information.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import json
import os
import pathlib
import resource
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import cv2  # noqa: E402
from timing import interleaved, medians  # noqa: E402

import larkspur  # noqa: E402
from frame_writer import FRAME_SIZE, INFO_POSITION, sample_frame  # noqa: E402

DIVISOR = np.float32(3.597043)
ALPHA, BETA = 10.0, 0.125  # grey up to ~1830 in the sample scene -> 10..239

targets: list[tuple[str, str, str, str, bool]] = []  # (what, target, CPU ratio, wall ratio, met)


def png_compression_level(frame: str, work: pathlib.Path, helper) -> int | None:
    """The PNG level of larkspur's grey export, found from what it writes: the
    helper encodes the same pixels with the same OpenCV at each level, and the
    level whose file is byte for byte the module's is the one it uses."""
    if not helper:
        return None
    directory = work / "png_level"
    directory.mkdir(parents=True, exist_ok=True)
    source = directory / "frame.raw"
    source.write_bytes(pathlib.Path(frame).read_bytes())
    larkspur.convert_file(str(source), ALPHA, BETA)
    written = (directory / "grey.png").read_bytes()
    helper.prepare_images(str(source), ALPHA, BETA)
    for level in range(10):
        depth_path, grey_path = directory / "helper_depth.tiff", directory / "helper_grey.png"
        if helper.write_prepared(str(depth_path), str(grey_path), level) and grey_path.read_bytes() == written:
            return level
    return None


# --- the same jobs written with numpy (and OpenCV) as a user would ------------


def numpy_planes(path: str) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(depth, grey, raw depth) as 240 x 320 uint16 arrays."""
    with open(path, "rb") as file:
        data = file.read()
    if len(data) != FRAME_SIZE:
        raise ValueError("wrong frame length")
    # Three bytes hold two twelve-bit words: b0 | (b1 & 0xF) << 8 and b1 >> 4 | b2 << 4.
    b = np.frombuffer(data, dtype=np.uint8).reshape(-1, 3).astype(np.uint16)
    words = np.empty((b.shape[0], 2), dtype=np.uint16)
    words[:, 0] = b[:, 0] | (b[:, 1] & 0x0F) << 8
    words[:, 1] = b[:, 1] >> 4 | b[:, 2] << 4
    lines = words.reshape(240, 3, 320)
    raw = (lines[:, 0] << 4) + (lines[:, 1] >> 8)
    quotient = raw.astype(np.float32) / DIVISOR
    # Half away from zero on the float32 quotient; in float64 adding 0.5 is exact.
    depth = np.floor(quotient.astype(np.float64) + 0.5).astype(np.uint16)
    return depth, lines[:, 2], raw


def numpy_read_raw_file(path: str):
    depth, grey, _ = numpy_planes(path)
    g = grey.reshape(-1)
    info_byte_0 = (int(g[INFO_POSITION]) & 0xFF) - 43 & 0xFF
    info_byte_1 = (int(g[INFO_POSITION + 1]) & 0xFF) - 43 & 0xFF
    info_word = int(g[INFO_POSITION + 2]) + 4096 * int(g[INFO_POSITION + 3])
    return depth.reshape(-1).tolist(), g.tolist(), info_byte_1, info_byte_0, info_word


def numpy_opencv_convert_file(path: str, alpha: float, beta: float, png_level: int) -> None:
    depth, grey, _ = numpy_planes(path)
    directory = os.path.dirname(path)
    if not cv2.imwrite(os.path.join(directory, "depth.tiff"), cv2.rotate(depth, cv2.ROTATE_90_CLOCKWISE)):
        raise OSError("depth.tiff not written")
    colour = cv2.cvtColor(cv2.rotate(grey, cv2.ROTATE_90_CLOCKWISE), cv2.COLOR_GRAY2BGR)
    scaled = cv2.convertScaleAbs(colour, alpha=beta, beta=alpha)  # OpenCV's alpha is the scale
    if not cv2.imwrite(os.path.join(directory, "grey.png"), scaled, [cv2.IMWRITE_PNG_COMPRESSION, png_level]):
        raise OSError("grey.png not written")


# --- measuring -----------------------------------------------------------------


class Timing:
    """Medians per call: wall-clock time, this process's CPU time, minor page faults."""

    def __init__(self, wall: float, cpu: float, faults: float):
        self.wall = wall
        self.cpu = cpu
        self.faults = faults


def wall_cpu_faults(function) -> tuple[float, float, int]:
    """Wall-clock and CPU seconds and minor page faults of one call."""
    faults_before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    cpu_before = time.process_time_ns()
    wall_before = time.perf_counter_ns()
    function()
    wall_after = time.perf_counter_ns()
    cpu_after = time.process_time_ns()
    faults_after = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    return (wall_after - wall_before) * 1e-9, (cpu_after - cpu_before) * 1e-9, faults_after - faults_before


def timings_in_turns(candidates: dict[str, object], rounds: int, warmup: int = 3) -> dict[str, Timing]:
    """Times the candidates in turns, one call of each per round, the order rotating."""
    samples = interleaved(candidates, rounds, warmup, measure=wall_cpu_faults)
    return {name: Timing(*figures) for name, figures in medians(samples).items()}


def show_times(title: str, timings: dict[str, Timing], base: str, rounds: int) -> None:
    print(f"\n{title}\n  median of {rounds} interleaved rounds; ratio = time / {base}")
    print(f"  {'':<48} {'wall':>10} {'ratio':>7} {'CPU':>10} {'ratio':>7} {'faults':>7}")
    for name, t in timings.items():
        print(
            f"  {name:<48} {t.wall * 1e6:7.0f} us {t.wall / timings[base].wall:6.2f}x"
            f" {t.cpu * 1e6:7.0f} us {t.cpu / timings[base].cpu:6.2f}x {t.faults:7.0f}"
        )


def target(what: str, text: str, larger: Timing, smaller: Timing, limit: float, at_most: bool) -> None:
    """A ratio target, judged on CPU time: on a shared machine it leaves out the
    time this process spent waiting for a core. The wall-clock ratio is shown too."""
    cpu = larger.cpu / smaller.cpu
    wall = larger.wall / smaller.wall
    met = cpu <= limit if at_most else cpu >= limit
    targets.append((what, text, f"{cpu:6.2f}x", f"{wall:6.2f}x", met))


def status() -> dict[str, int]:
    values = {}
    with open("/proc/self/status") as file:
        for line in file:
            if line.startswith(("VmRSS:", "VmHWM:")):
                key, number, _unit = line.split()
                values[key.rstrip(":")] = int(number) * 1024
    return values


def result_bytes(result) -> int:
    """The tuple, its two lists and every distinct object in it, each counted once."""
    seen: set[int] = set()
    total = sys.getsizeof(result) + sys.getsizeof(result[0]) + sys.getsizeof(result[1])
    for item in (*result[0], *result[1], *result[2:]):
        if id(item) not in seen:
            seen.add(id(item))
            total += sys.getsizeof(item)
    return total


class QuietStderr:
    """Sends file descriptor 2 to /dev/null: failing calls write one diagnostic line each."""

    def __enter__(self):
        sys.stderr.flush()
        self.saved = os.dup(2)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 2)
        os.close(null)

    def __exit__(self, *exc):
        os.dup2(self.saved, 2)
        os.close(self.saved)


def rss_growth(label: str, call, calls: int, failing: bool) -> tuple[int, int]:
    def run(n: int) -> None:
        for _ in range(n):
            try:
                call()
            except BaseException as error:  # InternalFailure derives from BaseException
                if not failing or isinstance(error, KeyboardInterrupt):
                    raise

    with QuietStderr() if failing else contextlib.nullcontext():
        run(200)  # warm up allocator pools and caches
        gc.collect()
        before = status()
        start = time.perf_counter()
        run(calls)
        seconds = time.perf_counter() - start
        gc.collect()
        after = status()
    rss = after["VmRSS"] - before["VmRSS"]
    hwm = after["VmHWM"] - before["VmHWM"]
    print(f"  {label:<52} VmRSS {rss / 1024:+8.0f} KiB   VmHWM {hwm / 1024:+8.0f} KiB   ({seconds:5.1f} s)")
    return rss, hwm


# --- the sections --------------------------------------------------------------


def bench_read(frame: str, helper, rounds: int) -> dict[str, float]:
    expected = larkspur.read_raw_file(frame)
    mine = numpy_read_raw_file(frame)
    assert mine == expected, "the numpy decoder disagrees with read_raw_file"
    if helper:
        assert helper.read_shared(frame) == expected and helper.read_unshared(frame) == expected
    depth_list, grey_list = expected[0], expected[1]
    candidates = {
        "larkspur.read_raw_file": lambda: larkspur.read_raw_file(frame),
        "numpy (read, unpack, divide, round, tolist)": lambda: numpy_read_raw_file(frame),
        "floor: list(depth), list(grey)": lambda: (list(depth_list), list(grey_list)),
    }
    if helper:
        candidates["helper: lists with shared ints (module's)"] = lambda: helper.read_shared(frame)
        candidates["helper: lists with one int per value"] = lambda: helper.read_unshared(frame)
    timings = timings_in_turns(candidates, rounds)
    show_times("read_raw_file (numpy result checked equal to it)", timings, "larkspur.read_raw_file", rounds)
    read = timings["larkspur.read_raw_file"]
    if any(t.faults for t in timings.values()):
        print(
            "  faults: minor page faults per call, glibc handing freed heap back to the system and faulting it\n"
            "  in again; which candidate pays them depends on the heap's layout, not on the code measured."
        )
    target(
        "read_raw_file vs numpy (numpy / larkspur)",
        ">= 4x",
        timings["numpy (read, unpack, divide, round, tolist)"],
        read,
        4.0,
        at_most=False,
    )
    target(
        "read_raw_file vs list-copy floor", "<= 3x", read, timings["floor: list(depth), list(grey)"], 3.0, at_most=True
    )
    return timings


def bench_convert(frame_bytes: bytes, work: pathlib.Path, helper, rounds: int, level: int) -> None:
    dirs = {name: work / name for name in ("larkspur", "numpy_opencv", "opencv_floor", "helper_floor")}
    for directory in dirs.values():
        directory.mkdir(parents=True, exist_ok=True)
        (directory / "frame.raw").write_bytes(frame_bytes)
    sources = {name: str(directory / "frame.raw") for name, directory in dirs.items()}

    # The floor's inputs: decoded, turned and scaled once, outside the timing.
    depth, grey, _ = numpy_planes(sources["opencv_floor"])
    floor_depth = cv2.rotate(depth, cv2.ROTATE_90_CLOCKWISE)
    floor_grey = cv2.convertScaleAbs(
        cv2.cvtColor(cv2.rotate(grey, cv2.ROTATE_90_CLOCKWISE), cv2.COLOR_GRAY2BGR), alpha=BETA, beta=ALPHA
    )
    floor_paths = (str(dirs["opencv_floor"] / "depth.tiff"), str(dirs["opencv_floor"] / "grey.png"))
    png_parameters = [cv2.IMWRITE_PNG_COMPRESSION, level]

    def opencv_floor() -> None:
        cv2.imwrite(floor_paths[0], floor_depth)
        cv2.imwrite(floor_paths[1], floor_grey, png_parameters)

    larkspur.convert_file(sources["larkspur"], ALPHA, BETA)
    numpy_opencv_convert_file(sources["numpy_opencv"], ALPHA, BETA, level)
    opencv_floor()
    # Same pixels everywhere (file bytes may differ between OpenCV builds).
    for name in ("numpy_opencv", "opencv_floor"):
        for image, flags in (("depth.tiff", cv2.IMREAD_UNCHANGED), ("grey.png", cv2.IMREAD_UNCHANGED)):
            a = cv2.imread(str(dirs["larkspur"] / image), flags)
            b = cv2.imread(str(dirs[name] / image), flags)
            assert a is not None and b is not None and a.dtype == b.dtype and np.array_equal(a, b), (name, image)
    sizes = {image: (dirs["larkspur"] / image).stat().st_size for image in ("depth.tiff", "grey.png")}
    floor_sizes = {image: (dirs["opencv_floor"] / image).stat().st_size for image in ("depth.tiff", "grey.png")}
    print(f"  file sizes, larkspur: {sizes}; cv2 wheel: {floor_sizes}")

    candidates = {
        "larkspur.convert_file": lambda: larkspur.convert_file(sources["larkspur"], ALPHA, BETA),
        "numpy + OpenCV (cv2 wheel)": lambda: numpy_opencv_convert_file(sources["numpy_opencv"], ALPHA, BETA, level),
        "floor: cv2.imwrite tiff + png only (cv2 wheel)": opencv_floor,
    }
    if helper:
        helper.prepare_images(sources["helper_floor"], ALPHA, BETA)
        helper_paths = (str(dirs["helper_floor"] / "depth.tiff"), str(dirs["helper_floor"] / "grey.png"))
        assert helper.write_prepared(*helper_paths, level)
        candidates["floor: cv::imwrite only (larkspur's OpenCV)"] = lambda: helper.write_prepared(*helper_paths, level)
    timings = timings_in_turns(candidates, rounds)
    show_times("convert_file (all outputs checked pixel-equal)", timings, "larkspur.convert_file", rounds)
    convert = timings["larkspur.convert_file"]
    target(
        "convert_file vs OpenCV-alone floor (cv2)",
        "<= 1.10x",
        convert,
        timings["floor: cv2.imwrite tiff + png only (cv2 wheel)"],
        1.10,
        at_most=True,
    )
    if helper:
        target(
            "  same, floor on larkspur's own OpenCV",
            "<= 1.10x",
            convert,
            timings["floor: cv::imwrite only (larkspur's OpenCV)"],
            1.10,
            at_most=True,
        )
    target(
        "convert_file vs numpy+OpenCV (numpy / larkspur)",
        "> 1x",
        timings["numpy + OpenCV (cv2 wheel)"],
        convert,
        1.0,
        at_most=False,
    )


def bench_sharing(frame: str, helper, read_timings: dict[str, Timing]) -> None:
    print("\nResult memory of one read_raw_file result (tuple, lists, each distinct object once)")
    result = larkspur.read_raw_file(frame)
    module_bytes = result_bytes(result)
    distinct = len({id(x) for x in (*result[0], *result[1])})
    print(f"  larkspur.read_raw_file                {module_bytes / 1024:9.0f} KiB  ({distinct} distinct int objects)")
    if not helper:
        print("  (helper module not built: no comparison without sharing)")
        return
    unshared = helper.read_unshared(frame)
    unshared_bytes = result_bytes(unshared)
    unshared_distinct = len({id(x) for x in (*unshared[0], *unshared[1])})
    print(
        f"  one new int per value (helper)        {unshared_bytes / 1024:9.0f} KiB  "
        f"({unshared_distinct} distinct int objects; CPython shares 0..256 anyway)"
    )
    shared = read_timings["helper: lists with shared ints (module's)"]
    unshared = read_timings["helper: lists with one int per value"]
    print(
        f"  sharing: {unshared_bytes / module_bytes:.2f}x less memory; CPU time {shared.cpu * 1e6:.0f} us shared vs "
        f"{unshared.cpu * 1e6:.0f} us unshared ({unshared.cpu / shared.cpu:.2f}x), "
        f"wall {shared.wall * 1e6:.0f} vs {unshared.wall * 1e6:.0f} us"
    )


def bench_memory(frame: str, work: pathlib.Path, calls: int) -> None:
    print(f"\nProcess memory growth over {calls} calls (after 200 warm-up calls; gc.collect() around)")
    bad_dir = work / "failing"
    bad_dir.mkdir(exist_ok=True)
    (bad_dir / "frame.raw").write_bytes(pathlib.Path(frame).read_bytes())
    (bad_dir / "depth.tiff").mkdir(exist_ok=True)  # the depth write fails, after decoding
    short = work / "short.raw"
    short.write_bytes(pathlib.Path(frame).read_bytes()[:-1])
    convert_dir = work / "memory"
    convert_dir.mkdir(exist_ok=True)
    (convert_dir / "frame.raw").write_bytes(pathlib.Path(frame).read_bytes())
    cases = [
        ("read_raw_file, success", lambda: larkspur.read_raw_file(frame), False),
        ("read_raw_file, fails: wrong length", lambda: larkspur.read_raw_file(str(short)), True),
        ("read_raw_file, fails: missing file", lambda: larkspur.read_raw_file(str(work / "missing.raw")), True),
        ("convert_file, success", lambda: larkspur.convert_file(str(convert_dir / "frame.raw"), ALPHA, BETA), False),
        (
            "convert_file, fails: depth.tiff is a directory",
            lambda: larkspur.convert_file(str(bad_dir / "frame.raw"), ALPHA, BETA),
            True,
        ),
        ("convert_file, fails: wrong length", lambda: larkspur.convert_file(str(short), ALPHA, BETA), True),
    ]
    # A leak of one 8-byte pointer per call would already show as 80 KB.
    noise = 256 * 1024
    worst = 0
    for label, call, failing in cases:
        rss, hwm = rss_growth(label, call, calls, failing)
        worst = max(worst, rss, hwm)
    print(f"  (noise allowance: {noise // 1024} KiB per case, i.e. {noise / calls:.0f} bytes per call)")
    targets.append(
        (
            f"RSS growth over {calls} calls, worst of 6 cases",
            f"< {noise // 1024} KiB",
            f"{worst / 1024:+5.0f} KiB",
            "",
            worst < noise,
        )
    )


def cpp_section(cpp_json: str | None) -> None:
    if not cpp_json or not os.path.exists(cpp_json):
        print("\nC++ decode benchmark: no results (not built or not run)")
        return
    with open(cpp_json) as file:
        data = json.load(file)
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}
    medians = {
        b["run_name"]: (b["cpu_time"] * scale[b["time_unit"]], b["real_time"] * scale[b["time_unit"]])
        for b in data["benchmarks"]
        if b.get("aggregate_name") == "median" and not b.get("error_occurred")
    }
    skipped = sorted({b["run_name"] for b in data["benchmarks"] if b.get("error_occurred")})
    reps = max((b.get("repetitions", 0) for b in data["benchmarks"]), default=0)
    base = medians.get("BM_memcpy_frame")
    print(
        f"\nC++ decode of one frame (Google Benchmark, median of {reps} randomly interleaved repetitions;"
        " ratio = time / memcpy)"
    )
    print(f"  {'':<48} {'CPU':>10} {'ratio':>7} {'wall':>10} {'ratio':>7}")
    for name in sorted(medians, key=lambda n: (n != "BM_memcpy_frame", n.split("/")[0], n)):
        cpu, wall = medians[name]
        if base:
            print(f"  {name:<48} {cpu:7.1f} us {cpu / base[0]:6.2f}x {wall:7.1f} us {wall / base[1]:6.2f}x")
    for name in skipped:
        print(f"  {name:<48} skipped: this processor lacks the instruction set")
    if base and "BM_decode_frame" in medians:
        cpu = medians["BM_decode_frame"][0] / base[0]
        wall = medians["BM_decode_frame"][1] / base[1]
        targets.append(
            ("decode_frame vs memcpy of 345600 bytes (C++)", "<= 8x", f"{cpu:6.2f}x", f"{wall:6.2f}x", cpu <= 8.0)
        )


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True, help="scratch directory for frames and images")
    parser.add_argument("--helper-dir", help="directory holding the larkspur_bench_helper module")
    parser.add_argument("--cpp-json", help="Google Benchmark JSON output of decode_benchmark")
    parser.add_argument("--quick", action="store_true", help="fewer rounds and calls, for a smoke test")
    parser.add_argument("--sources", help="source tree, to warn when the installed module is older than it")
    parser.add_argument(
        "--png-level",
        type=int,
        choices=range(10),
        metavar="N",
        help="PNG compression level of larkspur's grey export (found with the helper module otherwise)",
    )
    arguments = parser.parse_args()

    helper = None
    if arguments.helper_dir:
        sys.path.insert(0, arguments.helper_dir)
        try:
            import larkspur_bench_helper as helper  # type: ignore[no-redef]
        except ImportError as error:
            print(f"helper module unavailable: {error}")

    work = pathlib.Path(arguments.work)
    work.mkdir(parents=True, exist_ok=True)
    frame_bytes = sample_frame(1)
    frame = str(work / "frame.raw")
    pathlib.Path(frame).write_bytes(frame_bytes)

    print(
        f"Python {sys.version.split()[0]}, numpy {np.__version__}, cv2 {cv2.__version__}, larkspur {larkspur.__file__}"
    )
    if arguments.sources:
        installed = os.path.getmtime(larkspur.__file__)
        tree = pathlib.Path(arguments.sources)
        newer = [
            str(f.relative_to(tree))
            for pattern in ("larkspur/*.[ch]pp", "larkspur_tof/src/*.[ch]pp")
            for f in tree.glob(pattern)
            if f.stat().st_mtime > installed
        ]
        if newer:
            print(
                f"WARNING: the installed module is older than {', '.join(sorted(newer))}; "
                "run tools/run_benchmarks.sh, which installs this tree first"
            )
    quick = arguments.quick
    read_timings = bench_read(frame, helper, 60 if quick else 400)
    bench_sharing(frame, helper, read_timings)
    level = arguments.png_level
    if level is None:
        level = png_compression_level(frame, work, helper)
        if level is None:
            raise SystemExit("the PNG level of larkspur's grey export could not be found; pass --png-level")
        print(f"\nPNG compression level of larkspur's grey export (matched against its output): {level}")
    else:
        print(f"\nPNG compression level of larkspur's grey export (given): {level}")
    bench_convert(frame_bytes, work, helper, 20 if quick else 150, level)
    cpp_section(arguments.cpp_json)
    bench_memory(frame, work, 500 if quick else 10_000)

    print("\nSummary (measured in this run, information only; Python ratios judged on CPU time, wall shown too)")
    print(f"  {'what':<50} {'target':<10} {'measured':>10} {'wall':>8}   result")
    for what, text, measured, wall, met in targets:
        print(f"  {what:<50} {text:<10} {measured:>10} {wall:>8}   {'met' if met else 'not met'}")


if __name__ == "__main__":
    main()
