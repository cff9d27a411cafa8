"""larkspur info SOURCE... : each frame's information values and ranges."""

from __future__ import annotations

import argparse
import json
from collections.abc import Mapping
from typing import SupportsFloat, Union

import numpy as np

from .._native import Frame
from ..names import display_name
from ..recordings import frames_to_use, open_recording
from . import EXIT_FAILED, add_frames, add_sources, bad_source, report_frame_failure, write_line

NAME = "info"
HELP = (
    "Print each frame's information values, its depth minimum, median and maximum over non-zero pixels, "
    "and its grey minimum and maximum."
)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_sources(parser)
    parser.add_argument("--json", action="store_true", help="one JSON object per line")
    add_frames(parser)


def number(value: SupportsFloat) -> Union[int, float]:
    """A NumPy scalar as a plain int when it is whole, a float otherwise."""
    real = float(value)
    return int(real) if real.is_integer() else real


def frame_summary(name: str, frame: Frame) -> dict[str, Union[str, int, float, None]]:
    measured = frame.depth[frame.depth != 0]
    empty = measured.size == 0
    return {
        "name": name,
        "info_byte_1": frame.info_byte_1,
        "info_byte_0": frame.info_byte_0,
        "info_word": frame.info_word,
        "depth_min": None if empty else int(measured.min()),
        "depth_median": None if empty else number(np.median(measured)),
        "depth_max": None if empty else int(measured.max()),
        "grey_min": int(frame.grey.min()),
        "grey_max": int(frame.grey.max()),
    }


def summary_line(summary: Mapping[str, object]) -> str:
    def shown(key: str) -> str:
        return "-" if summary[key] is None else str(summary[key])

    return (
        f"{summary['name']}  info_byte_1={summary['info_byte_1']} info_byte_0={summary['info_byte_0']} "
        f"info_word={summary['info_word']}  depth min={shown('depth_min')} median={shown('depth_median')} "
        f"max={shown('depth_max')}  grey min={summary['grey_min']} max={summary['grey_max']}"
    )


def run(args: argparse.Namespace) -> int:
    try:
        recordings = [frames_to_use(open_recording(source), args.frames) for source in args.sources]
    except (OSError, ValueError) as error:
        return bad_source(error)
    failed = False
    for recording in recordings:
        for index, name in enumerate(recording.names):
            try:
                summary = frame_summary(display_name(name), recording[index])
            except (OSError, ValueError, RuntimeError) as error:
                report_frame_failure(name, error)
                failed = True
                continue
            write_line(json.dumps(summary) if args.json else summary_line(summary))
    return EXIT_FAILED if failed else 0
