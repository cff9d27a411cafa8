/*
 * Checks that a Python object holds a usable Frame, then gives views and text made from it. The
 * repr goes through that check itself, while the array maker relies on its caller for a plane that
 * belongs to `self`.
 */
#include "frame.hpp"

#include <algorithm>

namespace nb = nanobind;

namespace larkspur_frames {

const Frame& frame_of(nb::handle object) {
    if (!nb::isinstance<Frame>(object))
        throw nb::type_error(
            ("a larkspur_frames.Frame is needed, not " + std::string(nb::type_name(object.type()).c_str())).c_str());
    // An object made by `__new__` alone has the right type but no constructed Frame behind it, so
    // the type check is not enough.
    if (!nb::inst_ready(object))
        throw nb::type_error("the Frame is not initialised: frames come from read_frame, decode_frame or pickle");
    return *nb::inst_ptr<Frame>(object);
}

PlaneArray plane_array(nb::handle self, const larkspur_tof::Plane& plane) {
    return PlaneArray(plane.data(), {larkspur_tof::frame_rows, larkspur_tof::frame_columns}, self);
}

std::string frame_repr(nb::handle self) {
    const Frame& frame = frame_of(self);
    // Starting from the opposite extremes lets the first nonzero depth set both: 0, 500 and 1200
    // give "500..1200". If `high` is still 0, no depth was measured.
    std::uint16_t low = 0xFFFF, high = 0;
    for (const std::uint16_t value : frame.image.depth) {
        if (value == 0) continue;
        low = std::min(low, value);
        high = std::max(high, value);
    }
    std::string text = "<Frame " + std::to_string(larkspur_tof::frame_columns) + "x" +
                       std::to_string(larkspur_tof::frame_rows) + ", depth ";
    text += high == 0 ? "none" : std::to_string(low) + ".." + std::to_string(high);
    text += ", info_word " + std::to_string(frame.image.info_word) + ">";
    return text;
}

}  // namespace larkspur_frames
