// Carrying the frame library's failures to Python as InternalFailure, and
// back when Python code hands one to the module.
#pragma once

#include <string>
#include <string_view>

#include "failure.hpp"
#include "py_ref.hpp"

namespace larkspur {

// An InternalFailure that came back from Python, its report written already:
// it goes on to the call entry with its message and no diagnostic of its own.
struct ResumedFailure {
    std::string message;
};

// The InternalFailure class, created on first use and kept for the process.
PyObject* internal_failure_class();

// Leaves InternalFailure(message) pending in the interpreter; an empty
// message stands for a failure without text.
void set_internal_failure(std::string_view message) noexcept;

// Words the failure, writes its diagnostic to standard error, unless
// sys.stderr is None (the process was started with it closed, and descriptor
// 2 may by now be some file of the program's), then leaves InternalFailure pending.
void report_internal_failure(const larkspur_tof::Failure& failure) noexcept;

// Asked by the frame library when a signal interrupted a blocking read: runs
// the interpreter's signal handlers. A handler's exception goes on from here
// toward the call entry; otherwise the read is retried.
bool python_signal_raised();

// True when `exception` (an instance) is an InternalFailure.
bool is_internal_failure(PyObject* exception) noexcept;

// For an InternalFailure that Python code raised while the module ran it:
// writes the banner and the Python traceback to standard error, then throws
// a ResumedFailure with the same message.
[[noreturn]] void resume_internal_failure(PyRef exception);

}  // namespace larkspur
