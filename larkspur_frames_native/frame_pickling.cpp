/*
 * Saves a Frame as plain Python values and rebuilds it from them. Saving copies both planes into
 * bytes and adds the information values, name and position; the source file's identity is left
 * out, so a restored frame has none. Loading checks sizes and ranges before it constructs the
 * Frame in place.
 */
#include "frame_pickling.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>

#include <cstring>
#include <new>
#include <utility>

namespace nb = nanobind;

namespace larkspur_frames {

namespace {

// Copies the values as they lie in memory: 76800 of two bytes each make 153600 bytes.
nb::bytes plane_bytes(const larkspur_tof::Plane& plane) {
    return nb::bytes(plane.data(), plane.size() * sizeof(std::uint16_t));
}

larkspur_tof::Plane plane_from(const nb::bytes& bytes) {
    // The length must match exactly, because the copy below takes its count from the bytes object
    // while the plane has a fixed size.
    if (bytes.size() != larkspur_tof::plane_size * sizeof(std::uint16_t))
        throw nb::value_error("a pickled frame plane must hold 76800 16-bit values");
    larkspur_tof::Plane plane(larkspur_tof::plane_size);
    std::memcpy(plane.data(), bytes.c_str(), bytes.size());
    return plane;
}

}  // namespace

NamedState frame_state(nb::handle self) {
    const Frame& frame = frame_of(self);
    return NamedState(PlaneState(plane_bytes(frame.image.depth), plane_bytes(frame.image.grey), frame.image.info_byte_1,
                                 frame.image.info_byte_0, frame.image.info_word),
                      frame.name, frame.position);
}

void set_frame_state(Frame& frame, const PlaneState& state) {
    // The range check comes before the casts to uint8_t, which would silently turn 256 into 0.
    if (std::get<2>(state) < 0 || std::get<2>(state) > 0xFF || std::get<3>(state) < 0 || std::get<3>(state) > 0xFF ||
        std::get<4>(state) > 0xFFFFFF)
        throw nb::value_error("pickled frame information values must be bytes and a 24-bit word");
    larkspur_tof::TofImage image;
    image.depth = plane_from(std::get<0>(state));
    image.grey = plane_from(std::get<1>(state));
    image.info_byte_1 = static_cast<std::uint8_t>(std::get<2>(state));
    image.info_byte_0 = static_cast<std::uint8_t>(std::get<3>(state));
    image.info_word = std::get<4>(state);
    // `frame` is raw memory here, so it is constructed in place and not assigned to. Everything
    // that can throw on bad state has run by now.
    new (&frame) Frame{std::move(image), std::nullopt};
}

void set_named_state(Frame& frame, const NamedState& state) {
    // This call constructs the Frame, so it must come before the two assignments.
    set_frame_state(frame, std::get<0>(state));
    frame.name = std::get<1>(state);
    frame.position = std::get<2>(state);
}

nb::tuple reduced_frame(nb::handle self) {
    // Pickle calls `__newobj__` with the type to make an empty object, then hands it the state as
    // the third element.
    return nb::make_tuple(nb::module_::import_("copyreg").attr("__newobj__"), nb::make_tuple(self.type()),
                          frame_state(self));
}

}  // namespace larkspur_frames
