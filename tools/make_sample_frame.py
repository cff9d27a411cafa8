"""Writes the realistic sample frame, or a recording of sample frames:
    python3 tools/make_sample_frame.py OUTPUT [SEED]
    python3 tools/make_sample_frame.py --recording DIRECTORY COUNT
The recording's frames are DIRECTORY/frame01.raw ... with seeds 1 to COUNT.
A file that already holds its frame is left as it is, so a rerun does not
make a conversion of it stale."""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from frame_writer import sample_frame  # noqa: E402


def write_frame(output: pathlib.Path, seed: int) -> None:
    data = sample_frame(seed)
    output.parent.mkdir(parents=True, exist_ok=True)
    if not output.is_file() or output.read_bytes() != data:
        output.write_bytes(data)


def main() -> None:
    arguments = sys.argv[1:]
    if len(arguments) == 3 and arguments[0] == "--recording":
        directory, count = pathlib.Path(arguments[1]), int(arguments[2])
        for seed in range(1, count + 1):
            write_frame(directory / f"frame{seed:02d}.raw", seed)
        print(f"wrote {directory}/ ({count} frames)")
    elif len(arguments) in (1, 2):
        output = pathlib.Path(arguments[0])
        write_frame(output, int(arguments[1]) if len(arguments) == 2 else 1)
        print(f"wrote {output} ({output.stat().st_size} bytes)")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
