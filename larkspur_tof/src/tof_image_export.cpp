// The depth and grey image exports. Every OpenCV call runs under a guard that
// turns whatever it throws into an OpenCvError; the failure is raised only once
// the guard has returned, so no OpenCV exception is still being handled when
// the internal failure unwinds the call. The images are encoded in memory and
// handed to replace_file, so a failed or concurrent write never leaves a torn
// image and no encoder library writes to standard error.
#include "tof_image_export.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <source_location>

#include "messages.hpp"
#include "quoted_text.hpp"

namespace larkspur_tof {

namespace {

constexpr std::int32_t unspecified_error_code = -99999;
constexpr std::string_view unspecified_error_text = "unspecified error in OpenCV guts";

constexpr std::int32_t nul_in_path_code = cv::Error::StsBadArg;  // -5
constexpr std::string_view nul_in_path_text = "the passed string contains a NUL byte";

// A write that the operating system refused is reported with OpenCV's
// generic error code and the system's reason as the message.
constexpr std::int32_t not_written_code = cv::Error::StsError;  // -2
constexpr std::string_view not_encoded_text = "the encoder produced no image";

// The PNG encoder's zlib level. Measured on a smooth grey frame with sensor
// noise: level 3 gives nearly the file size of level 6 and of level 9 at a
// fraction of their encoding time, while level 1 leaves the file clearly larger.
constexpr int png_compression_level = 3;

constexpr std::string_view reshape_context = "Problem during reshaping the image!";
constexpr std::string_view rotate_context = "Problem rotating the image!";
constexpr std::string_view colour_context = "Problem converting the file to color!";
constexpr std::string_view scale_context = "Problem converting to color!";

using Bytes = std::vector<std::uint8_t>;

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
    if (error)
        raise_failure(Failure{.kind = FailureKind::opencv,
                              .message = std::string(context) + ": " + render_opencv_error(*error),
                              .location = location});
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

// cv::convertScaleAbs computes v * scale + offset in single precision and
// rounds it through an int. That is exact enough while both terms stay small;
// with large terms the low bits of a result that cancels to 0..255 are lost,
// and a result beyond int's range wraps to 0 where it should saturate. Only
// then are the levels made again in double precision; otherwise OpenCV's stay.
bool opencv_levels_are_exact(const Plane& plane, GreyMapping mapping) {
    constexpr double exact_limit = 1 << 15;  // float keeps such sums to within 2^-9
    const std::uint16_t largest = plane.empty() ? 0 : *std::max_element(plane.begin(), plane.end());
    return std::fabs(mapping.scale) * largest + std::fabs(mapping.offset) < exact_limit;
}

void remake_levels(const cv::Mat& colour_image, cv::Mat& scaled_image, const Plane& plane, GreyMapping mapping) {
    const std::uint16_t largest = *std::max_element(plane.begin(), plane.end());
    std::vector<std::uint8_t> levels(std::size_t{largest} + 1);
    for (std::size_t v = 0; v < levels.size(); ++v) levels[v] = grey_level(static_cast<std::uint16_t>(v), mapping);
    for (int row = 0; row < colour_image.rows; ++row) {
        const std::uint16_t* values = colour_image.ptr<std::uint16_t>(row);
        std::uint8_t* out = scaled_image.ptr<std::uint8_t>(row);
        for (int k = 0; k < colour_image.cols * colour_image.channels(); ++k) out[k] = levels[values[k]];
    }
}

// The write step: `encode` makes the file's bytes or says why it could not,
// then they replace the file. The path goes on only whole, so a path cut
// short at a NUL byte can never write some other file.
template <typename Encode, typename Message>
Outcome<Done> write_file(const std::string& path, Encode encode, std::string_view temp_tag, Message message_for,
                         std::source_location location) {
    const auto opencv_failure = [&](const OpenCvError& error) {
        return Failure{.kind = FailureKind::opencv, .message = message_for(error), .location = location, .path = path};
    };
    if (path.find('\0') != std::string::npos)
        return opencv_failure(OpenCvError{nul_in_path_code, std::string(nul_in_path_text)});

    Bytes encoded;
    if (const std::optional<OpenCvError> error = encode(encoded)) return opencv_failure(*error);

    if (const auto refused = replace_file(path, encoded, temp_tag)) {
        char buffer[256];
        std::string reason = ::strerror_r(refused->error_number, buffer, sizeof buffer);
        reason += " (os error " + std::to_string(refused->error_number) + ") while ";
        reason += refused->step;
        Failure failure = opencv_failure(OpenCvError{not_written_code, reason});
        failure.kind = FailureKind::os_error;
        failure.error_number = refused->error_number;
        return failure;
    }
    return Done{};
}

// The image encoded by OpenCV, which chooses its encoder by the extension of
// the file's name, as cv::imwrite chooses it.
template <typename Message>
Outcome<Done> write_image(const std::string& path, const cv::Mat& image, const std::vector<int>& parameters,
                          std::string_view temp_tag, Message message_for,
                          std::source_location location = std::source_location::current()) {
    const auto encode = [&](Bytes& encoded) -> std::optional<OpenCvError> {
        const std::size_t slash = path.rfind('/');
        const std::size_t dot = path.rfind('.');
        const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
        const std::string extension = has_extension ? path.substr(dot) : "";
        bool produced = false;
        if (auto error = guarded([&] { produced = cv::imencode(extension, image, encoded, parameters); })) return error;
        if (!produced) return OpenCvError{not_written_code, std::string(not_encoded_text)};
        return std::nullopt;
    };
    return write_file(path, encode, temp_tag, message_for, location);
}

}  // namespace

std::string render_opencv_error(const OpenCvError& error) {
    return "Error { code: " + std::to_string(error.code) + ", message: " + quote_text(error.message) + " }";
}

std::string depth_write_message(const std::string& path, const OpenCvError& error) {
    return "Problem writing the file: " + quote_text(path) + ": " + render_opencv_error(error);
}

std::string grey_write_message(const std::string& path, const OpenCvError& error) {
    return "Problem writing the file " + path + ": " + render_opencv_error(error);
}

std::uint8_t grey_level(std::uint16_t v, GreyMapping mapping) {
    const double exact = std::fabs(v * mapping.scale + mapping.offset);
    if (std::isnan(exact)) return 0;
    if (exact >= 255.0) return 255;
    return cv::saturate_cast<std::uint8_t>(exact);
}

std::vector<std::uint8_t> grey_levels(std::uint16_t largest, GreyMapping mapping) {
    std::vector<std::uint8_t> levels(std::size_t{largest} + 1);
    // The export's rule depends on a plane's largest value alone.
    if (!opencv_levels_are_exact(Plane(1, largest), mapping)) {
        for (std::size_t v = 0; v < levels.size(); ++v) levels[v] = grey_level(static_cast<std::uint16_t>(v), mapping);
        return levels;
    }
    // OpenCV's vector loop may round differently from its scalar loop, which
    // only a row shorter than one vector takes; a row of at least 64 values
    // goes through the vector loop alone, as the images' rows do.
    cv::Mat values(1, std::max(static_cast<int>(levels.size()), 64), CV_16UC1);
    for (int v = 0; v < values.cols; ++v) values.at<std::uint16_t>(0, v) = static_cast<std::uint16_t>(v);
    cv::Mat mapped;
    cv::convertScaleAbs(values, mapped, mapping.scale, mapping.offset);
    std::copy_n(mapped.ptr<std::uint8_t>(), levels.size(), levels.begin());
    return levels;
}

Outcome<Done> write_encoded_image(const std::string& path, const ImageEncoder& encode, WriteMessage message_for,
                                  std::string_view temp_tag) {
    const auto run_encoder = [&](Bytes& encoded) -> std::optional<OpenCvError> {
        try {
            encoded = encode();
            return std::nullopt;
        } catch (const std::exception& error) {
            return OpenCvError{not_written_code, to_valid_utf8(error.what())};
        }
    };
    return write_file(
        path, run_encoder, temp_tag, [&](const OpenCvError& error) { return message_for(path, error); },
        std::source_location::current());
}

Outcome<Done> write_depth_image(const TofImage& image, const std::string& path, std::string_view temp_tag) {
    return capture_failure([&] {
        const TurnedPlane depth = turn_plane(image.depth);
        const std::vector<int> parameters;
        return value_or_raise(write_image(path, depth.turned_image, parameters, temp_tag,
                                          [&](const OpenCvError& error) { return depth_write_message(path, error); }));
    });
}

Outcome<Done> write_grey_image(const TofImage& image, const std::string& path, GreyMapping mapping,
                               std::string_view temp_tag) {
    return capture_failure([&] {
        const TurnedPlane grey = turn_plane(image.grey);
        cv::Mat colour_image;
        raise_if_failed(colour_context, guarded([&] {
            cv::cvtColor(grey.turned_image, colour_image, cv::COLOR_GRAY2BGR, 3);
        }));
        cv::Mat scaled_image;
        raise_if_failed(scale_context, guarded([&] {
            cv::convertScaleAbs(colour_image, scaled_image, mapping.scale, mapping.offset);
        }));
        if (!opencv_levels_are_exact(image.grey, mapping)) remake_levels(colour_image, scaled_image, image.grey, mapping);
        const std::vector<int> parameters{cv::IMWRITE_PNG_COMPRESSION, png_compression_level};
        return value_or_raise(write_image(path, scaled_image, parameters, temp_tag,
                                          [&](const OpenCvError& error) { return grey_write_message(path, error); }));
    });
}

}  // namespace larkspur_tof
