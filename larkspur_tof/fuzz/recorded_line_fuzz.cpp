// Reads any bytes as the line of an index row, by the form of a current
// row's line in this version's columns: whatever the line holds, nothing is
// read past it and no frame whose images are not there is ever current.
// One frame's source is missing, the other's is a directory that exists, so
// that the comparison of the recorded identity is reached too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "recorded_frames.hpp"

namespace {

using larkspur_tof::Column;
using larkspur_tof::ColumnRule;
using larkspur_tof::RecordedFrame;
using larkspur_tof::Verdict;

// name, depth, grey, the info, source, stream index, the images' sizes and
// CRC-32s, the source's identity, then the settings and the camera.
const std::vector<Column> form = {
    {ColumnRule::any},
    {ColumnRule::any},
    {ColumnRule::any},
    {ColumnRule::digits},
    {ColumnRule::digits},
    {ColumnRule::digits},
    {ColumnRule::any},
    {ColumnRule::stream_index},
    {ColumnRule::depth_size},
    {ColumnRule::digits},
    {ColumnRule::grey_size},
    {ColumnRule::digits},
    {ColumnRule::source_device},
    {ColumnRule::source_inode},
    {ColumnRule::source_size},
    {ColumnRule::source_mtime_ns},
    {ColumnRule::source_ctime_ns},
    {ColumnRule::text, "0.0"},
    {ColumnRule::text, "0.0625"},
    {ColumnRule::text, "tiff"},
    {ColumnRule::text, "3"},
    {ColumnRule::text, "small"},
    {ColumnRule::text, "turned"},
    {ColumnRule::text, "8"},
    {ColumnRule::text, ""},
    {ColumnRule::text, ""},
    {ColumnRule::text, ""},
    {ColumnRule::text, ""},
    {ColumnRule::text, ""},
};

[[noreturn]] void fail(const char* what, std::size_t size) {
    std::fprintf(stderr, "recorded_line_fuzz: %s (input of %zu bytes)\n", what, size);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The line in a buffer of its own size, so that a read past it is a read past an allocation.
    const std::vector<char> line(data, data + size);
    const std::string_view text(line.data(), line.size());
    const std::string missing = "/nonexistent/larkspur-fuzz/image";
    const std::vector<RecordedFrame> frames = {
        {text, std::nullopt, "/nonexistent/larkspur-fuzz/f1.raw", missing, missing},
        {text, 3, "/", missing, missing},
    };
    for (const Verdict verdict : larkspur_tof::recorded_frame_verdicts(form, frames, 1))
        if (verdict == Verdict::current) fail("a frame without its images is current", size);
    return 0;
}
