// Feeds decode_frame inputs of every length and compares what it does with a
// plain, byte-at-a-time model of the frame layout written here from scratch:
// the same planes and information values on success, the same failure
// otherwise. Every input is also repeated into one whole frame, so that each
// execution checks a full decode. Decoding at every instruction-set level, and
// the unpacking and combination kernels of each level on the input's bytes,
// are compared with the model too.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decode_kernels.hpp"
#include "failure.hpp"
#include "failure_messages.hpp"
#include "tof_image_decode.hpp"

namespace {

using larkspur_tof::InternalFailure;
using larkspur_tof::TofImage;

constexpr std::size_t kLine = 480;
constexpr std::size_t kColumns = 320;
constexpr std::size_t kPlane = 76800;
constexpr std::size_t kFrame = 345600;

[[noreturn]] void fail(const char* what, std::size_t length) {
    std::fprintf(stderr, "decode_frame_fuzz: %s (input of %zu bytes)\n", what, length);
    std::abort();
}

void check(bool ok, const char* what, std::size_t length) {
    if (!ok) fail(what, length);
}

// The four words of the group at `g`: word i is bits 12i .. 12i+11 of the six
// bytes read as one little-endian 48-bit number.
void model_words(const std::uint8_t* g, std::uint16_t* w) {
    std::uint64_t packed = 0;
    for (int b = 5; b >= 0; --b)
        packed = (packed << 8) | g[b];
    for (int i = 0; i < 4; ++i)
        w[i] = static_cast<std::uint16_t>((packed >> (12 * i)) & 0xFFF);
}

std::uint16_t model_combined(std::uint32_t raw) {
    const float q = static_cast<float>(raw) / 3.597043f;
    const float r = std::roundf(q);
    return static_cast<std::uint16_t>(r);  // 0 .. 18219, no saturation can apply
}

struct ModelResult {
    std::vector<std::uint16_t> depth, fine, grey;
    std::uint32_t info_word = 0;
    std::uint8_t info_byte_0 = 0, info_byte_1 = 0;
    // Empty on success; otherwise the expected message, or "index" for the
    // out-of-range failure whose wording is free but must name the length.
    std::string failure;
};

ModelResult model_decode(std::span<const std::uint8_t> in) {
    ModelResult m;
    const std::size_t n = in.size();
    const std::size_t lines = (n + kLine - 1) / kLine;
    for (std::size_t k = 0; k < lines; ++k) {
        for (std::size_t g = 0; g < 80; ++g) {
            const std::size_t start = k * kLine + 6 * g;
            if (start + 6 > n) {
                m.failure = "index";
                return m;
            }
            std::uint16_t w[4];
            model_words(in.data() + start, w);
            for (int i = 0; i < 4; ++i) {
                if (k % 3 == 0) m.depth.push_back(static_cast<std::uint16_t>(w[i] * 16));
                if (k % 3 == 1) m.fine.push_back(static_cast<std::uint16_t>(w[i] >> 8));
                if (k % 3 == 2) m.grey.push_back(w[i]);
            }
        }
    }
    if (m.depth.size() != m.fine.size()) {
        m.failure = "Depth and fine depth are different length!";
        return m;
    }
    for (std::size_t i = 0; i < m.depth.size(); ++i)
        m.depth[i] = model_combined(m.depth[i] + m.fine[i]);
    if (m.grey.size() < kPlane) {
        m.failure = "Image not decoded!";
        return m;
    }
    m.info_byte_0 = static_cast<std::uint8_t>((m.grey[76484] & 0xFF) + 256 - 43);
    m.info_byte_1 = static_cast<std::uint8_t>((m.grey[76485] & 0xFF) + 256 - 43);
    m.info_word = m.grey[76486] + (static_cast<std::uint32_t>(m.grey[76487]) << 12);
    return m;
}

bool names_number(const std::string& text, std::size_t number) {
    const std::string digits = std::to_string(number);
    for (std::size_t at = text.find(digits); at != std::string::npos; at = text.find(digits, at + 1)) {
        const bool left = at == 0 || !std::isdigit(static_cast<unsigned char>(text[at - 1]));
        const std::size_t end = at + digits.size();
        const bool right = end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end]));
        if (left && right) return true;
    }
    return false;
}

template <typename Plane>
bool same(const Plane& plane, const std::vector<std::uint16_t>& expected) {
    return plane.size() == expected.size() && std::equal(plane.begin(), plane.end(), expected.begin());
}

std::vector<larkspur_tof::SimdLevel> levels_here() {
    using larkspur_tof::SimdLevel;
    std::vector<SimdLevel> levels;
    for (SimdLevel level : {SimdLevel::scalar, SimdLevel::sse2, SimdLevel::avx2})
        if (larkspur_tof::simd_level_runs(level)) levels.push_back(level);
    return levels;
}

