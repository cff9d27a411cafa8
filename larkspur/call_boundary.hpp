// What every module function shares: binding fast-call arguments to
// parameters, converting them, and the call entry that turns every failure
// into a Python exception.
#pragma once

#include <array>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "failure.hpp"
#include "failure_reporting.hpp"
#include "py_ref.hpp"
#include "python_error.hpp"
#include "tof_image.hpp"

namespace larkspur {

// How a function's parameters are described to the binder: every parameter
// may be given by position or keyword; there are no defaults and no extras.
struct ParameterDescription {
    const char* function_name;
    std::span<const std::string_view> names;  // positional parameters, in order
    std::size_t positional_only;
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

// The plane as a new list of ints; equal values share one int object.
PyRef plane_to_list(const larkspur_tof::Plane& plane);

// Takes a new object that the interpreter made while the result was built;
// a null fails the call with "Python API call failed".
PyRef result_object(PyObject* new_object, std::source_location location = std::source_location::current());

// Runs `body`, which returns the call's result as a PyRef, and hands the
// interpreter a new reference, or null with the failure made the pending
// exception. Nothing else in the module catches an internal failure.
template <typename Body>
PyObject* call_entry(Body&& body) noexcept {
    try {
        return body().release();
    } catch (const larkspur_tof::InternalFailure& failure) {
        report_internal_failure(failure);
    } catch (PythonError& error) {
        restore_exception(std::move(error.exception));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& unexpected) {
        set_internal_failure(larkspur_tof::InternalFailure(unexpected.what(), std::source_location::current()));
    } catch (...) {
        set_internal_failure(larkspur_tof::InternalFailure("", std::source_location::current()));
    }
    return nullptr;
}

}  // namespace larkspur
