// The arguments that Frame's image writers and replace_file take from
// Python, checked and converted before any work, with Python's exceptions.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <span>
#include <string>

#include "frame_images.hpp"
#include "tof_image_export.hpp"

namespace larkspur_frames {

// The names the image formats go by in Python, in the order of their enums.
// The module lists them as DEPTH_FORMATS, COMPRESSIONS and ORIENTATIONS,
// which the package and the command take theirs from.
inline constexpr std::array<const char*, 2> depth_format_names{"tiff", "png"};
inline constexpr std::array<const char*, 2> compression_names{"small", "fast"};
inline constexpr std::array<const char*, 2> orientation_names{"turned", "sensor"};

// `names` as a tuple of str.
nanobind::tuple name_tuple(std::span<const char* const> names);

// ValueError unless `tag` keeps a temporary file's name one plain name in
// its target's directory: not empty, no "/" or "..", no NUL.
void check_temp_tag(const std::string& tag);

// The formats named by write_images' arguments, or ValueError naming the
// argument and the values it takes.
larkspur_tof::ImageFormats image_formats(const std::string& depth_format, int grey_channels,
                                         const std::string& compression, const std::string& orientation, int grey_bits);

// The mapping of 8-bit grey levels, from `alpha` and `beta` taken as float()
// takes a number (TypeError for what is none). 16-bit grey images map
// nothing, so they take None for both.
larkspur_tof::GreyMapping grey_mapping(nanobind::handle alpha, nanobind::handle beta,
                                       const larkspur_tof::ImageFormats& formats);

}  // namespace larkspur_frames
