"""Raw time-of-flight depth frames as NumPy arrays.

    import larkspur_frames as lf
    frame = lf.read_frame("sample/frame.raw")
    frame.depth        # (240, 320) uint16, read-only, no copy
    frame.write_images("sample", alpha=0.0, beta=0.0625)
    lf.preview(frame)  # (H, W, 3) uint8 RGB false-colour picture
"""

from ._native import FRAME_SIZE, Frame, decode_frame, read_frame
from .preview import contact_sheet, preview

__all__ = ["FRAME_SIZE", "Frame", "contact_sheet", "decode_frame", "preview", "read_frame"]
