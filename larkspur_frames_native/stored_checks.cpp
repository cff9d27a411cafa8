/*
 * Gives Python two ways to look at stored image files: checking many against their recorded size
 * and CRC-32, and reading one whole. Both do their file work with the interpreter lock released
 * and report what went wrong with a file as an outcome name in a tuple, so one bad file does not
 * stop a batch. Two tables translate the library's outcomes into those names, which callers
 * compare as text.
 */
#include "stored_checks.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "failure.hpp"
#include "file_path.hpp"
#include "image_file.hpp"
#include "stored_image_check.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace larkspur_frames {

namespace {

using larkspur_tof::StoredOutcome;

// The outcomes by the names Python sees.
constexpr std::array outcome_names = {
    std::pair{StoredOutcome::whole, "whole"},
    std::pair{StoredOutcome::cannot_open, "cannot_open"},
    std::pair{StoredOutcome::symbolic_link, "symbolic_link"},
    std::pair{StoredOutcome::not_regular, "not_regular"},
    std::pair{StoredOutcome::cannot_read, "cannot_read"},
    std::pair{StoredOutcome::size_differs, "size_differs"},
    std::pair{StoredOutcome::checksum_differs, "checksum_differs"},
};

// A value without an entry in the table gives "unknown" and no compile error, so a new
// StoredOutcome needs its name added there by hand.
const char* outcome_name(StoredOutcome outcome) {
    for (const auto& [value, name] : outcome_names)
        if (value == outcome) return name;
    return "unknown";
}

// (rows, columns, channels, bits) of an image's pixels.
using Layout = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
// (outcome, errno, mode, size, layout)
using CheckTuple = std::tuple<const char*, int, std::uint32_t, std::uint64_t, std::optional<Layout>>;

std::vector<CheckTuple> check_stored_images(
    const std::vector<std::tuple<FilePath, std::uint64_t, std::uint32_t>>& images, unsigned threads) {
    std::vector<larkspur_tof::StoredImage> stored;
    stored.reserve(images.size());
    // The Python tuples are unpacked into the library's own type first, because the check runs
    // without the lock.
    for (const auto& [path, size, crc32] : images)
        stored.push_back({path.native, size, crc32});
    std::vector<larkspur_tof::StoredImageCheck> checks;
    {
        nb::gil_scoped_release unlocked;
        checks = larkspur_tof::check_stored_images(stored, threads);
    }
    // Results carry no path, so a caller matches them to `images` by position.
    std::vector<CheckTuple> results;
    results.reserve(checks.size());
    for (const larkspur_tof::StoredImageCheck& check : checks) {
        std::optional<Layout> layout;
        // The layout stays empty, and None in Python, when the check could not tell it from the
        // file.
        if (check.layout)
            layout = Layout{check.layout->rows, check.layout->columns, check.layout->channels, check.layout->bits};
        results.emplace_back(outcome_name(check.outcome), check.error_number, static_cast<std::uint32_t>(check.mode),
                             check.size, layout);
    }
    return results;
}

using larkspur_tof::ImageFileOutcome;

const char* image_file_outcome_name(ImageFileOutcome outcome) {
    // With no default case, a compiler can warn when a new outcome is left out; a value outside
    // the enum still gets "unknown".
    switch (outcome) {
        case ImageFileOutcome::regular_file: return "regular_file";
        case ImageFileOutcome::nul_in_path: return "nul_in_path";
        case ImageFileOutcome::cannot_open: return "cannot_open";
        case ImageFileOutcome::symbolic_link: return "symbolic_link";
        case ImageFileOutcome::not_regular: return "not_regular";
        case ImageFileOutcome::cannot_read: return "cannot_read";
    }
    return "unknown";
}

// (outcome, errno, mode, data)
using ReadTuple = std::tuple<const char*, int, std::uint32_t, nb::bytes>;

// The data is empty here, as it is for a regular file of zero bytes, so callers must go by the
// outcome name and not by the length.
ReadTuple refused(ImageFileOutcome outcome, int error_number, mode_t mode) {
    return {image_file_outcome_name(outcome), error_number, static_cast<std::uint32_t>(mode), nb::bytes("", 0)};
}

// The bytes object is made, with the interpreter lock, at the size fstat
// gave, and the file is read straight into it without the lock: only a file
// that grew or shrank since fstat costs a copy.
ReadTuple read_image_file(const FilePath& path) {
    larkspur_tof::OpenedImageFile opened;
    {
        nb::gil_scoped_release unlocked;
        opened = larkspur_tof::open_image_file(path.native);
    }
    // A NUL in the path is the caller's mistake and not a state of the file, so it is raised and
    // not returned as an outcome.
    if (opened.outcome == ImageFileOutcome::nul_in_path)
        larkspur_tof::raise_failure(larkspur_tof::Failure{.kind = larkspur_tof::FailureKind::nul_in_path});
    if (opened.outcome != ImageFileOutcome::regular_file)
        return refused(opened.outcome, opened.error_number, opened.mode);
    // Beyond this limit the cast to Py_ssize_t below would turn negative. Python sees the
    // exception as MemoryError.
    if (opened.size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    // A null source pointer asks for a bytes object whose contents are not yet set. Filling it in
    // place is allowed only until other code can see it.
    nb::bytes data = nb::steal<nb::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(opened.size)));
    if (!data.is_valid()) throw nb::python_error();
    // No other reference to `data` exists while it is filled.
    const std::span<std::uint8_t> room(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(data.ptr())), opened.size);
    larkspur_tof::BytesRead read;
    std::vector<std::uint8_t> grown;
    {
        nb::gil_scoped_release unlocked;
        read = larkspur_tof::read_whole(opened.file, room, grown);
    }
    // A failed read drops the partly filled object and returns the errno with no data; the mode is
    // 0 because the file was already found to be regular.
    if (read.error_number != 0) return refused(ImageFileOutcome::cannot_read, read.error_number, 0);
    // The file shrank. If fstat gave 100 bytes and only 60 could be read, the last 40 were never
    // written and must not reach Python. The new object copies the 60 before the assignment
    // releases the memory that `room` views.
    if (read.size < room.size()) {
        data = nb::bytes(room.data(), read.size);
    } else if (!grown.empty()) {
        // The file grew. `grown` holds just what came after `room` was full, so the first part
        // goes in front: 100 bytes in `room` and 30 in `grown` make 130.
        grown.insert(grown.begin(), room.begin(), room.end());
        data = nb::bytes(grown.data(), grown.size());
    }
    return {image_file_outcome_name(ImageFileOutcome::regular_file), 0, 0, std::move(data)};
}

}  // namespace

