// How the frame library reports a failure: the step that fails throws an
// InternalFailure carrying a Failure, a record of what happened and where.
// Nothing in the library catches it on the way out, and nothing in it builds
// message text: each face catches the failure once, at its entry, and words
// it in its own way.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace larkspur_tof {

// A failed OpenCV step: the code of the cv::Exception it threw (-99999 for
// any other exception) and its message as valid UTF-8.
struct OpenCvError {
    std::int32_t code = 0;
    std::string message;
};

enum class FailureKind {
    internal,             // a contract of the library or its caller was broken: `detail` says which
    not_a_file,           // the source names no regular file: `mode`, when the file was opened
    nul_in_path,          // a path holds a NUL byte; refused before the system was asked
    read_error,           // the system refused to open or read the source: `error_number`
    interrupted,          // the caller's interruption check ended a blocked open or read
    wrong_size,           // the source does not hold exactly one frame: `size`
    frame_missing,        // a stream file no longer holds frame `stream_index`: `size`, `bytes_read`
    no_output_directory,  // the source path names no directory to write the images into
    source_is_output,     // an image path names the source file itself
    opencv,               // an OpenCV step failed: `step` and `opencv`
    encoder,       // a batch encoder's library failed: `detail` is what it said, if anything, `write_step` its step
    partial_line,  // decoding: the input ends inside a line; `size` is its length
    depth_lines_differ,  // decoding: the coarse and fine depth lines or planes differ in number
    not_decoded,         // a plane does not hold a whole frame's values
    not_encoded,         // the encoder returned no image
    write_error,         // the system refused a step of replacing the image file: `error_number`, `write_step`
};

// Which image a failure concerns: one of a frame's two, or a preview picture.
enum class Image { none, depth, grey, preview };

// The steps of an image export, in order.
enum class ExportStep { none, plane, reshape, rotate, colour, scale, encode };

struct Failure {
    FailureKind kind = FailureKind::internal;
    std::source_location location;      // where the failure arose
    std::string path;                   // the file concerned, if one
    Image image = Image::none;          // the image being written, if one
    int error_number = 0;               // read_error, write_error; EINTR for interrupted
    std::optional<std::uint64_t> size;  // wrong_size: the bytes found, when known; frame_missing: the file's size
    std::optional<std::uint64_t> stream_index;  // frame_missing: the frame's place in its stream file
    std::uint64_t bytes_read = 0;               // frame_missing: how many of the frame's bytes a read gave
    std::uint32_t mode = 0;                     // not_a_file: st_mode of the opened file; 0 when never opened
    ExportStep step = ExportStep::none;         // opencv: the step that failed
    OpenCvError opencv;                         // opencv: what OpenCV said
    std::string_view write_step;                // write_error: e.g. "creating a temporary file"
    std::string detail;                         // internal: the broken contract; encoder: the library's own text
};

class InternalFailure final : public std::exception {
public:
    explicit InternalFailure(Failure failure) : failure_(std::move(failure)) {}
    // The detail of an internal failure, otherwise a fixed text: the faces
    // word failures from the record, never from this.
    const char* what() const noexcept override;
    const Failure& failure() const noexcept { return failure_; }

private:
    Failure failure_;
};

// Stops the current operation with `failure`, which arose at `location`.
[[noreturn]] void raise_failure(Failure failure, std::source_location location = std::source_location::current());

// Stops the current operation with an internal failure: `detail` says which
// contract was broken.
[[noreturn]] void raise_failure(std::string detail, std::source_location location = std::source_location::current());

}  // namespace larkspur_tof
