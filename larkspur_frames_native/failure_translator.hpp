// The one place where the frame library's failures become Python's own
// exceptions, with Python's wording and nothing written to standard error.
// Paths and kinds of file are shown as every message of the package shows
// them (larkspur_frames.names).
#pragma once

#include <exception>
#include <initializer_list>
#include <utility>
#include <vector>

#include "failure.hpp"
#include "file_path.hpp"

namespace larkspur_frames {

// A failure of the library on its way to Python with the paths of the call
// that met it, so an OSError names its file by the caller's own object.
class CallFailure final : public std::exception {
public:
    CallFailure(larkspur_tof::Failure failure, std::vector<FilePath> paths)
        : failure_(std::move(failure)), paths_(std::move(paths)) {}
    const char* what() const noexcept override { return "a failure of the frame library"; }
    const larkspur_tof::Failure& failure() const noexcept { return failure_; }
    const std::vector<FilePath>& paths() const noexcept { return paths_; }

private:
    larkspur_tof::Failure failure_;
    std::vector<FilePath> paths_;
};

// Runs `work`; a failure of the library goes on as a CallFailure with
// `paths`. Called with the interpreter lock held: `work` releases it itself.
template <typename Work>
decltype(auto) naming(std::initializer_list<FilePath> paths, Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (const larkspur_tof::InternalFailure& failure) {
        throw CallFailure(failure.failure(), std::vector<FilePath>(paths));
    }
}

// Registers with nanobind the translator of larkspur_tof::InternalFailure
// and CallFailure:
//   read_error, write_error  the OSError subclass of its errno, with errno,
//                            strerror and filename (the caller's path object)
//   interrupted              the exception a signal handler raised, already
//                            pending; without one, as read_error
//   wrong_size               ValueError naming the file (or the buffer), the bytes found and a frame's size
//   frame_missing            ValueError naming the stream file, the frame and what the file holds
//   not_a_file               ValueError naming the file and what kind of file it is
//   source_is_output         ValueError naming the image path
//   nul_in_path              ValueError, as Python's own functions word it
//   opencv, not_encoded      RuntimeError naming the image and what OpenCV said
//   encoder                  RuntimeError naming the image and the step that failed
//   partial_line, depth_lines_differ, not_decoded
//                            ValueError: the frame holds no whole decoded planes
//   no_output_directory      ValueError naming the path
//   internal                 RuntimeError with the failure's own text
void register_failure_translator();

}  // namespace larkspur_frames
