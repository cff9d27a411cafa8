// convert_file(source_file, alpha, beta): writes "depth.tiff" and "grey.png"
// beside a raw frame file.
#include <string>

#include "call_arguments.hpp"
#include "call_boundary.hpp"
#include "functions.hpp"
#include "lib.hpp"

namespace larkspur {

namespace {

constexpr std::string_view parameter_names[] = {"source_file", "alpha", "beta"};
constexpr ParameterDescription parameters{"convert_file", parameter_names, 3};

// An exact float as it is; anything else through the interpreter's float
// conversion, where -1.0 is an error only when an exception is pending.
double convert_float(PyObject* object) {
    if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) throw_pending_error();
    return value;
}

}  // namespace

PyObject* convert_file(PyObject*, PyObject* const* arguments, Py_ssize_t positional_count, PyObject* keyword_names) {
    return call_entry([&] {
        const auto [source_object, alpha_object, beta_object] =
            bind_arguments<3>(parameters, arguments, positional_count, keyword_names);
        const std::string source_file = convert_argument("source_file", [&] { return convert_str(source_object); });
        const double alpha = convert_argument("alpha", [&] { return convert_float(alpha_object); });
        const double beta = convert_argument("beta", [&] { return convert_float(beta_object); });
        const larkspur_tof::GreyMapping mapping{.scale = beta, .offset = alpha};
        larkspur_tof::convert_file(source_file, mapping, python_signal_raised);
        return PyRef::borrow(Py_None);
    });
}

}  // namespace larkspur
