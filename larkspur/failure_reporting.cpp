#include "failure_reporting.hpp"

#include <string>
#include <string_view>

#include "python_error.hpp"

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

void set_internal_failure(const larkspur_tof::InternalFailure& failure) noexcept {
    const std::string_view text = failure.message().empty() ? failure_without_text : failure.message();
    PyObject* failure_class = internal_failure_class();
    PyRef message_object = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                              "replace"));
    if (!message_object) return;  // the MemoryError stays pending
    PyRef arguments = PyRef::steal(PyTuple_Pack(1, message_object.get()));
    if (!arguments) return;
    PyErr_SetObject(failure_class, arguments.get());
}

void report_internal_failure(const larkspur_tof::InternalFailure& failure) noexcept {
    if (PySys_GetObject("stderr") != Py_None) larkspur_tof::write_diagnostic(failure.failure());
    set_internal_failure(failure);
}

bool python_signal_raised() { return PyErr_CheckSignals() < 0; }

void raise_library_failure(larkspur_tof::Failure failure) {
    if (failure.kind == larkspur_tof::FailureKind::interrupted && PyErr_Occurred()) throw_pending_error();
    larkspur_tof::raise_failure(std::move(failure));
}

bool is_internal_failure(PyObject* exception) noexcept {
    return the_class && PyErr_GivenExceptionMatches(exception, the_class);
}

void resume_internal_failure(PyRef exception) {
    std::string message = unreadable_failure_text;
    if (PyRef text = PyRef::steal(PyObject_Str(exception.get()))) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) message.assign(utf8, size);
    }
    PyErr_Clear();
    PySys_WriteStderr("larkspur: resuming an internal failure that was fetched from Python\n");
    PySys_WriteStderr("larkspur: the Python stack trace follows\n");
    restore_exception(std::move(exception));
    PyErr_PrintEx(0);
    larkspur_tof::raise_failure_quietly(std::move(message));
}

}  // namespace larkspur
