// Whether a frame that a dataset's index lists is still what its row says,
// as a resumed conversion asks of every frame before it skips it: the row's
// line read by the form of a current row's line, its source's identity as
// the row records it against the source's status now, and both images
// regular files of the recorded sizes. Many frames at once, on threads of
// their own, as the work is nearly all waiting on the file system.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur_tof {

// What one column of a current row's line holds.
enum class ColumnRule : std::uint8_t {
    any,            // any field
    digits,         // one or more of 0-9
    text,           // exactly the column's text
    stream_index,   // the frame's position in its stream file, or nothing for a frame file
    source_device,  // the source's identity, each as its decimal number
    source_inode,
    source_size,
    source_mtime_ns,
    source_ctime_ns,
    depth_size,  // digits: the size of the depth image
    grey_size,   // digits: the size of the grey image
};

struct Column {
    ColumnRule rule = ColumnRule::any;
    std::string text;  // for ColumnRule::text
};

// A frame as the index lists it and as the conversion would write it.
struct RecordedFrame {
    std::string_view line;  // the row's line, without its newline
    std::optional<std::uint64_t> stream_index;
    std::string source;
    std::string depth;  // the image paths
    std::string grey;
};

enum class Verdict : std::uint8_t {
    stale,      // the source is gone, or an image is missing or of another size
    current,    // the line has the form, and the files are as it records them
    undecided,  // the line has not the form, or says its frame or source otherwise than it is written
};

// The verdict of each frame, in order, made on up to `threads` threads; a
// source that several frames share is looked at once.
std::vector<Verdict> recorded_frame_verdicts(std::span<const Column> form, std::span<const RecordedFrame> frames,
                                             unsigned threads);

}  // namespace larkspur_tof
