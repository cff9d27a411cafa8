// Paths as larkspur_frames takes them: a str, bytes or os.PathLike argument
// becomes the file system's bytes through one named caster, and a path that
// goes back to Python in an exception is spelled as the caller spelled it.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace larkspur_frames {

struct FilePath {
    std::string native;         // the file system's bytes; a NUL is left for the library to refuse
    bool given_as_bytes = false;  // os.fspath gave bytes rather than str
};

// Remembers, for this thread, how the caller spelled `path`, so a failure
// that names it gives it back in that type. Every FilePath argument is
// remembered as it is converted; a path derived from one is remembered by
// the function that derives it.
void remember_spelling(const FilePath& path);

// `native` as the caller spelled it: bytes when it was given as bytes, else
// str, undecodable bytes kept as surrogates as os.fsdecode keeps them.
nanobind::object spelled_path(const std::string& native);

}  // namespace larkspur_frames

namespace nanobind::detail {

template <>
struct type_caster<larkspur_frames::FilePath> {
    NB_TYPE_CASTER(larkspur_frames::FilePath, const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes]"))

    bool from_python(handle src, uint8_t, cleanup_list*) noexcept;
    static handle from_cpp(const larkspur_frames::FilePath& path, rv_policy, cleanup_list*) noexcept;
};

}  // namespace nanobind::detail
