"""What a dataset's index costs at any size: OUTs of 1k, 10k and 100k frames
built cheaply (the frame files and the images hard links to one of each, the
index written by the index code), and the 1M row from the index code alone.

    python3 bench/dataset_benchmark.py --work DIR [--sizes 1000,10000,100000] [--million]

Per size: one commit (a chunk of 16 frames published and recorded), the fold
of the journal into index.csv that ends a run, `convert` resuming with nothing
to do (a whole process; and per frame, against a stat of its three files),
`open_dataset` (time and peak memory of a process), and appending 1,000
frames against converting them into an empty OUT (medians of three turns); at
1M rows all but resume, from an index without images, and the peak memory of
`verify` of that index. Then `verify -j 2` of the 10k OUT against reading
every image once, and its peak memory, the checksums' cost against
the throughput of a conversion and, with --million, the share of a 1M-frame
run that committing takes (its commits and fold against its conversion, from
the figures above). Figures only, no judgement: ratios are measured side by
side in one run.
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
import zlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))

import larkspur_frames as lf  # noqa: E402
from larkspur_frames import index, outputs, recordings, temporaries  # noqa: E402

CHUNK = 16
APPENDED = 1000


def seconds(command: list) -> float:
    start = time.perf_counter()
    subprocess.run(command, check=True, capture_output=True)
    return time.perf_counter() - start


def larkspur(*arguments) -> list:
    return [sys.executable, "-m", "larkspur_frames", *map(str, arguments)]


class Seed:
    """One frame file and its two images, as a conversion stores them."""

    def __init__(self, work: pathlib.Path) -> None:
        from frame_writer import sample_frame

        self.folder = work / "seed"
        self.frame = self.folder / "f.raw"
        self.depth = self.folder / "depth" / "f.tiff"
        self.grey = self.folder / "grey" / "f.png"
        # A seed from an earlier run stays: the OUTs built then link to copies of it in its folder, and
        # removing them would change the link count, and so the change time, of every source frame.
        if not (self.frame.exists() and self.depth.exists() and self.grey.exists()):
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder.mkdir(parents=True)
            self.frame.write_bytes(sample_frame(7))
            lf.convert(self.frame, self.folder)
        self.stored = [
            index.StoredImage(path.stat().st_size, zlib.crc32(path.read_bytes())) for path in (self.depth, self.grey)
        ]
        self.row = index.read_index(self.folder)[0]


def frame_name(index: int) -> str:
    return f"f{index:07d}"


# Below the file systems' limit of links to one file (ext4: 65,000), with the two copies of an OUT the benchmark makes.
LINKS_PER_FILE = 20_000


def link_many(original: pathlib.Path, targets: list) -> None:
    """Hard links to `original` at `targets`, through a fresh copy of it every LINKS_PER_FILE, the
    copies of each folder its own: a link made to a file changes its status-change time, which
    would make the rows of another recording's frames that share it stale."""
    for start in range(0, len(targets), LINKS_PER_FILE):
        folder = targets[start].parent
        copy = original.with_name(f"{original.stem}-{folder.parent.name}-{folder.name}-{start}{original.suffix}")
        if not copy.exists():
            shutil.copy2(original, copy)
        for target in targets[start : start + LINKS_PER_FILE]:
            os.link(copy, target)


def build_recording(work: pathlib.Path, seed: Seed, names: list, label: str) -> pathlib.Path:
    folder = work / label
    if not folder.exists():
        folder.mkdir()
        link_many(seed.frame, [folder / f"{name}.raw" for name in names])
    return folder


def rows_for(seed: Seed, source: pathlib.Path, names: list) -> list:
    """The rows of frames `names` of `source`, each with its file's identity (that of the seed where it has none)."""
    known: dict = {}

    def identity(path: pathlib.Path) -> recordings.SourceIdentity:
        try:
            status = os.stat(path)
        except FileNotFoundError:
            status = os.stat(seed.frame)
        key = (status.st_dev, status.st_ino)
        return known.setdefault(key, recordings.SourceIdentity.of(status))

    return [
        seed.row._replace(
            name=name,
            depth=f"depth/{name}.tiff",
            grey=f"grey/{name}.png",
            source=str(source / f"{name}.raw"),
            identity=identity(source / f"{name}.raw"),
            depth_stored=seed.stored[0],
            grey_stored=seed.stored[1],
        )
        for name in names
    ]


