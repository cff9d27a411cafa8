#include "stored_checks.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "file_path.hpp"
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
    for (const auto& [path, size, crc32] : images)
        stored.push_back({path.native, size, crc32});
    std::vector<larkspur_tof::StoredImageCheck> checks;
    {
        nb::gil_scoped_release unlocked;
        checks = larkspur_tof::check_stored_images(stored, threads);
    }
    std::vector<CheckTuple> results;
    results.reserve(checks.size());
    for (const larkspur_tof::StoredImageCheck& check : checks) {
        std::optional<Layout> layout;
        if (check.layout)
            layout = Layout{check.layout->rows, check.layout->columns, check.layout->channels, check.layout->bits};
        results.emplace_back(outcome_name(check.outcome), check.error_number, static_cast<std::uint32_t>(check.mode),
                             check.size, layout);
    }
    return results;
}

}  // namespace

void register_stored_checks(nb::module_& module) {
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
}

}  // namespace larkspur_frames
