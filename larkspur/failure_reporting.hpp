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

// Writes the failure's diagnostic to standard error, unless sys.stderr is None
// (the process was started with it closed, and descriptor 2 may by now be
// some file of the program's), then leaves InternalFailure pending.
void report_internal_failure(const larkspur_tof::InternalFailure& failure) noexcept;

// Asked by the frame library when a signal interrupted a blocking read: runs
// the interpreter's signal handlers, and answers true when one raised, its
// exception left pending.
bool python_signal_raised();

// Raises a failure that a library operation returned, toward the call entry.
// A read that a signal handler ended goes on as the handler's exception.
[[noreturn]] void raise_library_failure(larkspur_tof::Failure failure);

// The value of a library operation; its failure goes on toward the call entry.
template <typename T>
T outcome_value(larkspur_tof::Outcome<T> outcome) {
    if (!outcome.ok()) raise_library_failure(std::move(outcome).failure());
    return std::move(outcome).value();
}

// True when `exception` (an instance) is an InternalFailure.
bool is_internal_failure(PyObject* exception) noexcept;

// For an InternalFailure that Python code raised while the module ran it:
// writes the banner and the Python traceback to standard error, then raises
// an internal failure with the same message and no diagnostic line.
[[noreturn]] void resume_internal_failure(PyRef exception);

}  // namespace larkspur
