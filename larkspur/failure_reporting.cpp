/*
 * Turns failure records of the frame library into a pending Python exception, and turns such an
 * exception back into a C++ throw when Python code returns it. Outbound, report_internal_failure
 * words the failure, writes the diagnostic and leaves the exception pending. Inbound,
 * throw_pending_error recognises the class through is_internal_failure and hands the instance to
 * resume_internal_failure, which prints it and throws ResumedFailure. Both directions share one
 * lazily created class object, which is why they need the interpreter lock.
 */
#include "failure_reporting.hpp"

#include <string>
#include <string_view>

#include "failure_messages.hpp"
#include "pending_exception.hpp"

namespace larkspur {

namespace {

constexpr const char* internal_failure_doc =
    "\n"
    "Raised when larkspur's native code fails during a call from Python.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so it\n"
    "will typically propagate all the way through the stack and cause the Python\n"
    "interpreter to exit.\n";

constexpr std::string_view failure_without_text = "larkspur's native code failed";
constexpr const char* unreadable_failure_text = "<the message of the internal failure could not be read>";

// Created and read only with the interpreter lock held.
PyObject* the_class = nullptr;

}  // namespace

PyObject* internal_failure_class() {
    if (!the_class) {
        the_class = PyErr_NewExceptionWithDoc("native_runtime.InternalFailure", internal_failure_doc,
                                              PyExc_BaseException, nullptr);
        // Without the class no failure can be reported at all.
        if (!the_class) Py_FatalError("larkspur: cannot create the InternalFailure class");
    }
    return the_class;
}

void set_internal_failure(std::string_view message) noexcept {
    const std::string_view text = message.empty() ? failure_without_text : message;
    PyObject* failure_class = internal_failure_class();
    PyRef message_object =
        PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message_object) return;  // the MemoryError stays pending
    // PyErr_SetObject unpacks a tuple value into constructor arguments, so the exception ends up
    // with args == (message,).
    PyRef arguments = PyRef::steal(PyTuple_Pack(1, message_object.get()));
    if (!arguments) return;
    PyErr_SetObject(failure_class, arguments.get());
}

void report_internal_failure(const larkspur_tof::Failure& failure) noexcept {
    std::string message;
    try {
        message = failure_message(failure);
    } catch (...) {
        // No memory for the text: the failure is reported without it.
    }
    // PySys_GetObject gives a borrowed reference, or null when sys.stderr was deleted; null is not
    // None, so the diagnostic is still written then.
    if (PySys_GetObject("stderr") != Py_None) write_diagnostic(message, failure.location);
    set_internal_failure(message);
}

bool python_signal_raised() {
    if (PyErr_CheckSignals() < 0) throw_pending_error();
    return false;
}

bool is_internal_failure(PyObject* exception) noexcept {
    // While the class does not exist no exception can be an instance of it, so asking does not
    // create it.
    return the_class && PyErr_GivenExceptionMatches(exception, the_class);
}

void resume_internal_failure(PyRef exception) {
    std::string message = unreadable_failure_text;
    if (PyRef text = PyRef::steal(PyObject_Str(exception.get()))) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) message.assign(utf8, size);
    }
    // A failing str() or UTF-8 conversion leaves its own error pending; it is dropped and the
    // fallback text stands.
    PyErr_Clear();
    PySys_WriteStderr("larkspur: resuming an internal failure that was fetched from Python\n");
    PySys_WriteStderr("larkspur: the Python stack trace follows\n");
    restore_exception(std::move(exception));
    // Printing also clears the pending exception, so ResumedFailure travels on with nothing
    // pending in the interpreter.
    PyErr_PrintEx(0);
    throw ResumedFailure{std::move(message)};
}

}  // namespace larkspur
