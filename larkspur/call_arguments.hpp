// Binding a module function's fast-call arguments to its parameters and
// converting them to native values.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pending_exception.hpp"
#include "py_ref.hpp"

namespace larkspur {

// How a function's parameters are described to the binder: every parameter
// may be given by position or keyword; there are no defaults and no extras.
struct ParameterDescription {
    const char* function_name;
    std::span<const std::string_view> names;  // positional parameters, in order
    std::size_t required;
};

// Binds the call's arguments to the parameters' slots (borrowed references),
// or throws a PythonError holding the binding's TypeError.
void bind_arguments(const ParameterDescription& parameters, PyObject* const* arguments, Py_ssize_t positional_count,
                    PyObject* keyword_names, std::span<PyObject*> slots);

template <std::size_t count>
std::array<PyObject*, count> bind_arguments(const ParameterDescription& parameters, PyObject* const* arguments,
                                            Py_ssize_t positional_count, PyObject* keyword_names) {
    std::array<PyObject*, count> slots{};
    bind_arguments(parameters, arguments, positional_count, keyword_names, slots);
    return slots;
}

// An exactly-TypeError becomes a TypeError "argument '<parameter>': <old text>"
// with the old exception's cause; every other exception is returned unchanged.
PyRef name_failed_argument(std::string_view parameter, PyRef exception);

// Runs one conversion of the argument `parameter`, naming it in a TypeError.
template <typename Conversion>
auto convert_argument(std::string_view parameter, Conversion&& conversion) {
    try {
        return conversion();
    } catch (PythonError& error) {
        throw PythonError{name_failed_argument(parameter, std::move(error.exception))};
    }
}

// A str (or str subclass) as an owned UTF-8 string.
std::string convert_str(PyObject* object);

}  // namespace larkspur
