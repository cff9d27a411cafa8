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

from ._native import FRAME_SIZE, Frame, decode_frame, read_frame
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
from .preview import contact_sheet, preview
from .recordings import Recording, open_recording

__all__ = [
    "FRAME_SIZE",
    "ConversionInterrupted",
    "ConversionReport",
    "ConversionSettings",
    "Dataset",
    "DatasetFrame",
    "Frame",
    "FrameResult",
    "FrameTask",
    "Recording",
    "contact_sheet",
    "convert",
    "convert_chunk",
    "decode_frame",
    "open_dataset",
    "open_recording",
    "preview",
    "read_frame",
    "remove_temporary_files",
]
