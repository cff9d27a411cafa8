"""Reading a dataset's image files: the extension's reader, as
stored_images.read_image_bytes uses it, against the same rules written with
os.open + os.fstat + a file object's read, over the same files.

    python3 bench/image_reads_benchmark.py [--files N] [--rounds N] [--quick]

The files are copies of the depth TIFF and grey PNG of sample frames, half
each, in one folder and warm in the page cache after the first round. One
sample is a pass over every file, on this thread alone and split between two
threads, as verify's decode pool reads them; the candidates take their passes
in turns (timing.interleaved), so their ratio is measured side by side.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import pathlib
import stat
import statistics
import sys
import tempfile

from timing import interleaved

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import larkspur_frames as lf  # noqa: E402
from frame_writer import sample_frame  # noqa: E402
from larkspur_frames.stored_images import not_an_image_file, read_image_bytes  # noqa: E402


def python_read(path: str, shown: str) -> bytes:
    """The reader as it was written in Python, before the extension read the files."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == 40:  # ELOOP: the last component is a symbolic link
            raise ValueError(not_an_image_file(shown, stat.S_IFLNK)) from None
        raise
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            raise ValueError(not_an_image_file(shown, status.st_mode))
        with open(descriptor, "rb", closefd=False) as file:
            return file.read()
    finally:
        os.close(descriptor)


def image_files(folder: pathlib.Path, count: int) -> list[str]:
    """`count` image files in `folder`: copies of a converted frame's two images."""
    frame = lf.decode_frame(sample_frame(seed=3))
    frame.write_images(str(folder), 0.0, 0.0625)
    written = sorted(path for path in folder.iterdir() if path.suffix in (".tiff", ".png"))
    paths = []
    for number in range(count):
        source = written[number % len(written)]
        path = folder / f"f{number:05}{source.suffix}"
        path.write_bytes(source.read_bytes())
        paths.append(str(path))
    return paths


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--quick", action="store_true", help="1,000 files, 3 passes: a smoke test")
    args = parser.parse_args()
    if args.quick:
        args.files, args.rounds = 1000, 3

    with tempfile.TemporaryDirectory() as work, concurrent.futures.ThreadPoolExecutor(2) as pool:
        paths = image_files(pathlib.Path(work), args.files)
        sizes = sorted({os.path.getsize(path) for path in paths})
        readers = {"Python os.open + read": python_read, "extension read_image_file": read_image_bytes}
        for path in paths[:2]:
            assert python_read(path, path) == read_image_bytes(path, path)

        # Each file's bytes are dropped once read, as a reader that decodes them does.
        def one_thread(read):
            def one_pass() -> None:
                for path in paths:
                    read(path, path)

            return one_pass

        def two_threads(read):
            def read_half(half: list[str]) -> None:
                for path in half:
                    read(path, path)

            return lambda: list(pool.map(read_half, [paths[0::2], paths[1::2]]))

        candidates = {}
        for name, read in readers.items():
            candidates[f"{name}, 1 thread"] = one_thread(read)
            candidates[f"{name}, 2 threads"] = two_threads(read)
        samples = interleaved(candidates, args.rounds, warmup=1)

    times = {name: statistics.median(values) for name, values in samples.items()}
    print(f"{args.files} files of {' and '.join(str(size) for size in sizes)} bytes, {args.rounds} passes each")
    print(f"{'reader':<42} {'per pass':>10} {'per file':>10}")
    for name, seconds in times.items():
        print(f"{name:<42} {seconds * 1e3:>7.1f} ms {seconds / args.files * 1e6:>7.2f} µs")
    for threads in ("1 thread", "2 threads"):
        old = times[f"Python os.open + read, {threads}"]
        new = times[f"extension read_image_file, {threads}"]
        print(f"{threads}: extension / Python = {new / old:.2f}")


if __name__ == "__main__":
    main()
