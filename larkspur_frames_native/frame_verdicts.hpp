// What a resumed conversion asks of the frames an index lists, many at once:
// whether each row's line and its files show the frame current (see the
// frame library's recorded_frames.hpp), with the interpreter lock released.
#pragma once

#include <nanobind/nanobind.h>

namespace larkspur_frames {

// Adds recorded_frame_verdicts to the module.
void register_frame_verdicts(nanobind::module_& module);

}  // namespace larkspur_frames
