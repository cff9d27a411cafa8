// The decoded frame that larkspur_frames.Frame holds, and what the type
// shows of it: its planes as NumPy arrays and its repr.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

using PlaneArray =
    nanobind::ndarray<nanobind::numpy, const std::uint16_t, nanobind::shape<240, 320>, nanobind::c_contig>;

// A read-only array over `plane`, one of the planes of the Frame `self`,
// which the array keeps alive.
PlaneArray plane_array(nanobind::handle self, const larkspur_tof::Plane& plane);

// "<Frame 320x240, depth LOW..HIGH, info_word N>", the range over the
// measured (nonzero) depths, "depth none" when there is none.
std::string frame_repr(nanobind::handle self);

}  // namespace larkspur_frames
