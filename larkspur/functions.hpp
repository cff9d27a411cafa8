// The module's functions, in the fast-call-with-keywords convention.
#pragma once

#include "py_ref.hpp"

namespace larkspur {

PyObject* convert_file(PyObject* module, PyObject* const* arguments, Py_ssize_t positional_count,
                       PyObject* keyword_names);

PyObject* read_raw_file(PyObject* module, PyObject* const* arguments, Py_ssize_t positional_count,
                        PyObject* keyword_names);

}  // namespace larkspur
