// The decoded frame that larkspur_frames.Frame holds.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "frame_files.hpp"
#include "tof_image.hpp"

namespace larkspur_frames {

struct Frame {
    larkspur_tof::TofImage image;                      // the depth and grey planes; fine_depth is dropped
    std::optional<larkspur_tof::FileIdentity> source;  // the file it was read from, never written over
    std::optional<nanobind::str> name;                 // its name in its recording, or its file's stem
    std::optional<std::size_t> position;               // its index in its recording
};

// The Frame that `object` is, or TypeError: it is no Frame, or one made by
// Frame.__new__ alone and never given its planes.
const Frame& frame_of(nanobind::handle object);

}  // namespace larkspur_frames
