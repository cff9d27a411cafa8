/*
 * Moves a Python exception between the interpreter's pending slot and a C++ throw. fetch_exception
 * empties the slot into one owned instance and restore_exception fills it again, with a separate
 * branch for interpreters before 3.12, which keep type, value and traceback apart.
 * throw_pending_error builds on the fetch and chooses between PythonError and the resumption of an
 * internal failure.
 */
#include "pending_exception.hpp"

#include <string>

#include "failure_reporting.hpp"

namespace larkspur {

PyRef fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyRef::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return PyRef();
    // The value may still be null or bare constructor arguments; normalising makes it an instance,
    // which can then carry the traceback.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return PyRef::steal(value);
#endif
}

void restore_exception(PyRef exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    PyObject* value = exception.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    // PyErr_Restore takes over all three references. Py_TYPE lends its result, so it needs one
    // more, while PyException_GetTraceback already returns a new one or null.
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

void throw_pending_error() {
    PyRef exception = fetch_exception();
    if (!exception) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        exception = fetch_exception();
    }
    if (is_internal_failure(exception.get())) resume_internal_failure(std::move(exception));
    throw PythonError{std::move(exception)};
}

void throw_error(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw_pending_error();
}

std::optional<std::string> type_qualname(PyObject* object) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
    Py_ssize_t size = 0;
    const char* utf8 = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
    if (!utf8) {
        // Clears the error of a failed lookup or conversion, so a missing name leaves nothing
        // pending.
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace larkspur
