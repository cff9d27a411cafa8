// The one place where the frame library's failures become Python's own
// exceptions, with Python's wording and nothing written to standard error.
#pragma once

namespace larkspur_frames {

// Registers with nanobind the translator of larkspur_tof::InternalFailure:
//   read_error, write_error  the OSError subclass of its errno, with errno,
//                            strerror and filename (as the caller spelled the path)
//   wrong_size               ValueError naming the file, the bytes found and a frame's size
//   source_is_output         ValueError naming the image path
//   nul_in_path              ValueError, as Python's own functions word it
//   interrupted              the exception a signal handler raised, already pending
//   opencv, not_encoded      RuntimeError naming the image and what OpenCV said
//   anything else            RuntimeError
void register_failure_translator();

}  // namespace larkspur_frames
