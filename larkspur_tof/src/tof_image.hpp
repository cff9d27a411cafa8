// The decoded frame record, the decoder of raw frame bytes, and the two image
// exports that write a decoded frame to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace larkspur_tof {

inline constexpr std::size_t frame_columns = 320;
inline constexpr std::size_t frame_rows = 240;
inline constexpr std::size_t plane_size = frame_columns * frame_rows;  // 76800
inline constexpr std::size_t line_bytes = 480;                        // 80 groups of 6 bytes
inline constexpr std::size_t raw_frame_size = 3 * frame_rows * line_bytes;  // 345600

// The single-precision divisor of the depth combination: the float nearest to
// 3.597043, bit pattern 0x406635F4.
inline constexpr float depth_divisor = 3.597043f;

// Grey positions of row 239, columns 4 to 7, that also carry the frame information.
inline constexpr std::size_t info_position = plane_size - frame_columns + 4;  // 76484

// An allocator whose resize() leaves new elements uninitialised, so a plane
// can grow by a whole line and be written in place without zero-filling it first.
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

using Plane = std::vector<std::uint16_t, DefaultInitAllocator<std::uint16_t>>;

struct TofImage {
    Plane depth;       // combined depth values 0..18219 once decoded
    Plane fine_depth;  // fine nibbles 0..15
    Plane grey;        // twelve-bit grey values 0..4095
    std::uint32_t info_word = 0;
    std::uint8_t info_byte_0 = 0;
    std::uint8_t info_byte_1 = 0;
};

// Three empty planes with room for one whole frame each, information values 0.
TofImage make_tof_image();

// Decodes the bytes of one raw frame. Any length is accepted; inputs that are
// not whole frames fail as documented in the README.
TofImage decode_frame(std::span<const std::uint8_t> bytes);

// Sets the information values from grey positions 76484 to 76487.
void extract_info(TofImage& image);

// Replaces every coarse value in `depth` with the combined depth value of
// coarse + fine. Fails when the two planes differ in length.
void combine_depth(TofImage& image);

// The combination of one raw 16-bit depth value: raw / 3.597043 in single
// precision, rounded half away from zero. The definition every fast path must equal.
std::uint16_t combined_depth(std::uint16_t raw);

// A failed OpenCV step: the code of the cv::Exception it threw (-99999 for any
// other exception, -5 for a path holding a NUL) and its message as valid UTF-8.
struct OpenCvError {
    std::int32_t code = 0;
    std::string message;
};

// `Error { code: C, message: "M" }`, the message as a quoted text.
std::string render_opencv_error(const OpenCvError& error);

// Writes the depth plane, turned 90 degrees clockwise, as a 16-bit image.
void write_depth_image(const TofImage& image, const std::string& path);

// Writes the grey plane, turned 90 degrees clockwise, as an 8-bit three-channel
// image of |v * scale + offset| saturated to 0..255.
void write_grey_image(const TofImage& image, const std::string& path, double scale, double offset);

}  // namespace larkspur_tof
