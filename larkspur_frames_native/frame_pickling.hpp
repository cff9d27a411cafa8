// A Frame's pickled state: its planes as bytes, its information values, its
// name and its position.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>

#include "frame.hpp"

namespace larkspur_frames {

// (depth bytes, grey bytes, info_byte_1, info_byte_0, info_word). Frames
// pickled before names and positions were kept hold this alone.
using PlaneState = std::tuple<nanobind::bytes, nanobind::bytes, int, int, std::uint32_t>;
using NamedState = std::tuple<PlaneState, std::optional<nanobind::str>, std::optional<std::size_t>>;

// Frame.__getstate__.
NamedState frame_state(nanobind::handle self);

// Frame.__setstate__: gives the frame made by Frame.__new__ its planes, or
// ValueError for a state that no frame has.
void set_frame_state(Frame& frame, const PlaneState& state);
void set_named_state(Frame& frame, const NamedState& state);

// Frame.__reduce__: every pickle protocol, 0 and 1 included, makes an empty
// frame with Frame.__new__ and hands it its state, as protocol 2 does by
// itself.
nanobind::tuple reduced_frame(nanobind::handle self);

}  // namespace larkspur_frames
