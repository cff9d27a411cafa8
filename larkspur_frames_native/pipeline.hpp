// What data pipelines take from frames: whole recordings as one array of a
// plane (stack.cpp) and a frame's depth as a point cloud (points.cpp).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "tof_image.hpp"

namespace larkspur_frames {

// The pinhole camera of the depth sensor, in pixels of frame rows and columns.
struct Intrinsics {
    double fx;
    double fy;
    double cx;
    double cy;
};

using PointArray = nanobind::ndarray<nanobind::numpy, float, nanobind::shape<-1, 3>, nanobind::c_contig>;

// The points of a depth plane: z = depth / depth_scale, x = (column - cx) * z / fx,
// y = (row - cy) * z / fy, one row per pixel in row-major order, pixels of
// depth 0 left out unless `keep_zeros` (then exactly at the origin). Raises
// ValueError for intrinsics that are not finite, a zero focal length, a
// depth_scale that is not positive, or any that make a point of this plane
// beyond float32's range.
PointArray depth_points(const larkspur_tof::Plane& depth, const Intrinsics& intrinsics, double depth_scale,
                        bool keep_zeros);

// Adds fill_planes to the module.
void register_stack(nanobind::module_& module);

// Adds grey_levels, the colours of points, to the module.
void register_points(nanobind::module_& module);

}  // namespace larkspur_frames
