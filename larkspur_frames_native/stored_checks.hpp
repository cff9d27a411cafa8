// What verify asks of a dataset's image files: each read whole, compared
// with the size and CRC-32 the index recorded, its header's pixel layout
// read, on threads of their own with the interpreter lock released.
#pragma once

#include <nanobind/nanobind.h>

namespace larkspur_frames {

// Adds check_stored_images to the module.
void register_stored_checks(nanobind::module_& module);

}  // namespace larkspur_frames
