"""Checks an installation of the self-contained wheel: both extension modules
come from this Python's site-packages, `ldd` of each names nothing but the C
library, libm, libpthread, the dynamic loader and the kernel's vDSO, and once
both modules have written images no OpenCV or ICU library of the system is
mapped into the process. Exits 1 with what it found otherwise.

    build/wheel-test-venv/bin/python tools/check_self_contained.py
"""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys
import sysconfig
import tempfile

import larkspur
import larkspur_frames
import larkspur_frames._native

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from frame_writer import sample_frame  # noqa: E402

# glibc's libraries, or musl's one C library and loader.
ALLOWED = re.compile(
    r"(linux-vdso|libc|libm|libpthread|ld-linux-x86-64)\.so(\.\d+)*"
    r"|(libc\.musl|ld-musl)-x86_64\.so\.1"
)
FOREIGN = re.compile(r"libopencv|libicu")


def needed_libraries(module: str) -> list[str]:
    """The libraries that ldd names for `module`, by file name."""
    output = subprocess.run(["ldd", module], check=True, capture_output=True, text=True).stdout
    return [
        pathlib.Path(line.split()[0]).name
        for line in output.splitlines()
        if line.strip() and "statically linked" not in line
    ]


def mapped_files() -> set[str]:
    with open("/proc/self/maps") as maps:
        return {fields[5] for fields in map(str.split, maps) if len(fields) >= 6}


def main() -> int:
    problems = []
    site_packages = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
    modules = [larkspur.__file__, larkspur_frames._native.__file__]
    for module in modules:
        if site_packages not in pathlib.Path(module).resolve().parents:
            problems.append(f"{module} is not installed in {site_packages}")
        libraries = needed_libraries(module)
        print(f"ldd {module}:\n    " + "\n    ".join(libraries))
        problems += [f"{module} needs {library}" for library in libraries if not ALLOWED.fullmatch(library)]

    with tempfile.TemporaryDirectory() as directory:
        source = pathlib.Path(directory, "frame.raw")
        source.write_bytes(sample_frame(seed=3))
        larkspur.convert_file(str(source), 0.0, 0.0625)
        frame = larkspur_frames.read_frame(source)
        frame.write_images(directory, 0.0, 0.0625)
        larkspur_frames.preview(frame)
    foreign = sorted(path for path in mapped_files() if FOREIGN.search(path))
    problems += [f"mapped into the process: {path}" for path in foreign]

    for problem in problems:
        print(problem)
    print("self-contained" if not problems else f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
