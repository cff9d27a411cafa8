// The decoded frame record and the sizes of a raw frame. Decoding is in
// tof_image_decode, writing the images in tof_image_export.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "plane.hpp"

namespace larkspur_tof {

inline constexpr std::size_t frame_columns = 320;
inline constexpr std::size_t frame_rows = 240;
inline constexpr std::size_t plane_size = frame_columns * frame_rows;       // 76800
inline constexpr std::size_t line_bytes = 480;                              // 80 groups of 6 bytes
inline constexpr std::size_t raw_frame_size = 3 * frame_rows * line_bytes;  // 345600

// The single-precision divisor of the depth combination: the float nearest to
// 3.597043, bit pattern 0x406635F4.
inline constexpr float depth_divisor = 3.597043f;

// Grey positions of row 239, columns 4 to 7, that also carry the frame information.
inline constexpr std::size_t info_position = plane_size - frame_columns + 4;  // 76484

// An allocator whose resize() leaves new elements uninitialised, so a buffer
// can grow and be written in place without zero-filling it first.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

struct TofImage {
    Plane depth;       // combined depth values 0..18219 once decoded
    Plane fine_depth;  // fine nibbles 0..15; empty unless the decode was asked to keep it
    Plane grey;        // twelve-bit grey values 0..4095
    std::uint32_t info_word = 0;
    std::uint8_t info_byte_0 = 0;
    std::uint8_t info_byte_1 = 0;
};

}  // namespace larkspur_tof
