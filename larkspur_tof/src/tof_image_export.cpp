// The depth and grey image exports. Every OpenCV call runs under the OpenCV
// guard, which turns whatever it throws into the failure of its step. The
// images are encoded in memory and handed to replace_file, so a failed or
// concurrent write never leaves a torn image and no encoder library writes to
// standard error.
#include "tof_image_export.hpp"

#include <libdeflate.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <variant>
#include <vector>

#include "failure.hpp"
#include "image_encoding.hpp"

namespace larkspur_tof {

namespace {

// The images of the three steps the two exports share. They are members in
// order of creation, so they are released in reverse order with the export's
// later images.
struct TurnedPlane {
    cv::Mat plane_image;   // 1 x n, a copy of the plane
    cv::Mat frame_image;   // 240 x 320, shares plane_image's data
    cv::Mat turned_image;  // 320 x 240, turned 90 degrees clockwise
};

TurnedPlane turn_plane(const Plane& plane, Image image, const std::string& path) {
    TurnedPlane images;
    opencv_step(ExportStep::plane, image, path, [&] {
        images.plane_image = cv::Mat(1, static_cast<int>(plane.size()), CV_16UC1, cv::Scalar(0));
        std::copy(plane.begin(), plane.end(), images.plane_image.ptr<std::uint16_t>());
    });
    opencv_step(ExportStep::reshape, image, path,
                [&] { images.frame_image = images.plane_image.reshape(1, static_cast<int>(frame_rows)); });
    opencv_step(ExportStep::rotate, image, path,
                [&] { cv::rotate(images.frame_image, images.turned_image, cv::ROTATE_90_CLOCKWISE); });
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
    for (std::size_t v = 0; v < levels.size(); ++v)
        levels[v] = grey_level(static_cast<std::uint16_t>(v), mapping);
    for (int row = 0; row < colour_image.rows; ++row) {
        const std::uint16_t* values = colour_image.ptr<std::uint16_t>(row);
        std::uint8_t* out = scaled_image.ptr<std::uint8_t>(row);
        for (int k = 0; k < colour_image.cols * colour_image.channels(); ++k)
            out[k] = levels[values[k]];
    }
}

// The extension of the file's name, by which the encoder is chosen as
// cv::imwrite chooses it.
std::string_view extension_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    const bool has_extension = dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
    return has_extension ? path.substr(dot) : std::string_view();
}

// The write step: `encode` makes the file's bytes, which then replace the
// file. The path goes on only whole, so a path cut short at a NUL byte can
// never write some other file.
template <typename Encode>
StoredImage write_file(Image image, const std::string& path, Encode encode, std::string_view temp_tag,
                       bool publish = true) {
    if (path.find('\0') != std::string::npos)
        raise_failure(Failure{.kind = FailureKind::nul_in_path, .path = path, .image = image});
    const std::vector<std::uint8_t> encoded = encode();
    StoredImage stored{.path = path,
                       .size = encoded.size(),
                       .crc32 = static_cast<std::uint32_t>(libdeflate_crc32(0, encoded.data(), encoded.size()))};
    const auto refuse = [&](const ReplaceError& refused) {
        raise_failure(Failure{.kind = FailureKind::write_error,
                              .path = path,
                              .image = image,
                              .error_number = refused.error_number,
                              .write_step = refused.step});
    };
    if (publish) {
        if (const auto refused = replace_file(path, encoded, temp_tag)) refuse(*refused);
        return stored;
    }
    auto written = write_temporary(path, encoded, temp_tag);
    if (const auto* refused = std::get_if<ReplaceError>(&written)) refuse(*refused);
    stored.path = std::move(std::get<std::string>(written));
    return stored;
}

// The image encoded by OpenCV.
void write_image(Image image, const std::string& path, const cv::Mat& picture, const std::vector<int>& parameters,
                 std::string_view temp_tag) {
    write_file(
        image, path, [&] { return encode_image(extension_of(path), picture, parameters, image, path); }, temp_tag);
}

}  // namespace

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
        for (std::size_t v = 0; v < levels.size(); ++v)
            levels[v] = grey_level(static_cast<std::uint16_t>(v), mapping);
        return levels;
    }
    // OpenCV's vector loop may round differently from its scalar loop, which
    // only a row shorter than one vector takes; a row of at least 64 values
    // goes through the vector loop alone, as the images' rows do.
    cv::Mat values(1, std::max(static_cast<int>(levels.size()), 64), CV_16UC1);
    for (int v = 0; v < values.cols; ++v)
        values.at<std::uint16_t>(0, v) = static_cast<std::uint16_t>(v);
    cv::Mat mapped;
    cv::convertScaleAbs(values, mapped, mapping.scale, mapping.offset);
    std::copy_n(mapped.ptr<std::uint8_t>(), levels.size(), levels.begin());
    return levels;
}

StoredImage write_encoded_image(Image image, const std::string& path, const ImageEncoder& encode,
                                std::string_view temp_tag, bool publish) {
    // An encoder knows bytes only: its failure gets the image and the path
    // it was writing here, and goes on from where it arose.
    const auto run_encoder = [&] {
        std::optional<Failure> failed;
        try {
            return encode();
        } catch (const InternalFailure& failure) {
            failed = failure.failure();
        }
        failed->path = path;
        failed->image = image;
        const std::source_location arose = failed->location;
        raise_failure(*std::move(failed), arose);
    };
    return write_file(image, path, run_encoder, temp_tag, publish);
}

void write_depth_image(const TofImage& image, const std::string& path, std::string_view temp_tag) {
    const TurnedPlane depth = turn_plane(image.depth, Image::depth, path);
    write_image(Image::depth, path, depth.turned_image, {}, temp_tag);
}

void write_grey_image(const TofImage& image, const std::string& path, GreyMapping mapping, std::string_view temp_tag) {
    const TurnedPlane grey = turn_plane(image.grey, Image::grey, path);
    cv::Mat colour_image;
    opencv_step(ExportStep::colour, Image::grey, path,
                [&] { cv::cvtColor(grey.turned_image, colour_image, cv::COLOR_GRAY2BGR, 3); });
    cv::Mat scaled_image;
    opencv_step(ExportStep::scale, Image::grey, path,
                [&] { cv::convertScaleAbs(colour_image, scaled_image, mapping.scale, mapping.offset); });
    if (!opencv_levels_are_exact(image.grey, mapping)) remake_levels(colour_image, scaled_image, image.grey, mapping);
    write_image(Image::grey, path, scaled_image, png_parameters(), temp_tag);
}

}  // namespace larkspur_tof
