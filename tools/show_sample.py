"""Decodes a raw frame, converts it to images and says what came out:
python3 tools/show_sample.py FRAME"""

import os
import sys

import larkspur


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    source = sys.argv[1]
    depth, grey, info_byte_1, info_byte_0, info_word = larkspur.read_raw_file(source)
    print(
        f"{source}: {len(depth)} depth values {min(depth)}..{max(depth)}, "
        f"{len(grey)} grey values {min(grey)}..{max(grey)}"
    )
    print(f"information: info_byte_1={info_byte_1} info_byte_0={info_byte_0} info_word={info_word}")

    # Grey values up to 4095 brought into 0..255: v * beta + alpha.
    larkspur.convert_file(source, alpha=0.0, beta=0.0625)
    directory = os.path.dirname(source)
    for name in ("depth.tiff", "grey.png"):
        path = os.path.join(directory, name)
        print(f"wrote {path} ({os.path.getsize(path)} bytes)")


if __name__ == "__main__":
    main()
