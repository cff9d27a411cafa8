"""`export_bag` against rosbags' own writer, and the bag against a PNG dataset.

    python3 bench/export_benchmark.py --work DIR [--frames 300] [--turns 3]

A recording of distinct generated frames is written into DIR, converted into
a dataset of 16-bit PNG depth and 16-bit grey PNG images (the smallest
lossless dataset convert makes), and exported as a bag with camera info. The
same messages are then written with rosbags' Writer as its users write them:
each frame read, its Image and CameraInfo messages made in rosbags' typestore
and serialised by it, into MCAP storage with zstd chunks (rosbags' STORAGE
compression mode), one thread. Both bags use zstd chunk compression at its
default level. The turns alternate between the two. Prints the medians of `--turns` runs of each, both bags' sizes
and the two ratios: export frames/s over rosbags' frames/s, and the bag's
size over the PNG dataset's (its images and index). Then the peak memory of
a process exporting the recording and one ten times as long (hard links). Figures only, no
judgement: both are measured side by side in one run.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time
from typing import Any, Callable, NamedTuple

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))

import numpy as np  # noqa: E402

import larkspur_frames as lf  # noqa: E402

INTRINSICS = (525.0, 520.0, 159.5, 119.5)
FPS = 30.0
START_NS = 1_700_000_000_000_000_000


def make_recording(folder: pathlib.Path, count: int) -> None:
    from frame_writer import sample_frame

    folder.mkdir(parents=True, exist_ok=True)
    for seed in range(count):
        path = folder / f"f{seed:05d}.raw"
        if not path.exists():
            path.write_bytes(sample_frame(seed + 1))


def linked_recording(source: pathlib.Path, folder: pathlib.Path, count: int) -> pathlib.Path:
    """`count` frames, hard links to the frames of `source` in turn."""
    frames = sorted(source.glob("*.raw"))
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for number in range(count):
        os.link(frames[number % len(frames)], folder / f"f{number:06d}.raw")
    return folder


PEAK_MEMORY = """
import resource, sys
import larkspur_frames as lf
lf.export_bag(sys.argv[1], sys.argv[2], intrinsics=(525.0, 520.0, 159.5, 119.5))
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def peak_memory(recording: pathlib.Path, bag: pathlib.Path) -> int:
    """The peak resident memory, in KiB, of a process that exports `recording`."""
    shutil.rmtree(bag, ignore_errors=True)
    done = subprocess.run(
        [sys.executable, "-c", PEAK_MEMORY, str(recording), str(bag)], check=True, capture_output=True, text=True
    )
    shutil.rmtree(bag)
    return int(done.stdout)


def tree_size(path: pathlib.Path) -> int:
    return sum(file.stat().st_size for file in path.rglob("*") if file.is_file())


class Turn(NamedTuple):
    wall: float
    cpu: float  # of the whole process, every thread


def timed(write: Callable[[], object]) -> Turn:
    wall, cpu = time.perf_counter(), time.process_time()
    write()
    return Turn(time.perf_counter() - wall, time.process_time() - cpu)


def export_once(recording: pathlib.Path, bag: pathlib.Path) -> Turn:
    shutil.rmtree(bag, ignore_errors=True)
    turn = timed(lambda: lf.export_bag(recording, bag, fps=FPS, intrinsics=INTRINSICS, start_ns=START_NS))
    return turn


def rosbags_once(recording: pathlib.Path, bag: pathlib.Path) -> Turn:
    from rosbags.rosbag2 import CompressionFormat, CompressionMode, StoragePlugin, Writer
    from rosbags.typesys import Stores, get_typestore

    store = get_typestore(Stores.ROS2_JAZZY)
    shutil.rmtree(bag, ignore_errors=True)
    return timed(
        lambda: write_with_rosbags(recording, bag, store, Writer, (CompressionMode, CompressionFormat, StoragePlugin))
    )


