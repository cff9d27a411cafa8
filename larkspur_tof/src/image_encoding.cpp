/*
 * Turns a picture into file bytes through cv::imencode, and sorts what OpenCV throws into an
 * OpenCvError that opencv_step raises as a failure.
 */
#include "image_encoding.hpp"

#include <opencv2/imgcodecs.hpp>

#include "utf8_reading.hpp"

namespace larkspur_tof {

namespace {

constexpr std::int32_t unspecified_error_code = -99999;
constexpr std::string_view unspecified_error_text = "unspecified error in OpenCV guts";

}  // namespace

OpenCvError current_opencv_error() {
    try {
        // Rethrows the exception being handled just to sort it by type; with none being handled, a
        // bare throw ends in std::terminate.
        throw;
    } catch (const cv::Exception& exception) {
        return OpenCvError{exception.code, to_valid_utf8(exception.what())};
    } catch (...) {
        return OpenCvError{unspecified_error_code, std::string(unspecified_error_text)};
    }
}

std::vector<int> png_parameters() { return {cv::IMWRITE_PNG_COMPRESSION, png_compression_level}; }

std::vector<std::uint8_t> encode_image(std::string_view extension, const cv::Mat& picture,
                                       const std::vector<int>& parameters, Image image, const std::string& path) {
    std::vector<std::uint8_t> encoded;
    bool produced = false;
    opencv_step(ExportStep::encode, image, path,
                [&] { produced = cv::imencode(std::string(extension), picture, encoded, parameters); });
    // imencode can also report failure by returning false, which opencv_step does not notice
    // because nothing was thrown.
    if (!produced) raise_failure(Failure{.kind = FailureKind::not_encoded, .path = path, .image = image});
    return encoded;
}

}  // namespace larkspur_tof