void register_stored_checks(nb::module_& module) {
    // The signature is written out by hand, with path_type as the text for the path argument, so
    // it must be changed together with CheckTuple.
    module.def("check_stored_images", &check_stored_images, "images"_a, "threads"_a,
               nb::sig((std::string("def check_stored_images(images: list[tuple[") + path_type +
                        ", int, int]], threads: int) -> list[tuple[str, int, int, int, "
                        "tuple[int, int, int, int] | None]]")
                           .c_str()),
               "Checks each (path, size, crc32) on up to `threads` threads: the file read whole without following "
               "a symbolic link or blocking, against the size and CRC-32 recorded. Returns (outcome, errno, mode, "
               "size, layout) for each in order: outcome one of 'whole', 'cannot_open' (errno), 'symbolic_link', "
               "'not_regular' (mode), 'cannot_read' (errno), 'size_differs' (the file's size), "
               "'checksum_differs'; layout the (rows, columns, channels, bits) that a whole file's header declares, "
               "None where only decoding its pixels would tell.");
    module.def(
        "read_image_file", &read_image_file, "path"_a,
        nb::sig((std::string("def read_image_file(path: ") + path_type + ") -> tuple[str, int, int, bytes]").c_str()),
        "Reads a dataset's image file whole, without following a symbolic link at its last component or "
        "blocking on a FIFO, and only when it is a regular file. Returns (outcome, errno, mode, data): "
        "outcome one of 'regular_file' (data the file's bytes), 'cannot_open' (errno), 'symbolic_link', "
        "'not_regular' (mode), 'cannot_read' (errno); data is empty unless the file was read. A NUL in the "
        "path raises ValueError.");
}

}  // namespace larkspur_frames
