/*
 * Checks and converts Python arguments into the library's option types, raising ValueError for a
 * bad value and TypeError for a wrong type. It needs the interpreter lock, since converting a
 * number may run a Python `__float__`.
 */
#include "frame_arguments.hpp"

#include <cstddef>

namespace nb = nanobind;

namespace larkspur_frames {

namespace {

// `value` as a float, the way float() takes a number: a number's own
// failure (a raising __float__, an int too large) goes on as it is; what is
// no number at all is a TypeError.
double real_number(nb::handle value, const char* name) {
    // PyNumber_Check also accepts complex numbers, which have no single real value, so they are
    // ruled out by name.
    const bool real = PyFloat_Check(value.ptr()) || (PyNumber_Check(value.ptr()) && !PyComplex_Check(value.ptr()));
    if (!real)
        throw nb::type_error(
            (std::string(name) + " must be a real number, not " + nb::type_name(value.type()).c_str()).c_str());
    const double number = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a legal result and PyFloat_AsDouble's error value; only a pending exception
    // tells them apart.
    if (number == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return number;
}

// The enum value whose name `name` is, the position of `name` in `names`.
template <typename Enum>
Enum named(std::span<const char* const> names, const std::string& name, const char* what) {
    // The index becomes the enum value, so the order of a name array must match its enum: "png",
    // at index 1 of the depth formats, becomes the enumerator with value 1.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (name == names[i]) return static_cast<Enum>(i);
    std::string message = std::string(what) + " must be";
    for (std::size_t i = 0; i < names.size(); ++i)
        message += std::string(i ? " or '" : " '") + names[i] + "'";
    throw nb::value_error((message + ", not '" + name + "'").c_str());
}

}  // namespace

nb::tuple name_tuple(std::span<const char* const> names) {
    nb::list list;
    for (const char* name : names)
        list.append(nb::str(name));
    return nb::tuple(list);
}

void check_temp_tag(const std::string& tag) {
    // std::string carries its length, so a tag from Python can hold a NUL inside, which is looked
    // for explicitly.
    if (tag.empty() || tag.find('/') != std::string::npos || tag.find("..") != std::string::npos ||
        tag.find('\0') != std::string::npos)
        throw nb::value_error("temp_tag must be a non-empty name without '/', '..' or NUL");
}

larkspur_tof::ImageFormats image_formats(const std::string& depth_format, int grey_channels,
                                         const std::string& compression, const std::string& orientation,
                                         int grey_bits) {
    if (grey_channels != 1 && grey_channels != 3)
        throw nb::value_error(("grey_channels must be 1 or 3, not " + std::to_string(grey_channels)).c_str());
    if (grey_bits != 8 && grey_bits != 16)
        throw nb::value_error(("grey_bits must be 8 or 16, not " + std::to_string(grey_bits)).c_str());
    return {.depth_format = named<larkspur_tof::DepthFormat>(depth_format_names, depth_format, "depth_format"),
            .grey_channels = grey_channels,
            .compression = named<larkspur_tof::Compression>(compression_names, compression, "compression"),
            .orientation = named<larkspur_tof::Orientation>(orientation_names, orientation, "orientation"),
            .grey_bits = grey_bits};
}

larkspur_tof::GreyMapping grey_mapping(nb::handle alpha, nb::handle beta, const larkspur_tof::ImageFormats& formats) {
    // The shortcut needs both to be None; with only one given, the None reaches real_number and
    // raises TypeError, as it does for 8-bit images.
    if (formats.grey_bits == 16 && alpha.is_none() && beta.is_none()) return {};
    // `alpha` is the offset and `beta` the scale. Converting alpha in a statement of its own makes
    // its error come first, since the braces below would evaluate scale before offset.
    const double offset = real_number(alpha, "alpha");
    return {.scale = real_number(beta, "beta"), .offset = offset};
}

}  // namespace larkspur_frames
