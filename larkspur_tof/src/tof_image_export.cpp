// The depth and grey image exports. Every OpenCV call runs under a guard that
// turns whatever it throws into an OpenCvError; the failure is raised only once
// the guard has returned, so no OpenCV exception is still being handled when
// the internal failure unwinds the call.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"
#include "messages.hpp"
#include "quoted_text.hpp"
#include "tof_image.hpp"

namespace larkspur_tof {

namespace {

constexpr std::int32_t unspecified_error_code = -99999;
constexpr std::string_view unspecified_error_text = "unspecified error in OpenCV guts";

constexpr std::int32_t nul_in_path_code = cv::Error::StsBadArg;  // -5
constexpr std::string_view nul_in_path_text = "the passed string contains a NUL byte";

// cv::imwrite answers false, without throwing, when the encoder cannot open or
// write the file (a missing or read-only directory, a full disk). That is a
// failed write, so it is reported as one instead of passing for success.
constexpr std::int32_t not_written_code = cv::Error::StsError;  // -2
constexpr std::string_view not_written_text = "cv::imwrite could not write the image file";

// The PNG encoder's zlib level. Measured on a smooth grey frame with sensor
// noise: level 3 gives nearly the file size of level 6 and of level 9 at a
// fraction of their encoding time, while level 1 leaves the file clearly larger.
constexpr int png_compression_level = 3;

constexpr std::string_view reshape_context = "Problem during reshaping the image!";
constexpr std::string_view rotate_context = "Problem rotating the image!";
constexpr std::string_view colour_context = "Problem converting the file to color!";
constexpr std::string_view scale_context = "Problem converting to color!";

// Runs one OpenCV step. The step must build its cv::InputArray/OutputArray
// wrappers inside `step`, so that a failure while wrapping is caught as well.
template <typename Step>
std::optional<OpenCvError> guarded(Step&& step) {
    try {
        step();
        return std::nullopt;
    } catch (const cv::Exception& exception) {
        return OpenCvError{exception.code, to_valid_utf8(exception.what())};
    } catch (...) {
        return OpenCvError{unspecified_error_code, std::string(unspecified_error_text)};
    }
}

void raise_if_failed(std::string_view context, const std::optional<OpenCvError>& error,
                     std::source_location location = std::source_location::current()) {
    if (error) raise_failure(std::string(context) + ": " + render_opencv_error(*error), location);
}

// The images of the three steps the two exports share. They are members in
// order of creation, so they are released in reverse order with the export's
// later images.
struct TurnedPlane {
    cv::Mat plane_image;   // 1 x n, a copy of the plane
    cv::Mat frame_image;   // 240 x 320, shares plane_image's data
    cv::Mat turned_image;  // 320 x 240, turned 90 degrees clockwise
};

TurnedPlane turn_plane(const Plane& plane) {
    TurnedPlane images;
    raise_if_failed(error_result_sentence, guarded([&] {
        images.plane_image = cv::Mat(1, static_cast<int>(plane.size()), CV_16UC1, cv::Scalar(0));
        std::copy(plane.begin(), plane.end(), images.plane_image.ptr<std::uint16_t>());
    }));
    raise_if_failed(reshape_context, guarded([&] {
        images.frame_image = images.plane_image.reshape(1, static_cast<int>(frame_rows));
    }));
    raise_if_failed(rotate_context, guarded([&] {
        cv::rotate(images.frame_image, images.turned_image, cv::ROTATE_90_CLOCKWISE);
    }));
    return images;
}

// The write step: the path goes to OpenCV only whole, so a path cut short at
// a NUL byte can never write some other file.
std::optional<OpenCvError> write_image(const std::string& path, const cv::Mat& image,
                                       const std::vector<int>& parameters) {
    if (path.find('\0') != std::string::npos)
        return OpenCvError{nul_in_path_code, std::string(nul_in_path_text)};
    bool written = false;
    if (auto error = guarded([&] { written = cv::imwrite(path, image, parameters); })) return error;
    if (!written) return OpenCvError{not_written_code, std::string(not_written_text)};
    return std::nullopt;
}

}  // namespace

std::string render_opencv_error(const OpenCvError& error) {
    return "Error { code: " + std::to_string(error.code) + ", message: " + quote_text(error.message) + " }";
}

void write_depth_image(const TofImage& image, const std::string& path) {
    const TurnedPlane depth = turn_plane(image.depth);
    const std::vector<int> parameters;
    if (auto error = write_image(path, depth.turned_image, parameters))
        raise_if_failed("Problem writing the file: " + quote_text(path), error);
}

void write_grey_image(const TofImage& image, const std::string& path, double scale, double offset) {
    const TurnedPlane grey = turn_plane(image.grey);
    cv::Mat colour_image;
    raise_if_failed(colour_context, guarded([&] {
        cv::cvtColor(grey.turned_image, colour_image, cv::COLOR_GRAY2BGR, 3);
    }));
    cv::Mat scaled_image;
    raise_if_failed(scale_context, guarded([&] {
        cv::convertScaleAbs(colour_image, scaled_image, scale, offset);
    }));
    const std::vector<int> parameters{cv::IMWRITE_PNG_COMPRESSION, png_compression_level};
    if (auto error = write_image(path, scaled_image, parameters))
        raise_if_failed("Problem writing the file " + path, error);
}

}  // namespace larkspur_tof
