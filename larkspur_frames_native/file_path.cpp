/*
 * Converts paths between Python objects and the file system's bytes, keeping both forms side by
 * side in a FilePath. Arguments come in through the caster; paths built later from raw bytes get
 * their Python form from the two functions above it.
 */
#include "file_path.hpp"

#include <utility>

namespace nb = nanobind;

namespace larkspur_frames {

nb::object decoded_path(const std::string& native) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size()));
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

FilePath path_like(const FilePath& like, std::string native) {
    nb::object given;
    // Both branches read `native`, so it may be moved into the result only after `given` is made.
    if (PyBytes_Check(like.given.ptr()))
        given = nb::bytes(native.data(), native.size());
    else
        given = decoded_path(native);
    return FilePath{std::move(native), std::move(given)};
}

}  // namespace larkspur_frames

namespace nanobind::detail {

// Returning false tells nanobind that the argument does not fit, so the pending Python error is
// cleared first.
bool type_caster<larkspur_frames::FilePath>::from_python(handle src, uint8_t, cleanup_list*) noexcept {
    // os.fspath, then the file system encoding with surrogateescape; unlike
    // PyUnicode_FSConverter this keeps a NUL, which the library refuses with
    // the failure of its own.
    object given = steal(PyOS_FSPath(src.ptr()));
    if (!given.is_valid()) {
        PyErr_Clear();
        return false;
    }
    object bytes = PyBytes_Check(given.ptr()) ? given : steal(PyUnicode_EncodeFSDefault(given.ptr()));
    if (!bytes.is_valid()) {
        PyErr_Clear();
        return false;
    }
    // std::string can throw on allocation, and an exception leaving a noexcept function would end
    // the process.
    try {
        value = larkspur_frames::FilePath{
            std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))),
            std::move(given)};
    } catch (...) {
        return false;
    }
    return true;
}

handle type_caster<larkspur_frames::FilePath>::from_cpp(const larkspur_frames::FilePath& path, rv_policy,
                                                        cleanup_list*) noexcept {
    // The caller receives a new reference, hence the increment.
    return path.given.inc_ref();
}

}  // namespace nanobind::detail
