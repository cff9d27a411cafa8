"""Raw time-of-flight depth frames as NumPy arrays.

import larkspur_frames as lf
frame = lf.read_frame("sample/frame.raw")
frame.depth        # (240, 320) uint16, read-only, no copy
frame.write_images("sample", alpha=0.0, beta=0.0625)
lf.preview(frame)  # (H, W, 3) uint8 RGB false-colour picture

recording = lf.open_recording("sample/recording")   # a directory or a stream file
report = lf.convert("sample/recording", alpha=0.0, beta=0.0625, progress=True)
dataset = lf.open_dataset("sample/recording")        # what convert wrote, by its index
"""

from __future__ import annotations

import importlib

# typing itself is not imported: it alone would double the package's import
# time. Type checkers take any TYPE_CHECKING to be true.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    __version__: str

    from ._native import FRAME_SIZE, Frame, decode_frame
    from .bags import ExportInterrupted, ExportReport, export_bag
    from .conversion import (
        ConversionInterrupted,
        ConversionReport,
        ConversionSettings,
        FrameResult,
        FrameTask,
        convert,
        convert_chunk,
        remove_temporary_files,
    )
    from .dataset import Dataset, DatasetFrame, open_dataset
    from .pictures import contact_sheet, preview
    from .recordings import Recording, open_recording, read_frame
    from .viewer import view

# Each name, and the module it comes from. The modules are imported when a
# name is first used, so importing the package (as the `larkspur` command
# does) costs neither the extension nor NumPy.
_SOURCES = {
    "FRAME_SIZE": "_native",
    "Frame": "_native",
    "decode_frame": "_native",
    "ConversionInterrupted": "conversion",
    "ConversionReport": "conversion",
    "ConversionSettings": "conversion",
    "FrameResult": "conversion",
    "FrameTask": "conversion",
    "convert": "conversion",
    "convert_chunk": "conversion",
    "remove_temporary_files": "conversion",
    "ExportInterrupted": "bags",
    "ExportReport": "bags",
    "export_bag": "bags",
    "Dataset": "dataset",
    "DatasetFrame": "dataset",
    "open_dataset": "dataset",
    "contact_sheet": "pictures",
    "preview": "pictures",
    "Recording": "recordings",
    "open_recording": "recordings",
    "read_frame": "recordings",
    "view": "viewer",
}


def __getattr__(name: str) -> Any:
    if name == "__version__":
        value = distribution_version()
    else:
        source = _SOURCES.get(name)
        if source is None:
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        value = getattr(importlib.import_module(f".{source}", __name__), name)
    # Kept, so later uses are plain attribute reads.
    globals()[name] = value
    return value


def distribution_version() -> str:
    """The installed distribution's version. Looked up when first asked for:
    importlib.metadata alone costs more than importing the package."""
    from importlib import metadata

    try:
        return metadata.version("larkspur-tof")
    except metadata.PackageNotFoundError:
        return "unknown"


def __dir__() -> list[str]:
    return sorted([*__all__, "__version__"])


__all__ = [
    "FRAME_SIZE",
    "ConversionInterrupted",
    "ConversionReport",
    "ConversionSettings",
    "Dataset",
    "DatasetFrame",
    "ExportInterrupted",
    "ExportReport",
    "Frame",
    "FrameResult",
    "FrameTask",
    "Recording",
    "contact_sheet",
    "convert",
    "convert_chunk",
    "decode_frame",
    "export_bag",
    "open_dataset",
    "open_recording",
    "preview",
    "read_frame",
    "remove_temporary_files",
    "view",
]