def build_out(work: pathlib.Path, seed: Seed, source: pathlib.Path, names: list, label: str) -> pathlib.Path:
    out = work / label
    if not out.exists():
        (out / "depth").mkdir(parents=True)
        (out / "grey").mkdir()
        link_many(seed.depth, [out / "depth" / f"{name}.tiff" for name in names])
        link_many(seed.grey, [out / "grey" / f"{name}.png" for name in names])
        index.write_index(str(out), rows_for(seed, source, names), "larkspur")
    return out


def commit_seconds(out: pathlib.Path, seed: Seed, source: pathlib.Path, first: int, rounds: int = 5) -> tuple:
    """(median seconds of one commit of CHUNK new frames, seconds of the fold), in an Output over OUT."""
    tag = temporaries.new_batch_tag()
    output = outputs.Output(str(out), tag)
    samples = []
    try:
        for round_ in range(rounds):
            names = [f"new{first + round_ * CHUNK + offset}" for offset in range(CHUNK)]
            publications = []
            for row in rows_for(seed, source, names):
                depth, grey = out / row.depth, out / row.grey
                temporary = (
                    str(depth.with_name(f".{depth.name}.{tag}.{0:016x}.tmp")),
                    str(grey.with_name(f".{grey.name}.{tag}.{0:016x}.tmp")),
                )
                os.link(seed.depth, temporary[0])
                os.link(seed.grey, temporary[1])
                publications.append(outputs.Publication(row, temporary, (str(depth), str(grey))))
            start = time.perf_counter()
            output.commit(publications)
            samples.append(time.perf_counter() - start)
        start = time.perf_counter()
        output.fold()
        fold = time.perf_counter() - start
    finally:
        output.lock.release()
    return statistics.median(samples), fold


# The peak as VmHWM, this process's own: getrusage's ru_maxrss keeps, across exec, the peak of
# the process that forked it (the benchmark, which may hold a million rows).
OPEN_SCRIPT = """
import re, sys, time
import larkspur_frames as lf
import larkspur_frames.dataset
start = time.perf_counter()
dataset = lf.open_dataset(sys.argv[1])
seconds = time.perf_counter() - start
with open("/proc/self/status") as status:
    peak = int(re.search(r"VmHWM:\\s*(\\d+) kB", status.read())[1])
print(seconds, peak / 1024)
"""


# verify of an OUT, its lines thrown away, and its peak as above, on standard error.
VERIFY_SCRIPT = """
import re, sys
from larkspur_frames import cli
cli.main(["verify", sys.argv[1], "-j", "2"])
with open("/proc/self/status") as status:
    peak = int(re.search(r"VmHWM:\\s*(\\d+) kB", status.read())[1])
print(peak / 1024, file=sys.stderr)
"""


