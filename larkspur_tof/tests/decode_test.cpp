/*
 * Checks the decoding of raw frames from the smallest step to the largest: unpacking 6-byte groups
 * into words, combining coarse and fine values into depth, and decoding whole frames with their
 * information values and failures. Expected values come from hand-worked tables, from a depth
 * formula written here apart from the library, or from the scalar kernels, against which the other
 * levels are compared. Tests that need chosen pixels fill a FrameWords, pack it into raw bytes and
 * decode those. Random inputs use fixed seeds, so a failing trial comes back on the next run.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "decode_kernels.hpp"
#include "frame_writer.hpp"
#include "test_support.hpp"
#include "tof_image_decode.hpp"

namespace larkspur_tof {
namespace {

using testing::failure_of;
using testing::FrameWords;
using testing::pack_frame;

// Filters the levels by simd_level_runs, so that no test calls kernels this processor can't
// execute. On a machine without AVX2 the loops over this list therefore say nothing about the avx2
// kernels.
std::vector<SimdLevel> levels_of_this_machine() {
    std::vector<SimdLevel> levels;
    for (SimdLevel level : {SimdLevel::scalar, SimdLevel::sse2, SimdLevel::avx2})
        if (simd_level_runs(level)) levels.push_back(level);
    return levels;
}

std::string level_name(SimdLevel level) {
    switch (level) {
        case SimdLevel::scalar: return "scalar";
        case SimdLevel::sse2: return "sse2";
        case SimdLevel::avx2: return "avx2";
    }
    // Reached only by a value outside the three enumerators. The switch has no default, so
    // compilers that check enum switches can point out a level added later.
    return "?";
}

// Independent of the library: the single-precision quotient, then half away
// from zero decided in double precision, where adding 0.5 is exact.
std::uint16_t reference_depth(std::uint32_t raw) {
    // The divisor is spelled as its bit pattern instead of using depth_divisor, so a change to the
    // library's constant can't change the reference with it. Raw 65535 gives about 18219.13 and so
    // 18219, the largest depth.
    const float quotient = static_cast<float>(raw) / std::bit_cast<float>(0x406635F4u);
    return static_cast<std::uint16_t>(std::floor(static_cast<double>(quotient) + 0.5));
}

TEST(GroupUnpacking, OneGroupAtLineStartAndEndInEachLineKind) {
    struct Case {
        LineKind kind;
        std::array<std::uint16_t, 4> expected;
    };
    // The six bytes hold four 12-bit words, two in every three bytes: 01 23 45 gives 0x301 (01
    // below the low nibble of 23) and 0x452 (the high nibble of 23 below 45). The kinds differ in
    // what they keep: coarse shifts the word left by four bits (0x3010), fine keeps the top nibble
    // (3), grey keeps the whole word (769).
    const Case cases[] = {
        {LineKind::coarse_depth, {0x3010, 0x4520, 0x9670, 0xAB80}},
        {LineKind::fine_depth, {3, 4, 9, 10}},
        {LineKind::grey, {769, 1106, 2407, 2744}},
    };
    for (SimdLevel level : levels_of_this_machine()) {
        for (const Case& c : cases) {
            std::array<std::uint8_t, line_bytes> line{};
            const std::uint8_t group[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};
            // The group at the start and at the end of the line, where the
            // vector loads are closest to the line's edges.
            std::copy(std::begin(group), std::end(group), line.begin());
            // The last 6 bytes become words 316 to 319.
            std::copy(std::begin(group), std::end(group), line.end() - 6);
            std::array<std::uint16_t, frame_columns> words{};
            unpack_line(level, c.kind, line.data(), words.data());
            for (std::size_t i = 0; i < 4; ++i) {
                EXPECT_EQ(words[i], c.expected[i]) << level_name(level) << " word " << i;
                EXPECT_EQ(words[frame_columns - 4 + i], c.expected[i]) << level_name(level) << " last group word " << i;
            }
            // The second group's bytes are zero, so anything else here has spilled over from the
            // first group.
            EXPECT_EQ(words[4], 0) << level_name(level);
        }
    }
}

TEST(GroupUnpacking, EveryLevelEqualsScalarOnRandomLines) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int trial = 0; trial < 200; ++trial) {
        std::array<std::uint8_t, line_bytes> line;
        for (auto& b : line)
            b = static_cast<std::uint8_t>(byte(random));
        for (LineKind kind : {LineKind::coarse_depth, LineKind::fine_depth, LineKind::grey}) {
            // Both arrays start uninitialised, and the comparison covers all 320 words, so a
            // kernel has to write every word of the line to pass.
            std::array<std::uint16_t, frame_columns> expected, actual;
            unpack_line(SimdLevel::scalar, kind, line.data(), expected.data());
            for (SimdLevel level : levels_of_this_machine()) {
                unpack_line(level, kind, line.data(), actual.data());
                ASSERT_EQ(actual, expected) << level_name(level);
            }
        }
    }
}

TEST(DepthCombination, ChosenCoarseAndFineWordsGiveExactDepths) {
    struct Case {
        std::uint16_t coarse_word, fine_nibble, expected;
    };
    // Several cases sit at a half, where the rounding rule and the precision decide. Coarse 0x381
    // with nibble 2 is raw 14354, whose true quotient is about 3990.49994; single precision rounds
    // that to 3990.5, which goes up to 3991. A division in double precision would give 3990, and
    // so would rounding halves to even.
    const Case cases[] = {
        {0x000, 0, 0},    {0x000, 1, 0},     {0x000, 2, 1},     {0x123, 4, 1296},   {0x28D, 14, 2909},
        {0x381, 2, 3991}, {0x3FA, 12, 4532}, {0xFFF, 0, 18215}, {0xFFF, 15, 18219},
    };
    for (const Case& c : cases)
        EXPECT_EQ(combined_depth(static_cast<std::uint16_t>(c.coarse_word * 16 + c.fine_nibble)), c.expected)
            << c.coarse_word << "/" << c.fine_nibble;
}

TEST(DepthCombination, AllRawValuesAtEveryLevelMatchTheDefinition) {
    std::vector<std::uint16_t> coarse(65536), fine(65536), expected(65536);
    int ties = 0;
    for (std::uint32_t raw = 0; raw < 65536; ++raw) {
        // The split mirrors the unpacked planes: raw 0x1234 becomes coarse 0x1230, already in its
        // final bit position, and fine 4, so a plain sum restores raw.
        coarse[raw] = static_cast<std::uint16_t>(raw & 0xFFF0);
        fine[raw] = static_cast<std::uint16_t>(raw & 0x000F);
        expected[raw] = reference_depth(raw);
        const float quotient = static_cast<float>(raw) / depth_divisor;
        if (quotient - std::floor(quotient) == 0.5f) ++ties;
        ASSERT_EQ(combined_depth(static_cast<std::uint16_t>(raw)), expected[raw]) << "raw " << raw;
    }
    // Shows that the sweep really meets quotients of exactly one half; without any, it couldn't
    // tell rounding half up from other tie rules.
    EXPECT_EQ(ties, 51);
    for (SimdLevel level : levels_of_this_machine()) {
        // Odd counts and offsets leave a remainder for each loop's tail.
        for (std::size_t offset : {std::size_t{0}, std::size_t{3}}) {
            // The fill value 0xDEAD is 57005, above the largest depth of 18219, so an element the
            // kernel skips can't pass for a result.
            std::vector<std::uint16_t> out(65536, 0xDEAD);
            combine_depth_values(level, coarse.data() + offset, fine.data() + offset, out.data() + offset,
                                 65536 - offset);
            for (std::size_t raw = offset; raw < 65536; ++raw)
                ASSERT_EQ(out[raw], expected[raw]) << level_name(level) << " raw " << raw;
        }
    }
}

// combine_depth reads and writes the depth plane in one pass. The second pair sums to 0x10001,
// which wraps to 1 and so gives depth 0, while the first reaches 0xFFFF without wrapping. The fine
// plane has to stay as it was.
TEST(DepthCombination, InPlaceWraparoundSum) {
    // The sum is unsigned 16-bit, as the planes are.
    TofImage image;
    image.depth = {0xFFF0, 0xFFF0};
    image.fine_depth = {0x000F, 0x0011};
    combine_depth(image);
    EXPECT_EQ(image.depth[0], 18219);
    EXPECT_EQ(image.depth[1], 0);
    EXPECT_EQ(image.fine_depth[1], 0x0011);
}

TEST(DecodeFrame, WholeFramesOfOneByte) {
    struct Case {
        std::uint8_t byte;
        std::uint16_t depth, fine, grey;
        std::uint32_t info_word;
        std::uint8_t info_byte;
    };
    // The information bytes are the low grey byte minus 43, modulo 256: 0 - 43 gives 213 and 255 -
    // 43 gives 212. With every grey value 4095, the information word is 4095 + 4096 * 4095 =
    // 0xFFFFFF.
    for (const Case& c : {Case{0x00, 0, 0, 0, 0, 213}, Case{0xFF, 18219, 15, 4095, 0xFFFFFF, 212}}) {
        const std::vector<std::uint8_t> bytes(raw_frame_size, c.byte);
        const TofImage image = decode_frame(bytes, FinePlane::kept);
        // The sizes are asserted first because the loop below indexes all three planes up to
        // plane_size.
        ASSERT_EQ(image.depth.size(), plane_size);
        ASSERT_EQ(image.fine_depth.size(), plane_size);
        ASSERT_EQ(image.grey.size(), plane_size);
        for (std::size_t i = 0; i < plane_size; ++i) {
            ASSERT_EQ(image.depth[i], c.depth);
            ASSERT_EQ(image.fine_depth[i], c.fine);
            ASSERT_EQ(image.grey[i], c.grey);
        }
        EXPECT_EQ(image.info_word, c.info_word);
        EXPECT_EQ(image.info_byte_0, c.info_byte);
        EXPECT_EQ(image.info_byte_1, c.info_byte);
    }
}

// The three kinds of word are drawn independently, so swapped line kinds, rows or columns would
// show up as mismatches.
TEST(DecodeFrame, PlanesComeFromTheirOwnLinesInFileOrder) {
    std::mt19937 random(11);
    FrameWords words;
    for (std::size_t i = 0; i < plane_size; ++i) {
        words.coarse[i] = static_cast<std::uint16_t>(random() & 0x0FFF);
        // Bits 0-7 of a fine word carry noise that decoding must ignore.
        words.fine[i] = static_cast<std::uint16_t>(random() & 0x0FFF);
        words.grey[i] = static_cast<std::uint16_t>(random() & 0x0FFF);
    }
    const std::vector<std::uint8_t> bytes = pack_frame(words);
    const TofImage image = decode_frame(bytes, FinePlane::kept);
    for (std::size_t i = 0; i < plane_size; ++i) {
        // Only the top nibble of the 12-bit fine word counts: 0x4AB gives 4.
        const std::uint16_t nibble = words.fine[i] >> 8;
        ASSERT_EQ(image.fine_depth[i], nibble) << i;
        ASSERT_EQ(image.grey[i], words.grey[i]) << i;
        ASSERT_EQ(image.depth[i], reference_depth(words.coarse[i] * 16u + nibble)) << i;
    }
}

TEST(DecodeFrame, EveryRawDepthValueDecodesAtEveryLevelAndPlaceInARow) {
    // Pixel i of a frame holds raw depth (i + shift) mod 65536, so every raw
    // value meets every kernel, each shift putting it at another column: the
    // groups at a line's ends and those between them load their bytes
    // differently.
    std::mt19937 random(17);
    for (std::uint32_t shift : {0u, 40000u}) {
        FrameWords words;
        for (std::size_t i = 0; i < plane_size; ++i) {
            // A frame has 76800 pixels, more than the 65536 raw values, so each shift alone covers
            // them all and repeats the first 11264 of its sequence.
            const std::uint32_t raw = (i + shift) % 65536;
            words.coarse[i] = static_cast<std::uint16_t>(raw >> 4);
            // Raw 0x1234 is stored as coarse word 0x123 and a fine word of 0x4 followed by eight
            // random bits.
            words.fine[i] = static_cast<std::uint16_t>((raw & 0xF) << 8 | (random() & 0xFF));
            words.grey[i] = static_cast<std::uint16_t>(random() & 0x0FFF);
        }
        const std::vector<std::uint8_t> bytes = pack_frame(words);
        for (SimdLevel level : levels_of_this_machine()) {
            const TofImage image = decode_frame_at(level, bytes, FinePlane::kept);
            for (std::size_t i = 0; i < plane_size; ++i) {
                const std::uint32_t raw = (i + shift) % 65536;
                ASSERT_EQ(image.depth[i], reference_depth(raw)) << level_name(level) << " raw " << raw;
                ASSERT_EQ(image.fine_depth[i], raw & 0xF) << level_name(level) << " pixel " << i;
                ASSERT_EQ(image.grey[i], words.grey[i]) << level_name(level) << " pixel " << i;
            }
        }
    }
}

TEST(DecodeFrame, EveryLevelDecodesRandomFramesAsScalarDoes) {
    std::mt19937 random(13);
    std::vector<std::uint8_t> bytes(raw_frame_size);
    for (int trial = 0; trial < 20; ++trial) {
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(random());
        const TofImage expected = decode_frame_at(SimdLevel::scalar, bytes, FinePlane::kept);
        for (SimdLevel level : levels_of_this_machine()) {
            const TofImage actual = decode_frame_at(level, bytes, FinePlane::kept);
            ASSERT_EQ(actual.depth, expected.depth) << level_name(level);
            ASSERT_EQ(actual.fine_depth, expected.fine_depth) << level_name(level);
            ASSERT_EQ(actual.grey, expected.grey) << level_name(level);
            ASSERT_EQ(actual.info_word, expected.info_word) << level_name(level);
        }
    }
}

TEST(DecodeFrame, PlanesShareOneAllocationAndKeepTheFineNibblesOnlyWhenAsked) {
    const std::vector<std::uint8_t> bytes(raw_frame_size, 0x77);
    const TofImage dropped = decode_frame(bytes);
    EXPECT_TRUE(dropped.fine_depth.empty());
    // Pins the order inside the shared block: depth, then grey, then the fine nibbles when kept.
    // Grey thus starts at the same place whether or not they are kept.
    EXPECT_EQ(dropped.grey.data(), dropped.depth.data() + plane_size);
    const TofImage kept = decode_frame(bytes, FinePlane::kept);
    EXPECT_EQ(kept.fine_depth.data(), kept.grey.data() + plane_size);
    EXPECT_EQ(kept.depth, dropped.depth);
    EXPECT_EQ(kept.grey, dropped.grey);
    EXPECT_EQ(kept.fine_depth, Plane(plane_size, 0x7));
}

TEST(DecodeFrame, PlanesOutliveEachOtherAndCopyDeep) {
    const std::vector<std::uint8_t> bytes(raw_frame_size, 0xFF);
    Plane grey;
    Plane copy;
    {
        // The image dies at the end of this block. The moved-out grey plane must keep the shared
        // memory alive by itself, and the copy, taken before depth[0] is overwritten, must still
        // hold 18219 there.
        TofImage image = decode_frame(bytes);
        grey = std::move(image.grey);
        copy = image.depth;
        image.depth[0] = 1;
    }
    EXPECT_EQ(grey, Plane(plane_size, 4095));
    EXPECT_EQ(copy, Plane(plane_size, 18219));
}

TEST(DecodeFrame, InputIsOnlyRead) {
    std::vector<std::uint8_t> bytes(raw_frame_size);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31);
    const std::vector<std::uint8_t> before = bytes;
    const TofImage first = decode_frame(bytes);
    // Decoding the same bytes again would also expose a result that depends on state left by the
    // first call.
    const TofImage second = decode_frame(bytes);
    EXPECT_EQ(bytes, before);
    EXPECT_EQ(first.depth, second.depth);
    EXPECT_EQ(first.grey, second.grey);
}

TEST(ExtractInfo, InformationValuesFromTheLastGreyLine) {
    struct Case {
        std::array<std::uint16_t, 4> grey;  // positions 76484..76487
        std::uint8_t info_byte_0, info_byte_1;
        std::uint32_t info_word;
    };
    // Only the low byte of the first two values counts: 0x02A gives 42 - 43, which wraps to 255,
    // and 0x12B gives 43 - 43 = 0 with its upper bit ignored. The word takes its low 12 bits from
    // the third value and the next 12 from the fourth, so 0xABC and 0x123 make 0x123ABC.
    const Case cases[] = {
        {{0x02A, 0x12B, 0xABC, 0x123}, 255, 0, 0x123ABC},
        {{0x12B, 0x02A, 0x000, 0x000}, 0, 255, 0},
        {{0x0FF, 0x000, 0xFFF, 0x000}, 212, 213, 0xFFF},
    };
    for (const Case& c : cases) {
        FrameWords words;
        std::copy(c.grey.begin(), c.grey.end(), words.grey.begin() + info_position);
        const TofImage image = decode_frame(pack_frame(words));
        EXPECT_EQ(image.info_byte_0, c.info_byte_0);
        EXPECT_EQ(image.info_byte_1, c.info_byte_1);
        EXPECT_EQ(image.info_word, c.info_word);
        // The information words stay in the grey plane.
        EXPECT_TRUE(std::equal(c.grey.begin(), c.grey.end(), image.grey.begin() + info_position));
    }
}

TEST(ExtractInfo, RequiresAWholeGreyPlane) {
    TofImage image;
    image.grey = Plane(plane_size - 1, 7);
    EXPECT_EQ(failure_of([&] { extract_info(image); }), "Image not decoded!");
    // The size check comes before any field is set, so a failed call leaves the information word
    // untouched.
    EXPECT_EQ(image.info_word, 0u);
}

TEST(DecodeFrame, InputsThatAreNotWholeFrames) {
    const auto index_failure = [](std::size_t length) {
        return "Index out of range: the frame input holds " + std::to_string(length) + " bytes, and byte " +
               std::to_string(length) + " is missing";
    };
    struct Case {
        std::size_t length;
        std::string message;
    };
    // The checks run in a fixed order: whole lines, equal coarse and fine counts, then enough grey
    // values. Empty input passes the first two and fails on grey, as does 960 bytes, one coarse
    // and one fine line. A frame plus 480 bytes is 721 lines, 241 coarse against 240 fine. In 1000
    // bytes, 40 are left after two lines, and the first missing index equals the length.
    const Case cases[] = {
        {0, "Image not decoded!"},
        {480, "Depth and fine depth are different length!"},
        {960, "Image not decoded!"},
        {1, index_failure(1)},
        {1000, index_failure(1000)},
        {raw_frame_size - 1, index_failure(raw_frame_size - 1)},
        {raw_frame_size + 480, "Depth and fine depth are different length!"},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> bytes(c.length, 0x5A);
        EXPECT_EQ(failure_of([&] { decode_frame(bytes); }), c.message) << c.length << " bytes";
    }
}

TEST(DecodeFrame, LongerInputsOfWholeRowsDecode) {
    // Two more lines than a frame: one more coarse and fine line each.
    const std::vector<std::uint8_t> bytes(raw_frame_size + 2 * line_bytes, 0);
    // With 722 lines there are 241 coarse, 241 fine and 240 grey ones, so the last row decodes
    // without a grey line and the grey plane still has the full size that extract_info needs.
    const TofImage image = decode_frame(bytes);
    EXPECT_EQ(image.depth.size(), plane_size + frame_columns);
    EXPECT_EQ(image.grey.size(), plane_size);
}

}  // namespace
}  // namespace larkspur_tof
