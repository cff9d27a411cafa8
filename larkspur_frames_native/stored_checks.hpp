// What verify and the dataset reader ask of a dataset's image files: each
// read whole, compared with the size and CRC-32 the index recorded, its
// header's pixel layout read, on threads of their own with the interpreter
// lock released; or one file's bytes, read without the lock.
#pragma once

#include <nanobind/nanobind.h>

namespace larkspur_frames {

// Adds check_stored_images and read_image_file to the module.
void register_stored_checks(nanobind::module_& module);

}  // namespace larkspur_frames