def write_with_rosbags(recording: pathlib.Path, bag: pathlib.Path, store: Any, Writer: Any, enums: Any) -> None:
    CompressionMode, CompressionFormat, StoragePlugin = enums
    Image, CameraInfo = store.types["sensor_msgs/msg/Image"], store.types["sensor_msgs/msg/CameraInfo"]
    Header, Time = store.types["std_msgs/msg/Header"], store.types["builtin_interfaces/msg/Time"]
    RegionOfInterest = store.types["sensor_msgs/msg/RegionOfInterest"]
    fx, fy, cx, cy = INTRINSICS
    writer = Writer(bag, version=8, storage_plugin=StoragePlugin.MCAP)
    writer.set_compression(CompressionMode.STORAGE, CompressionFormat.ZSTD)
    with writer:
        depth_topic = writer.add_connection("/larkspur/depth/image_raw", Image.__msgtype__, typestore=store)
        grey_topic = writer.add_connection("/larkspur/grey/image_raw", Image.__msgtype__, typestore=store)
        info_topic = writer.add_connection("/larkspur/depth/camera_info", CameraInfo.__msgtype__, typestore=store)
        for position, frame in enumerate(lf.open_recording(recording)):
            stamp = START_NS + round(position * 1e9 / FPS)
            header = Header(Time(stamp // 1_000_000_000, stamp % 1_000_000_000), "larkspur_optical_frame")
            for connection, plane, encoding in (
                (depth_topic, frame.depth, "16UC1"),
                (grey_topic, frame.grey, "mono16"),
            ):
                data = np.ascontiguousarray(plane).view(np.uint8).reshape(-1)
                message = Image(header, 240, 320, encoding, 0, 640, data)
                writer.write(connection, stamp, store.serialize_cdr(message, Image.__msgtype__))
            info = CameraInfo(
                header,
                240,
                320,
                "plumb_bob",
                np.zeros(5),
                np.array([fx, 0, cx, 0, fy, cy, 0, 0, 1], dtype=np.float64),
                np.eye(3).reshape(-1),
                np.array([fx, 0, cx, 0, 0, fy, cy, 0, 0, 0, 1, 0], dtype=np.float64),
                0,
                0,
                RegionOfInterest(0, 0, 0, 0, False),
            )
            writer.write(info_topic, stamp, store.serialize_cdr(info, CameraInfo.__msgtype__))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", required=True, type=pathlib.Path)
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--turns", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="60 frames, one turn: a smoke run")
    args = parser.parse_args()
    if args.quick:
        args.frames, args.turns = 60, 1
    try:
        import rosbags  # noqa: F401
    except ImportError:
        print("rosbags is not installed (it needs CPython 3.10 or later); nothing to compare with")
        return
    recording = args.work / "recording"
    make_recording(recording, args.frames)
    dataset = args.work / "png-dataset"
    shutil.rmtree(dataset, ignore_errors=True)
    lf.convert(recording, dataset, depth_format="png", grey_bits=16, orientation="sensor")
    png_size = tree_size(dataset)

    # Turns alternate, so that both writers meet the same load of the machine.
    turns = [
        (export_once(recording, args.work / "export.bag"), rosbags_once(recording, args.work / "rosbags.bag"))
        for _ in range(args.turns)
    ]
    ours = Turn(*(statistics.median(turn[0][field] for turn in turns) for field in range(2)))
    theirs = Turn(*(statistics.median(turn[1][field] for turn in turns) for field in range(2)))
    ours_size, theirs_size = tree_size(args.work / "export.bag"), tree_size(args.work / "rosbags.bag")
    load = os.getloadavg()[0]
    print(f"{args.frames} frames, {os.cpu_count()} CPUs, load {load:.1f}, medians of {args.turns} turns")
    for name, turn, size in (("export_bag", ours, ours_size), ("rosbags Writer", theirs, theirs_size)):
        print(
            f"{name:16} {args.frames / turn.wall:8.1f} frames/s  {turn.cpu / args.frames * 1e3:6.2f} ms CPU a frame  "
            f"bag {size / 1e6:6.1f} MB"
        )
    print(f"PNG dataset (16-bit depth and grey PNG images and index)   {png_size / 1e6:6.1f} MB")
    print(f"speed: export_bag frames/s / rosbags frames/s = {theirs.wall / ours.wall:.2f}x (goal: 2x or more)")
    print(f"CPU a frame: export_bag / rosbags = {ours.cpu / theirs.cpu:.2f}x")
    print(f"size: bag / PNG dataset = {ours_size / png_size:.2f}x (goal: 1.15x or less)")
    counts = (args.frames, args.frames * 10)
    peaks = [
        peak_memory(linked_recording(recording, args.work / f"linked{count}", count), args.work / "peak.bag")
        for count in counts
    ]
    print(
        f"peak memory of an export process: {peaks[0] / 1024:.0f} MiB for {counts[0]} frames, "
        f"{peaks[1] / 1024:.0f} MiB for {counts[1]} ({peaks[1] / peaks[0]:.2f}x)"
    )


if __name__ == "__main__":
    main()