def verify_megabytes(out: pathlib.Path) -> float:
    result = subprocess.run(
        [sys.executable, "-c", VERIFY_SCRIPT, str(out)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True
    )
    return float(result.stderr.split()[-1])


def open_figures(out: pathlib.Path) -> tuple:
    result = subprocess.run([sys.executable, "-c", OPEN_SCRIPT, str(out)], check=True, capture_output=True, text=True)
    opened, megabytes = result.stdout.split()
    return float(opened), float(megabytes)


def append_ratio(work: pathlib.Path, seed: Seed, out: pathlib.Path, label: str, rounds: int = 3) -> tuple:
    """(median seconds to convert APPENDED new frames into a copy of OUT, into an empty OUT), the two
    taken in turns, a fresh copy each round."""
    names = [f"added{index:04d}" for index in range(APPENDED)]
    source = build_recording(work, seed, names, "appended-source")
    copy = work / f"{label}-copy"
    empty = work / "empty-out"
    into_copy, into_empty = [], []
    for _ in range(rounds):
        shutil.rmtree(copy, ignore_errors=True)
        shutil.rmtree(empty, ignore_errors=True)
        subprocess.run(["cp", "-al", str(out), str(copy)], check=True)
        into_copy.append(seconds(larkspur("convert", source, "-o", copy, "-q", "-j", 2)))
        into_empty.append(seconds(larkspur("convert", source, "-o", empty, "-q", "-j", 2)))
    shutil.rmtree(copy, ignore_errors=True)
    return statistics.median(into_copy), statistics.median(into_empty)


def read_every_image(out: pathlib.Path) -> float:
    start = time.perf_counter()
    for folder in ("depth", "grey"):
        with os.scandir(out / folder) as entries:
            for entry in entries:
                with open(entry.path, "rb") as file:
                    file.read()
    return time.perf_counter() - start


def checksum_share(seed: Seed, work: pathlib.Path) -> tuple:
    """(microseconds of the CRC-32 of both images per frame, microseconds per frame of a -j2 conversion)."""
    data = [seed.depth.read_bytes(), seed.grey.read_bytes()]
    rounds = 2000
    start = time.perf_counter()
    for _ in range(rounds):
        for image in data:
            zlib.crc32(image)
    crc = (time.perf_counter() - start) / rounds
    names = [frame_name(index) for index in range(2000)]
    source = build_recording(work, seed, names, "throughput-source")
    target = work / "throughput-out"
    shutil.rmtree(target, ignore_errors=True)
    per_frame = seconds(larkspur("convert", source, "-o", target, "-q", "-j", 2)) / len(names)
    shutil.rmtree(target, ignore_errors=True)
    return crc * 1e6, per_frame * 1e6


def million(work: pathlib.Path, seed: Seed) -> tuple:
    """The 1M row from the index code alone: an OUT whose index lists 1M
    frames without their images (resume with nothing to do would stat 3M
    files that are not there, so it is left out). Opening it, one commit and
    the fold into it, and appending 1,000 real frames to it, which reads and
    folds the whole index as a run into a 1M-frame OUT does."""
    count = 1_000_000
    out = work / "out-1m"
    names = [frame_name(index) for index in range(count)]
    rows = rows_for(seed, work / "no-source", names)
    shutil.rmtree(out, ignore_errors=True)
    (out / "depth").mkdir(parents=True)
    (out / "grey").mkdir()
    start = time.perf_counter()
    index.write_index(str(out), rows, "larkspur")
    rewrite = time.perf_counter() - start
    del rows
    opened, megabytes = open_figures(out)
    copy = work / "commit-1m"
    shutil.rmtree(copy, ignore_errors=True)
    subprocess.run(["cp", "-al", str(out), str(copy)], check=True)
    commit, fold = commit_seconds(copy, seed, work / "no-source", 0)
    shutil.rmtree(copy, ignore_errors=True)
    into_out, into_empty = append_ratio(work, seed, out, "out-1m")
    size = (out / "index.csv").stat().st_size / 1e6
    print(
        f"| 1M (index code) | {commit * 1e3:.2f} ms | {fold:.2f} s ({size:.0f} MB index) | - | "
        f"{opened:.2f} s, {megabytes:.0f} MiB | {into_out:.2f} s / {into_empty:.2f} s = {into_out / into_empty:.2f}x |"
    )
    print(f"\nwriting the 1M-row index whole from parsed rows, as every fold did before: {rewrite:.2f} s")
    # Each image missing: the figure is that of the index, the checks cost nothing.
    print(f"verify of the 1M-row index (its images missing): peak {verify_megabytes(out):.0f} MiB")
    shutil.rmtree(out, ignore_errors=True)
    return commit, fold


def stat_seconds(source: pathlib.Path, out: pathlib.Path, names: list) -> float:
    """Seconds per frame of what resume cannot do without: a stat of its source and of its two images."""
    paths = [(f"{source}/{name}.raw", f"{out}/depth/{name}.tiff", f"{out}/grey/{name}.png") for name in names]
    start = time.perf_counter()
    for frame, depth, grey in paths:
        os.stat(frame)
        os.lstat(depth)
        os.lstat(grey)
    return (time.perf_counter() - start) / len(names)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", required=True, type=pathlib.Path)
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--million", action="store_true", help="also the 1M row from the index code alone")
    args = parser.parse_args()
    args.work.mkdir(parents=True, exist_ok=True)
    seed = Seed(args.work)
    print(
        "| frames | one commit (16 frames) | fold at the end of a run | resume, nothing to do | open_dataset "
        "(time, peak memory) | append 1,000: into OUT / into an empty OUT |"
    )
    print("|---|---|---|---|---|---|")
    outs = {}
    resumes: dict = {}
    for count in (int(size) for size in args.sizes.split(",") if size):
        names = [frame_name(index) for index in range(count)]
        source = build_recording(args.work, seed, names, f"source-{count}")
        out = build_out(args.work, seed, source, names, f"out-{count}")
        outs[count] = out
        resume = seconds(larkspur("convert", source, "-o", out, "-q"))
        opened, megabytes = open_figures(out)
        into_out, into_empty = append_ratio(args.work, seed, out, f"out-{count}")
        copy = args.work / f"commit-{count}"
        shutil.rmtree(copy, ignore_errors=True)
        subprocess.run(["cp", "-al", str(out), str(copy)], check=True)
        commit, fold = commit_seconds(copy, seed, source, 0)
        shutil.rmtree(copy, ignore_errors=True)
        print(
            f"| {count:,} | {commit * 1e3:.2f} ms | {fold:.3f} s | {resume:.2f} s | {opened:.3f} s, "
            f"{megabytes:.0f} MiB | {into_out:.2f} s / {into_empty:.2f} s = {into_out / into_empty:.2f}x |",
            flush=True,
        )
        resumes[count] = (resume, stat_seconds(source, out, names))
    if len(resumes) > 1:
        # Per frame beyond the smallest OUT, so that a process's start and imports do not count.
        small, large = min(resumes), max(resumes)
        per_frame = (resumes[large][0] - resumes[small][0]) / (large - small)
        print(
            f"\nresume with nothing to do, {small:,} to {large:,} frames: {per_frame * 1e6:.1f} us per frame; a stat "
            f"of its source and two images: {resumes[large][1] * 1e6:.1f} us; beyond them: "
            f"{(per_frame - resumes[large][1]) * 1e6:.1f} us"
        )
    committing = million(args.work, seed) if args.million else None
    out = args.work / "out-10000"
    if out.exists():
        read_every_image(out)  # the page cache holds them for both
        reading = read_every_image(out)
        verify = seconds(larkspur("verify", out, "-j", 2))
        print(
            f"\nverify -j 2 of 10,000 frames: {verify:.2f} s; reading every image once: {reading:.2f} s; "
            f"ratio {verify / reading:.1f}x; peak {verify_megabytes(out):.0f} MiB"
        )
    crc, per_frame = checksum_share(seed, args.work)
    print(
        f"CRC-32 of both images (zlib's, an upper bound for libdeflate's): {crc:.1f} us per frame; a -j 2 "
        f"conversion: {per_frame:.0f} us per frame; share {100 * crc / per_frame:.2f}%"
    )
    if committing is not None:
        # A 1M-frame run commits every frame once, CHUNK at a time, into an index growing to 1M rows (each
        # commit costs about the same at any size, so the commit into 1M rows stands for all), and folds once.
        commit, fold = committing
        run = per_frame * 1e-6 * 1_000_000
        spent = commit * 1_000_000 / CHUNK + fold
        print(
            f"a 1M-frame run, modelled: committing {spent:.0f} s against {run:.0f} s of conversion "
            f"({100 * spent / run:.1f}%)"
        )


if __name__ == "__main__":
    main()
