// Turning the frame library's failures into Python's own exceptions, with
// nothing written to standard error.
#pragma once

#include <nanobind/nanobind.h>

#include "failure.hpp"

namespace larkspur_frames {

// Sets the Python exception that matches `failure` and throws it:
//   os_error           the OSError subclass of its errno, with errno and filename
//   wrong_size         ValueError naming the expected and the actual size
//   source_is_output,
//   invalid_input      ValueError
//   interrupted        the exception a signal handler raised, already pending
//   anything else      RuntimeError
// `filename` is the path as the caller gave it, for OSError.filename; when it
// is None the failure's own path is used.
[[noreturn]] void raise_python_error(const larkspur_tof::Failure& failure, nanobind::handle filename);

}  // namespace larkspur_frames
