/*
 * Turns Python's parallel lists about indexed frames into the frame library's columns and records,
 * has the library judge them on several threads, and returns one byte per frame. List lengths,
 * rule names and row offsets are checked while the interpreter lock is held, so that the judging
 * can run with the lock released. Each line is a view into the caller's bytes object, not a copy,
 * so that object has to outlive the judging. The verdicts come back in the order of `rows`, as the
 * numbers that registration also gives the module as constants.
 */
#include "frame_verdicts.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_path.hpp"
#include "recorded_frames.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace larkspur_frames {

namespace {

using larkspur_tof::ColumnRule;

// The rules by the names Python gives them.
constexpr std::array rule_names = {
    std::pair{ColumnRule::any, "any"},
    std::pair{ColumnRule::digits, "digits"},
    std::pair{ColumnRule::text, "text"},
    std::pair{ColumnRule::stream_index, "stream_index"},
    std::pair{ColumnRule::source_device, "source_device"},
    std::pair{ColumnRule::source_inode, "source_inode"},
    std::pair{ColumnRule::source_size, "source_size"},
    std::pair{ColumnRule::source_mtime_ns, "source_mtime_ns"},
    std::pair{ColumnRule::source_ctime_ns, "source_ctime_ns"},
    std::pair{ColumnRule::depth_size, "depth_size"},
    std::pair{ColumnRule::grey_size, "grey_size"},
};

ColumnRule rule_named(const std::string& name) {
    for (const auto& [rule, rule_name] : rule_names)
        if (name == rule_name) return rule;
    throw std::invalid_argument("no column rule is named '" + name + "'");
}

using Offsets = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

nb::bytes recorded_frame_verdicts(const nb::bytes& data, const Offsets& offsets, const std::vector<std::int64_t>& rows,
                                  const std::vector<std::pair<std::string, nb::bytes>>& form,
                                  const std::vector<FilePath>& sources,
                                  const std::vector<std::optional<std::uint64_t>>& stream_indices,
                                  const std::vector<FilePath>& depths, const std::vector<FilePath>& greys,
                                  unsigned threads) {
    // The four other lists are indexed with the same position as `rows` below, so a shorter one
    // would be read past its end.
    const std::size_t count = rows.size();
    if (sources.size() != count || stream_indices.size() != count || depths.size() != count || greys.size() != count)
        throw std::invalid_argument("rows, sources, stream_indices, depths and greys differ in length");
    std::vector<larkspur_tof::Column> columns;
    columns.reserve(form.size());
    // The size is passed along because a column's text may hold zero bytes, at which a plain C
    // string would end.
    for (const auto& [rule, text] : form)
        columns.push_back({rule_named(rule), std::string(text.c_str(), text.size())});
    const std::string_view bytes(data.c_str(), data.size());
    // A data of N lines needs N + 1 offsets, as a line ends where the next one starts.
    const std::size_t lines = offsets.shape(0);
    std::vector<larkspur_tof::RecordedFrame> frames;
    frames.reserve(count);
    for (std::size_t at = 0; at < count; ++at) {
        const std::int64_t row = rows[at];
        // The sign is tested first: -1 as std::size_t plus 1 wraps round to 0 and would pass the
        // second test. With 4 offsets the rows 0 to 2 are valid, and row 3 is refused since 3 + 1
        // >= 4.
        if (row < 0 || static_cast<std::size_t>(row) + 1 >= lines)
            throw std::out_of_range("row " + std::to_string(row) + " is not in the offsets");
        // For "ab\ncd\n" the offsets are 0, 3, 6, so row 1 runs from 3 to 5 and is "cd".
        const std::int64_t start = offsets(row), end = offsets(row + 1) - 1;  // without the newline
        // An empty line has end == start and passes; two equal offsets give end == start - 1 and
        // are refused.
        if (start < 0 || end < start || static_cast<std::size_t>(end) > bytes.size())
            throw std::out_of_range("the offsets of row " + std::to_string(row) + " are not within the data");
        frames.push_back({bytes.substr(start, end - start), stream_indices[at], sources[at].native, depths[at].native,
                          greys[at].native});
    }
    std::vector<larkspur_tof::Verdict> verdicts;
    {
        // Nothing in this block may touch a Python object; the views point into `data`, which is
        // immutable and held by the call.
        nb::gil_scoped_release unlocked;
        verdicts = larkspur_tof::recorded_frame_verdicts(columns, frames, threads);
    }
    return nb::bytes(reinterpret_cast<const char*>(verdicts.data()), verdicts.size());
}

}  // namespace

void register_frame_verdicts(nb::module_& module) {
    // The verdict vector is handed to Python as raw bytes, which is one byte per frame only while
    // this holds.
    static_assert(sizeof(larkspur_tof::Verdict) == 1);
    module.attr("VERDICT_STALE") = static_cast<int>(larkspur_tof::Verdict::stale);
    module.attr("VERDICT_CURRENT") = static_cast<int>(larkspur_tof::Verdict::current);
    module.attr("VERDICT_UNDECIDED") = static_cast<int>(larkspur_tof::Verdict::undecided);
    module.def(
        "recorded_frame_verdicts", &recorded_frame_verdicts, "data"_a, "offsets"_a, "rows"_a, "form"_a, "sources"_a,
        "stream_indices"_a, "depths"_a, "greys"_a, "threads"_a,
        nb::sig((std::string("def recorded_frame_verdicts(data: bytes, offsets: array.array[int], rows: list[int], "
                             "form: list[tuple[str, bytes]], sources: list[") +
                 path_type + "], stream_indices: list[int | None], depths: list[" + path_type + "], greys: list[" +
                 path_type + "], threads: int) -> bytes")
                    .c_str()),
        "The verdict of each frame whose row is line rows[i] of `data` (from offsets[row] up to the newline before "
        "offsets[row + 1]): VERDICT_CURRENT where the line has the form, a (rule, text) for each column, and the "
        "source and the images are as it records them; VERDICT_STALE where the source cannot be read or an "
        "image is no regular file of the recorded size; VERDICT_UNDECIDED where the line has not the form or "
        "writes the frame's stream index or the source's identity otherwise. Made on up to `threads` threads.");
}

}  // namespace larkspur_frames
