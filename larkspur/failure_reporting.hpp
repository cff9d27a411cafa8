// Carrying internal failures of the frame library to Python as InternalFailure,
// and back when Python code hands one to the module.
#pragma once

#include "failure.hpp"
#include "py_ref.hpp"

namespace larkspur {

// The InternalFailure class, created on first use and kept for the process.
PyObject* internal_failure_class();

// Leaves InternalFailure(message) pending in the interpreter.
void set_internal_failure(const larkspur_tof::InternalFailure& failure) noexcept;

// True when `exception` (an instance) is an InternalFailure.
bool is_internal_failure(PyObject* exception) noexcept;

// For an InternalFailure that Python code raised while the module ran it:
// writes the banner and the Python traceback to standard error, then raises
// an internal failure with the same message and no diagnostic line.
[[noreturn]] void resume_internal_failure(PyRef exception);

}  // namespace larkspur