// One decode, by decode_frame itself or at one level, against the model.
template <typename Decode>
void check_decode_by(std::span<const std::uint8_t> in, const ModelResult& expected, Decode decode) {
    const std::size_t n = in.size();
    std::optional<TofImage> image;
    std::string failure;
    try {
        image = decode(in);
    } catch (const InternalFailure& error) {
        failure = larkspur::failure_message(error.failure());
    }
    if (expected.failure.empty()) {
        check(image.has_value(), "decode failed where the model succeeds", n);
        check(same(image->depth, expected.depth), "depth plane differs from the model", n);
        check(same(image->fine_depth, expected.fine), "fine depth plane differs from the model", n);
        check(same(image->grey, expected.grey), "grey plane differs from the model", n);
        check(image->info_word == expected.info_word, "info_word differs from the model", n);
        check(image->info_byte_0 == expected.info_byte_0, "info_byte_0 differs from the model", n);
        check(image->info_byte_1 == expected.info_byte_1, "info_byte_1 differs from the model", n);
        check(image->depth.size() % kColumns == 0 && image->grey.size() >= kPlane, "plane sizes inconsistent", n);
        if (n == kFrame) {
            check(image->depth.size() == kPlane && image->fine_depth.size() == kPlane && image->grey.size() == kPlane,
                  "a whole frame does not give planes of 76800", n);
            for (std::size_t i = 0; i < kPlane; ++i) {
                check(image->depth[i] <= 18219, "depth above 18219", n);
                check(image->fine_depth[i] <= 15, "fine depth above 15", n);
                check(image->grey[i] <= 4095, "grey above 4095", n);
            }
            check(image->info_word <= 0xFFFFFF, "info_word wider than 24 bits", n);
        }
        return;
    }
    check(!image.has_value(), "decode succeeded where the model fails", n);
    check(n != kFrame, "a whole frame failed", n);
    if (expected.failure == "index") {
        // The first missing byte of a partial last line is always byte n.
        check(n % kLine != 0, "index failure for a length that is a multiple of 480", n);
        check(names_number(failure, n), "index failure does not name the length", n);
        check(failure != "Depth and fine depth are different length!" && failure != "Image not decoded!",
              "partial line reported as a length mismatch", n);
    } else {
        check(failure == expected.failure, "failure message differs from the model", n);
    }
}

void check_decode(std::span<const std::uint8_t> in) {
    const ModelResult expected = model_decode(in);
    using larkspur_tof::FinePlane;
    check_decode_by(in, expected, [](auto bytes) { return larkspur_tof::decode_frame(bytes, FinePlane::kept); });
    for (const auto level : levels_here())
        check_decode_by(in, expected,
                        [level](auto bytes) { return larkspur_tof::decode_frame_at(level, bytes, FinePlane::kept); });
}

// The kernels of each level against the model, on the input's own bytes.
void check_kernels(std::span<const std::uint8_t> in) {
    using larkspur_tof::LineKind;
    const auto levels = levels_here();

    if (in.size() >= kLine) {
        const std::uint8_t* line = in.data() + (in.size() - kLine);  // the last 480 bytes
        for (const auto kind : {LineKind::coarse_depth, LineKind::fine_depth, LineKind::grey}) {
            std::uint16_t expected[kColumns];
            for (std::size_t g = 0; g < 80; ++g) {
                std::uint16_t w[4];
                model_words(line + 6 * g, w);
                for (int i = 0; i < 4; ++i)
                    expected[4 * g + i] = kind == LineKind::coarse_depth ? static_cast<std::uint16_t>(w[i] * 16)
                                          : kind == LineKind::fine_depth ? static_cast<std::uint16_t>(w[i] >> 8)
                                                                         : w[i];
            }
            for (const auto level : levels) {
                std::uint16_t out[kColumns + 1];
                out[kColumns] = 0xBEEF;
                larkspur_tof::unpack_line(level, kind, line, out);
                check(std::equal(out, out + kColumns, expected), "unpack_line differs from the model", in.size());
                check(out[kColumns] == 0xBEEF, "unpack_line wrote past 320 values", in.size());
            }
        }
    }

    // Pairs of bytes as coarse values (any 16 bits, so the sum may wrap as
    // the kernels define) and nibbles; every length, so each remainder path runs.
    const std::size_t count = in.size() / 3;
    std::vector<std::uint16_t> coarse(count), fine(count), expected(count);
    for (std::size_t i = 0; i < count; ++i) {
        coarse[i] = static_cast<std::uint16_t>(in[3 * i] | in[3 * i + 1] << 8);
        fine[i] = in[3 * i + 2] & 0x0F;
        expected[i] = model_combined(static_cast<std::uint16_t>(coarse[i] + fine[i]));
    }
    for (const auto level : levels) {
        std::vector<std::uint16_t> out(count + 1, 0xBEEF);
        larkspur_tof::combine_depth_values(level, coarse.data(), fine.data(), out.data(), count);
        check(std::equal(expected.begin(), expected.end(), out.begin()), "combine_depth_values differs from the model",
              in.size());
        check(out[count] == 0xBEEF, "combine_depth_values wrote past the count", in.size());
        std::vector<std::uint16_t> in_place = coarse;  // out may be the coarse plane itself
        larkspur_tof::combine_depth_values(level, in_place.data(), fine.data(), in_place.data(), count);
        check(in_place == expected, "in-place combination differs from the model", in.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A heap copy of exactly `size` bytes, so that a read past the end is caught.
    const std::vector<std::uint8_t> input(data, data + size);
    check_decode(input);

    // Small inputs, which are most of what the mutations make, are also
    // repeated into a whole frame; larger ones already are nearly frames.
    if (size != 0 && size <= 4096) {
        std::vector<std::uint8_t> frame(kFrame);
        std::size_t filled = std::min(size, kFrame);
        std::copy(data, data + filled, frame.begin());
        for (; filled < kFrame; filled *= 2)
            std::copy(frame.begin(), frame.begin() + std::min(filled, kFrame - filled), frame.begin() + filled);
        check_decode(frame);
    }
    check_kernels(input);
    return 0;
}
