#include "file_path.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace nb = nanobind;

namespace larkspur_frames {

namespace {

// The paths of the latest calls on this thread, newest last. A failure names
// a path of the call that raised it, which was remembered after every path
// of earlier calls, so the newest entry for its bytes is the caller's own
// spelling; a call takes two paths at most, and a few more are kept.
struct Spelling {
    std::string native;
    bool given_as_bytes = false;
};
thread_local std::array<Spelling, 8> spellings;
thread_local std::size_t next_spelling = 0;

}  // namespace

void remember_spelling(const FilePath& path) {
    spellings[next_spelling % spellings.size()] = Spelling{path.native, path.given_as_bytes};
    ++next_spelling;
}

nb::object spelled_path(const std::string& native) {
    bool as_bytes = false;
    for (std::size_t back = 1; back <= std::min(next_spelling, spellings.size()); ++back) {
        const Spelling& spelling = spellings[(next_spelling - back) % spellings.size()];
        if (spelling.native == native) {
            as_bytes = spelling.given_as_bytes;
            break;
        }
    }
    const auto size = static_cast<Py_ssize_t>(native.size());
    PyObject* path = as_bytes ? PyBytes_FromStringAndSize(native.data(), size)
                              : PyUnicode_DecodeFSDefaultAndSize(native.data(), size);
    if (!path) throw nb::python_error();
    return nb::steal(path);
}

}  // namespace larkspur_frames

namespace nanobind::detail {

bool type_caster<larkspur_frames::FilePath>::from_python(handle src, uint8_t, cleanup_list*) noexcept {
    // os.fspath, then the file system encoding with surrogateescape; unlike
    // PyUnicode_FSConverter this keeps a NUL, which the library refuses with
    // the failure of its own.
    object spelled = steal(PyOS_FSPath(src.ptr()));
    if (!spelled.is_valid()) {
        PyErr_Clear();
        return false;
    }
    const bool given_as_bytes = PyBytes_Check(spelled.ptr());
    object bytes = given_as_bytes ? spelled : steal(PyUnicode_EncodeFSDefault(spelled.ptr()));
    if (!bytes.is_valid()) {
        PyErr_Clear();
        return false;
    }
    value = larkspur_frames::FilePath{
        std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))),
        given_as_bytes};
    try {
        larkspur_frames::remember_spelling(value);
    } catch (...) {
        return false;
    }
    return true;
}

handle type_caster<larkspur_frames::FilePath>::from_cpp(const larkspur_frames::FilePath& path, rv_policy,
                                                          cleanup_list*) noexcept {
    const auto size = static_cast<Py_ssize_t>(path.native.size());
    return path.given_as_bytes ? PyBytes_FromStringAndSize(path.native.data(), size)
                               : PyUnicode_DecodeFSDefaultAndSize(path.native.data(), size);
}

}  // namespace nanobind::detail
