/*
 * Computes NumPy arrays from a frame's planes: float32 points from the depth through a pinhole
 * camera, and 8-bit levels from the grey through a lookup table. Memory is allocated with the
 * interpreter lock held, the loops over the pixels run without it, and it is held again before
 * Python objects are made. The memory starts in a unique_ptr, so an exception in the loops frees
 * it, and then passes to a capsule that frees it when the array is gone.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "failure.hpp"
#include "frame.hpp"
#include "pipeline.hpp"
#include "tof_image_export.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace larkspur_frames {

namespace {

// Negative focal lengths pass and mirror their axis. The test for finiteness is needed beside `<=
// 0` because a NaN compares false with everything.
void check_intrinsics(const Intrinsics& intrinsics, double depth_scale) {
    const bool finite = std::isfinite(intrinsics.fx) && std::isfinite(intrinsics.fy) && std::isfinite(intrinsics.cx) &&
                        std::isfinite(intrinsics.cy);
    if (!finite || intrinsics.fx == 0 || intrinsics.fy == 0)
        throw nb::value_error("fx, fy, cx and cy must be finite numbers, and fx and fy not 0");
    if (!std::isfinite(depth_scale) || depth_scale <= 0)
        throw nb::value_error("depth_scale must be a finite number above 0");
}

using GreyLevelArray = nb::ndarray<nb::numpy, std::uint8_t, nb::shape<240, 320>, nb::c_contig>;

// The 8-bit level of every grey value as the grey image of write_images
// holds it, in the frame's own orientation.
GreyLevelArray grey_levels(nb::handle frame, double alpha, double beta) {
    const larkspur_tof::Plane& grey = frame_of(frame).image.grey;
    std::unique_ptr<std::uint8_t[]> levels(new std::uint8_t[larkspur_tof::plane_size]);
    {
        nb::gil_scoped_release unlocked;
        // The largest value sets the reach of the table, since each grey value is used as an index
        // into it.
        const std::uint16_t largest = *std::max_element(grey.begin(), grey.end());
        // beta is the factor and alpha the summand: with beta 0.0625 and alpha 0, a grey value of
        // 1600 becomes level 100.
        const std::vector<std::uint8_t> table = larkspur_tof::grey_levels(largest, {.scale = beta, .offset = alpha});
        std::transform(grey.begin(), grey.end(), levels.get(), [&](std::uint16_t v) { return table[v]; });
    }
    std::uint8_t* data = levels.release();
    // The capsule is the array's owner; its delete[] has to match the new[] above.
    nb::capsule owner(data, [](void* memory) noexcept { delete[] static_cast<std::uint8_t*>(memory); });
    return GreyLevelArray(data, {larkspur_tof::frame_rows, larkspur_tof::frame_columns}, owner);
}

}  // namespace

PointArray depth_points(const larkspur_tof::Plane& depth, const Intrinsics& intrinsics, double depth_scale,
                        bool keep_zeros) {
    using larkspur_tof::frame_columns, larkspur_tof::frame_rows;
    // A frame without decoded planes has no values to point at, and the loops below read a full
    // plane unconditionally.
    if (depth.size() != larkspur_tof::plane_size)
        larkspur_tof::raise_failure(larkspur_tof::Failure{.kind = larkspur_tof::FailureKind::not_decoded});
    check_intrinsics(intrinsics, depth_scale);
    // Counted beforehand so that the array has its exact length; a plane of zeros without
    // `keep_zeros` gives a (0, 3) array.
    const std::size_t count = keep_zeros ? depth.size()
                                         : static_cast<std::size_t>(std::count_if(
                                               depth.begin(), depth.end(), [](std::uint16_t v) { return v != 0; }));
    // Room for one point more: every pixel's point is written, and the next
    // one's overwrites it when its pixel is left out.
    std::unique_ptr<float[]> points(new float[(count + 1) * 3]);
    bool representable = true;
    {
        nb::gil_scoped_release unlocked;
        // Each pixel's ray, (column - cx) / fx and (row - cy) / fy, scaled by its z.
        double across[frame_columns];
        // The column part of the ray is the same in each row, so it is divided out once per
        // column.
        for (std::size_t column = 0; column < frame_columns; ++column)
            across[column] = (static_cast<double>(column) - intrinsics.cx) / intrinsics.fx;
        float* out = points.get();
        for (std::size_t row = 0; row < frame_rows; ++row) {
            const double down = (static_cast<double>(row) - intrinsics.cy) / intrinsics.fy;
            const std::uint16_t* values = depth.data() + row * frame_columns;
            for (std::size_t column = 0; column < frame_columns; ++column) {
                // Depth 1500 at depth_scale 1000 gives z = 1.5; at column 260 with cx 160 and fx
                // 200 the ray is 0.5, so x = 0.75.
                const double z = values[column] / depth_scale;
                out[0] = static_cast<float>(across[column] * z);
                out[1] = static_cast<float>(down * z);
                out[2] = static_cast<float>(z);
                // A pixel without a measurement sits exactly at the origin,
                // even where its ray is too steep for a float (0 times inf).
                if (values[column] == 0) out[0] = out[1] = out[2] = 0.0f;
                // Tested after the conversion, as a finite double can still be too large for a
                // float, and after the zeroing, so that unmeasured pixels cannot fail.
                representable &= std::isfinite(out[0]) && std::isfinite(out[1]) && std::isfinite(out[2]);
                // For depths 0, 5, 0 the writes go to points 0, 0 and 1: one point counts, and the
                // last write lands in the spare room.
                out += keep_zeros || values[column] != 0 ? 3 : 0;
            }
        }
    }
    if (!representable)
        throw nb::value_error("these intrinsics and depth_scale put points of the frame beyond float32's range");
    float* data = points.release();
    nb::capsule owner(data, [](void* memory) noexcept { delete[] static_cast<float*>(memory); });
    // The shape covers `count` points and so leaves out the spare one.
    return PointArray(data, {count, 3}, owner);
}

void register_points(nb::module_& module) {
    module.def("grey_levels", &grey_levels, "frame"_a, "alpha"_a, "beta"_a,
               nb::sig("def grey_levels(frame: Frame, alpha: float, beta: float) -> "
                       "numpy.typing.NDArray[numpy.uint8]"),
               "The frame's grey values as the 8-bit levels of its grey image, |v * beta + alpha| saturated to "
               "0..255, as a (240, 320) uint8 array in the frame's orientation.");
}

}  // namespace larkspur_frames
