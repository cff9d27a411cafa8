#include <algorithm>
#include <cmath>
#include <memory>

#include "pipeline.hpp"

namespace nb = nanobind;

namespace larkspur_frames {

namespace {

void check_intrinsics(const Intrinsics& intrinsics, double depth_scale) {
    const bool finite = std::isfinite(intrinsics.fx) && std::isfinite(intrinsics.fy) &&
                        std::isfinite(intrinsics.cx) && std::isfinite(intrinsics.cy);
    if (!finite || intrinsics.fx == 0 || intrinsics.fy == 0)
        throw nb::value_error("fx, fy, cx and cy must be finite numbers, and fx and fy not 0");
    if (!std::isfinite(depth_scale) || depth_scale <= 0)
        throw nb::value_error("depth_scale must be a finite number above 0");
}

}  // namespace

PointArray depth_points(const larkspur_tof::Plane& depth, const Intrinsics& intrinsics, double depth_scale,
                        bool keep_zeros) {
    using larkspur_tof::frame_columns, larkspur_tof::frame_rows;
    if (depth.size() != larkspur_tof::plane_size) throw std::runtime_error("the frame holds no decoded plane");
    check_intrinsics(intrinsics, depth_scale);
    const std::size_t count =
        keep_zeros ? depth.size() : static_cast<std::size_t>(std::count_if(depth.begin(), depth.end(),
                                                                            [](std::uint16_t v) { return v != 0; }));
    // Room for one point more: every pixel's point is written, and the next
    // one's overwrites it when its pixel is left out.
    std::unique_ptr<float[]> points(new float[(count + 1) * 3]);
    {
        nb::gil_scoped_release unlocked;
        // Each pixel's ray, (column - cx) / fx and (row - cy) / fy, scaled by its z.
        double across[frame_columns];
        for (std::size_t column = 0; column < frame_columns; ++column)
            across[column] = (static_cast<double>(column) - intrinsics.cx) / intrinsics.fx;
        float* out = points.get();
        for (std::size_t row = 0; row < frame_rows; ++row) {
            const double down = (static_cast<double>(row) - intrinsics.cy) / intrinsics.fy;
            const std::uint16_t* values = depth.data() + row * frame_columns;
            for (std::size_t column = 0; column < frame_columns; ++column) {
                const double z = values[column] / depth_scale;
                out[0] = static_cast<float>(across[column] * z);
                out[1] = static_cast<float>(down * z);
                out[2] = static_cast<float>(z);
                out += keep_zeros || values[column] != 0 ? 3 : 0;
            }
        }
    }
    float* data = points.release();
    nb::capsule owner(data, [](void* memory) noexcept { delete[] static_cast<float*>(memory); });
    return PointArray(data, {count, 3}, owner);
}

}  // namespace larkspur_frames
