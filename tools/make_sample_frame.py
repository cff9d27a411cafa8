"""Writes the realistic sample frame: python3 tools/make_sample_frame.py OUTPUT [SEED]"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from frame_writer import sample_frame  # noqa: E402


def main() -> None:
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    output = pathlib.Path(sys.argv[1])
    output.parent.mkdir(parents=True, exist_ok=True)
    output.write_bytes(sample_frame(int(sys.argv[2]) if len(sys.argv) == 3 else 1))
    print(f"wrote {output} ({output.stat().st_size} bytes)")


if __name__ == "__main__":
    main()
