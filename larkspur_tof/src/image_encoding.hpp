// The OpenCV guard and the one place where images become file bytes.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"

namespace larkspur_tof {

// The PNG encoder's zlib level. Measured on a smooth grey frame with sensor
// noise: level 3 gives nearly the file size of level 6 and of level 9 at a
// fraction of their encoding time, while level 1 leaves the file clearly larger.
inline constexpr int png_compression_level = 3;

// What OpenCV threw, as an OpenCvError: a cv::Exception's code and message,
// or -99999 and a fixed text for anything else. Call it inside a catch block.
OpenCvError current_opencv_error();

// Runs one OpenCV step of writing `image`; whatever it throws fails the
// operation with an `opencv` failure of `step`. The step must build its
// cv::InputArray/OutputArray wrappers inside `body`, so that a failure while
// wrapping is caught as well.
template <typename Body>
void opencv_step(ExportStep step, Image image, const std::string& path, Body&& body,
                 std::source_location location = std::source_location::current()) {
    OpenCvError error;
    try {
        body();
        return;
    } catch (...) {
        error = current_opencv_error();
    }
    // Raised once the handler has returned, so no OpenCV exception is still
    // being handled while the failure unwinds the call.
    raise_failure(Failure{.kind = FailureKind::opencv, .path = path, .image = image, .step = step, .opencv = error},
                  location);
}

// The encoding parameters of a PNG: its compression level.
std::vector<int> png_parameters();

// The file bytes of `picture` in the format that `extension` names (".png",
// ".tiff"), as cv::imencode chooses its encoder. Fails with `opencv` (step
// encode) or `not_encoded`, naming `image` and `path`.
std::vector<std::uint8_t> encode_image(std::string_view extension, const cv::Mat& picture,
                                       const std::vector<int>& parameters, Image image, const std::string& path);

}  // namespace larkspur_tof
