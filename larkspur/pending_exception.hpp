// A Python exception travelling through the module's C++ code to the call entry.
#pragma once

#include <optional>
#include <string>

#include "py_ref.hpp"

namespace larkspur {

// Holds the exception instance, traceback attached; the call entry makes it
// pending again.
struct PythonError {
    PyRef exception;
};

// Takes the interpreter's pending exception (none pending becomes a
// SystemError) and throws it as a PythonError. An InternalFailure that comes
// back from Python code resumes as an internal failure instead.
[[noreturn]] void throw_pending_error();

// Sets a new exception of `type` with `message` and throws it.
[[noreturn]] void throw_error(PyObject* type, const char* message);

// Takes the pending exception as one normalised instance; null when none is pending.
PyRef fetch_exception() noexcept;

// Makes `exception` the pending exception again.
void restore_exception(PyRef exception) noexcept;

// The __qualname__ of an object's type, or nothing when it cannot be read as a str.
std::optional<std::string> type_qualname(PyObject* object);

}  // namespace larkspur
