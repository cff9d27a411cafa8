// The Python face of the preview drawing: functions of the extension module
// over NumPy planes, and Frame._repr_png_.
#pragma once

#include <nanobind/nanobind.h>

namespace larkspur_frames {

// Adds the drawing functions to `m`; its Frame type must be bound already.
void register_preview(nanobind::module_& m);

}  // namespace larkspur_frames
