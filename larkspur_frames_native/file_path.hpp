// Paths as larkspur_frames takes them: a str, bytes or os.PathLike argument
// becomes the file system's bytes through one named caster, which keeps the
// caller's own object for what goes back to Python.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace larkspur_frames {

// What a path argument may be, as signatures name it.
inline constexpr char path_type[] = "str | bytes | os.PathLike[str] | os.PathLike[bytes]";

struct FilePath {
    std::string native;      // the file system's bytes; a NUL is left for the library to refuse
    nanobind::object given;  // what os.fspath gave: the str or bytes an exception names
};

// A path made from `native` in the type `like` was given in: bytes for
// bytes, else str with undecodable bytes kept as surrogates (os.fsdecode).
FilePath path_like(const FilePath& like, std::string native);

// `native` as a str, undecodable bytes kept as surrogates (os.fsdecode).
nanobind::object decoded_path(const std::string& native);

}  // namespace larkspur_frames

namespace nanobind::detail {

template <>
struct type_caster<larkspur_frames::FilePath> {
    NB_TYPE_CASTER(larkspur_frames::FilePath, const_name(larkspur_frames::path_type))

    bool from_python(handle src, uint8_t, cleanup_list*) noexcept;
    static handle from_cpp(const larkspur_frames::FilePath& path, rv_policy, cleanup_list*) noexcept;
};

}  // namespace nanobind::detail
