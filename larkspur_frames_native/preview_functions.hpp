// The Python face of the preview drawing: functions of the extension module
// over frames, and the PNG picture that Frame._repr_png_ gives.
#pragma once

#include <nanobind/nanobind.h>

#include "frame.hpp"

namespace larkspur_frames {

// The frame's preview, with its default ranges, as PNG file bytes.
nanobind::bytes frame_png(nanobind::handle frame);

// Adds the drawing functions to `m`.
void register_preview(nanobind::module_& m);

}  // namespace larkspur_frames
