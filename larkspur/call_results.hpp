// Building a module function's result objects.
#pragma once

#include <source_location>

#include "py_ref.hpp"
#include "tof_image.hpp"

namespace larkspur {

// The plane as a new list of ints; equal values share one int object.
PyRef plane_to_list(const larkspur_tof::Plane& plane);

// Takes a new object that the interpreter made while the result was built;
// a null fails the call with "Python API call failed".
PyRef result_object(PyObject* new_object, std::source_location location = std::source_location::current());

}  // namespace larkspur
