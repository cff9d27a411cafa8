/*
 * Turns a Failure into a pending Python exception and throws nb::python_error, which carries it to
 * the interpreter. raise_python_error() picks the exception type by kind, and the helpers build
 * the path or the text. All of it needs the interpreter lock.
 */
#include "python_errors.hpp"

#include <cerrno>
#include <string>

#include "tof_image.hpp"

namespace nb = nanobind;

namespace larkspur_frames {

namespace {

// The path of a failure as Python text; undecodable bytes kept as surrogates,
// the way os.fsdecode keeps them.
nb::object path_object(const larkspur_tof::Failure& failure, nb::handle filename) {
    // The caller's own object wins, so the exception shows the path just as it was given, whatever
    // its type.
    if (filename.is_valid() && !filename.is_none()) return nb::borrow(filename);
    PyObject* decoded =
        PyUnicode_DecodeFSDefaultAndSize(failure.path.data(), static_cast<Py_ssize_t>(failure.path.size()));
    if (!decoded) throw nb::python_error();
    return nb::steal(decoded);
}

[[noreturn]] void raise_text(PyObject* type, const std::string& message) {
    // Bytes that are not valid UTF-8 become replacement characters, so a bad message cannot hide
    // the failure itself.
    nb::object text = nb::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text.is_valid()) throw nb::python_error();
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
}

[[noreturn]] void raise_wrong_size(const larkspur_tof::Failure& failure, nb::handle filename) {
    // Without a known size, the text says only that the limit was passed.
    const std::string found = failure.size ? std::to_string(*failure.size)
                                           : "more than " + std::to_string(larkspur_tof::raw_frame_size);
    const std::string expected = std::to_string(larkspur_tof::raw_frame_size);
    // With no path from either source, the data came from a buffer.
    if (failure.path.empty() && !(filename.is_valid() && !filename.is_none())) {
        raise_text(PyExc_ValueError, "the buffer holds " + found + " bytes, but a frame is " + expected + " bytes");
    }
    nb::object path = path_object(failure, filename);
    PyErr_Format(PyExc_ValueError, "%R holds %s bytes, but a frame is %s bytes", path.ptr(), found.c_str(),
                 expected.c_str());
    throw nb::python_error();
}

}  // namespace

void raise_python_error(const larkspur_tof::Failure& failure, nb::handle filename) {
    using larkspur_tof::FailureKind;
    switch (failure.kind) {
        case FailureKind::interrupted:
            // With no exception pending, control falls to the RuntimeError at the end.
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        case FailureKind::os_error: {
            nb::object path = path_object(failure, filename);
            // Set only after path_object(), whose Python calls could change errno. ENOENT, for
            // instance, gives FileNotFoundError.
            errno = failure.error_number;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            throw nb::python_error();
        }
        case FailureKind::wrong_size:
            raise_wrong_size(failure, filename);
        case FailureKind::source_is_output:
        case FailureKind::invalid_input:
            raise_text(PyExc_ValueError, failure.message);
        default:
            break;
    }
    raise_text(PyExc_RuntimeError, failure.message);
}

}  // namespace larkspur_frames
