#include "decode_kernels.hpp"

#include <cmath>

#include "tof_image.hpp"

// The vector kernels need x86 intrinsics; any other build, or one configured
// with LARKSPUR_SIMD off, has the scalar kernels alone.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(LARKSPUR_SCALAR_ONLY)
#define LARKSPUR_X86_KERNELS 1
#include <immintrin.h>
#endif

namespace larkspur_tof {

std::uint16_t combined_depth(std::uint16_t raw) {
    const float rounded = std::roundf(static_cast<float>(raw) / depth_divisor);
    if (!(rounded > 0.0f)) return 0;
    if (rounded >= 65535.0f) return 65535;
    return static_cast<std::uint16_t>(rounded);
}

namespace {

template <LineKind kind>
inline std::uint16_t keep(std::uint16_t word) {
    if constexpr (kind == LineKind::coarse_depth) return static_cast<std::uint16_t>(word << 4);
    if constexpr (kind == LineKind::fine_depth) return static_cast<std::uint16_t>(word >> 8);
    return word;
}

template <LineKind kind>
inline void unpack_group_of_kind(const std::uint8_t* b, std::uint16_t* w) {
    w[0] = keep<kind>(static_cast<std::uint16_t>(b[0] | (b[1] & 0x0F) << 8));
    w[1] = keep<kind>(static_cast<std::uint16_t>(b[1] >> 4 | b[2] << 4));
    w[2] = keep<kind>(static_cast<std::uint16_t>(b[3] | (b[4] & 0x0F) << 8));
    w[3] = keep<kind>(static_cast<std::uint16_t>(b[4] >> 4 | b[5] << 4));
}

template <LineKind kind>
void unpack_line_scalar(const std::uint8_t* line, std::uint16_t* out) {
    for (std::size_t group = 0; group < line_bytes / 6; ++group)
        unpack_group_of_kind<kind>(line + 6 * group, out + 4 * group);
}

void combine_depth_scalar(const std::uint16_t* coarse, const std::uint16_t* fine, std::uint16_t* out,
                          std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        out[i] = combined_depth(static_cast<std::uint16_t>(coarse[i] + fine[i]));
}

#ifdef LARKSPUR_X86_KERNELS

// 24 bytes give 16 words. The two 16-byte loads start at bytes 0 and 8 of the
// 24, so no load reaches past the line, and the shuffle puts the two bytes
// that hold each word into its 16-bit lane: even words are the low 12 bits of
// their lane, odd words the high 12.
__attribute__((target("avx2"))) inline __m256i words_avx2(const std::uint8_t* p) {
    const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                            4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    const __m256i pairs =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1), spread);
    return _mm256_blend_epi16(_mm256_and_si256(pairs, _mm256_set1_epi16(0x0FFF)), _mm256_srli_epi16(pairs, 4), 0xAA);
}

template <LineKind kind>
__attribute__((target("avx2"))) inline __m256i kept_avx2(__m256i words) {
    if constexpr (kind == LineKind::coarse_depth) return _mm256_slli_epi16(words, 4);
    if constexpr (kind == LineKind::fine_depth) return _mm256_srli_epi16(words, 8);
    return words;
}

template <LineKind kind>
__attribute__((target("avx2"))) void unpack_line_avx2(const std::uint8_t* line, std::uint16_t* out) {
    for (std::size_t chunk = 0; chunk < line_bytes / 24; ++chunk)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16 * chunk),
                            kept_avx2<kind>(words_avx2(line + 24 * chunk)));
}

// Rounds half away from zero for the quotients of the kernels below: q + 0.5
// is exact in single precision unless q lies within an ulp under a power of
// two, where no quotient of a raw value falls, so truncating it gives roundf's
// result (the kernels' tests try every raw value).
inline __m128i round_half_up_sse2(__m128 q) { return _mm_cvttps_epi32(_mm_add_ps(q, _mm_set1_ps(0.5f))); }

// The quotient raw / divisor without a division: q0 = raw * (1 / divisor),
// cut to its top 12 significant bits, so that q0 times each 12-bit half of
// the divisor is exact; the remainder raw - q0 * divisor then comes out
// nearly exact, and one correction step by the reciprocal gives a quotient
// that rounds to the same integer as the true float division for every raw
// value 0..65535 (the kernels' tests try them all).
struct ReciprocalSse2 {
    __m128 reciprocal = _mm_set1_ps(1.0f / depth_divisor);
    __m128 divisor_high = _mm_castsi128_ps(_mm_set1_epi32(0x406635F4 & 0xFFFFF000));
    __m128 divisor_low = _mm_sub_ps(_mm_set1_ps(depth_divisor), divisor_high);
    __m128 top_twelve_bits = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0xFFFFF000u)));

    __m128 quotient(__m128 raw) const {
        const __m128 q0 = _mm_and_ps(_mm_mul_ps(raw, reciprocal), top_twelve_bits);
        const __m128 remainder = _mm_sub_ps(_mm_sub_ps(raw, _mm_mul_ps(q0, divisor_high)), _mm_mul_ps(q0, divisor_low));
        return _mm_add_ps(q0, _mm_mul_ps(remainder, reciprocal));
    }
};

void combine_depth_sse2(const std::uint16_t* coarse, const std::uint16_t* fine, std::uint16_t* out, std::size_t count) {
    const ReciprocalSse2 divide;
    const __m128i zero = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i raw = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coarse + i)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(fine + i)));
        const __m128i low = round_half_up_sse2(divide.quotient(_mm_cvtepi32_ps(_mm_unpacklo_epi16(raw, zero))));
        const __m128i high = round_half_up_sse2(divide.quotient(_mm_cvtepi32_ps(_mm_unpackhi_epi16(raw, zero))));
        // A raw value is at most 65535, so a result is at most 18219: signed
        // saturation packs it unchanged.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(low, high));
    }
    combine_depth_scalar(coarse + i, fine + i, out + i, count - i);
}

// The combined depth of each raw value. With FMA the remainder
// raw - q0 * divisor is exact, and one Newton step from q0 = raw * (1 / divisor)
// gives the float division's quotient. The half that rounds it away from zero
// joins q0 beforehand, exactly (q0 is below 2^15, so its last bit is worth at
// most 2^-9), which shortens the chain of dependent instructions; the step
// then rounds quotient and half at once, and truncating gives roundf's result
// for every raw value 0..65535 (the kernels' tests try them all).
__attribute__((target("avx2,fma"))) inline __m256i combined_depth_avx2(__m256 raw) {
    const __m256 reciprocal = _mm256_set1_ps(1.0f / depth_divisor);
    const __m256 q0 = _mm256_mul_ps(raw, reciprocal);
    const __m256 q0_and_half = _mm256_add_ps(q0, _mm256_set1_ps(0.5f));
    const __m256 remainder = _mm256_fnmadd_ps(q0, _mm256_set1_ps(depth_divisor), raw);
    return _mm256_cvttps_epi32(_mm256_fmadd_ps(remainder, reciprocal, q0_and_half));
}

// The combined depths of 16 raw values. The values are widened to 32 bits
// within each 128-bit lane, words 0-3 and 8-11 in `low`, 4-7 and 12-15 in
// `high`, which packus, also working within lanes, puts back in order: no
// instruction crosses lanes.
__attribute__((target("avx2,fma"))) inline __m256i combined_depths_avx2(__m256i raw) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low = combined_depth_avx2(_mm256_cvtepi32_ps(_mm256_unpacklo_epi16(raw, zero)));
    const __m256i high = combined_depth_avx2(_mm256_cvtepi32_ps(_mm256_unpackhi_epi16(raw, zero)));
    return _mm256_packus_epi32(low, high);
}

__attribute__((target("avx2,fma"))) void combine_depth_avx2(const std::uint16_t* coarse, const std::uint16_t* fine,
                                                            std::uint16_t* out, std::size_t count) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i raw = _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(coarse + i)),
                                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fine + i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), combined_depths_avx2(raw));
    }
    combine_depth_sse2(coarse + i, fine + i, out + i, count - i);
}

// The byte pairs of the 16 words in 24 bytes, as words_avx2 spreads them, from
// one 32-byte load that starts 4 bytes before them: lane 0 finds the first 12
// bytes at its bytes 4 to 15, lane 1 the last 12 at its bytes 0 to 11. The
// load reaches 4 bytes before and 4 after the 24, so it serves groups away
// from both ends of a line.
__attribute__((target("avx2"))) inline __m256i pairs_inside_line_avx2(const std::uint8_t* p) {
    const __m256i spread = _mm256_setr_epi8(4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15,  //
                                            0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 4)), spread);
}

// The pairs of words_avx2 from two 16-byte loads that stay within the 24 bytes.
__attribute__((target("avx2"))) inline __m256i pairs_avx2(const std::uint8_t* p) {
    const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                            4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    return _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1), spread);
}

// What a row keeps of each word, from its pair, by multiplies instead of
// shifts and blends: the shift and shuffle units are what the row's loop
// waits for, the multiplier is idle. An even word is the low 12 bits of its
// pair, an odd word the high 12.
//   coarse << 4: even pair * 16, odd pair * 1, the low nibble cleared
//   fine nibble: the high half of even pair * 256 (pair >> 8) and of odd
//                pair * 16 (pair >> 12), four bits kept
//   grey word:   (even pair * 16) >> 4, (odd pair * 1) >> 4
__attribute__((target("avx2"))) inline __m256i even_times_16_avx2(__m256i pairs) {
    return _mm256_mullo_epi16(pairs, _mm256_setr_epi16(16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1));
}

__attribute__((target("avx2"))) inline __m256i coarse_shifted_avx2(__m256i pairs) {
    return _mm256_and_si256(even_times_16_avx2(pairs), _mm256_set1_epi16(static_cast<std::int16_t>(0xFFF0)));
}

__attribute__((target("avx2"))) inline __m256i fine_nibbles_avx2(__m256i pairs) {
    const __m256i shifts = _mm256_setr_epi16(256, 16, 256, 16, 256, 16, 256, 16, 256, 16, 256, 16, 256, 16, 256, 16);
    return _mm256_and_si256(_mm256_mulhi_epu16(pairs, shifts), _mm256_set1_epi16(0x000F));
}

__attribute__((target("avx2"))) inline __m256i grey_words_avx2(__m256i pairs) {
    return _mm256_srli_epi16(even_times_16_avx2(pairs), 4);
}

// The 16 pixels of group k (24 bytes) of each line of a row.
template <bool inside_line>
__attribute__((target("avx2,fma"))) inline void decode_group_avx2(std::size_t k, const std::uint8_t* coarse_line,
                                                                  const std::uint8_t* fine_line,
                                                                  const std::uint8_t* grey_line, std::uint16_t* depth,
                                                                  std::uint16_t* fine, std::uint16_t* grey) {
    const std::size_t in = 24 * k, out = 16 * k;
    const auto pairs = inside_line ? pairs_inside_line_avx2 : pairs_avx2;
    const __m256i nibbles = fine_nibbles_avx2(pairs(fine_line + in));
    if (fine) _mm256_storeu_si256(reinterpret_cast<__m256i*>(fine + out), nibbles);
    // The coarse word's low nibble is clear, so or adds the fine nibble.
    const __m256i raw = _mm256_or_si256(coarse_shifted_avx2(pairs(coarse_line + in)), nibbles);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(depth + out), combined_depths_avx2(raw));
    if (grey_line) _mm256_storeu_si256(reinterpret_cast<__m256i*>(grey + out), grey_words_avx2(pairs(grey_line + in)));
}

// The row's three lines 24 bytes at a time: the 16 coarse and fine words
// never leave the registers on their way to the combined depths. The first
// and last groups of a line load only their own bytes; the others load 32
// bytes at once, which reach into their neighbours.
__attribute__((target("avx2,fma"))) void decode_row_avx2(const std::uint8_t* coarse_line, const std::uint8_t* fine_line,
                                                         const std::uint8_t* grey_line, std::uint16_t* depth,
                                                         std::uint16_t* fine, std::uint16_t* grey) {
    constexpr std::size_t last = line_bytes / 24 - 1;
    decode_group_avx2<false>(0, coarse_line, fine_line, grey_line, depth, fine, grey);
    for (std::size_t k = 1; k < last; ++k)
        decode_group_avx2<true>(k, coarse_line, fine_line, grey_line, depth, fine, grey);
    decode_group_avx2<false>(last, coarse_line, fine_line, grey_line, depth, fine, grey);
}

SimdLevel detect_simd_level() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? SimdLevel::avx2 : SimdLevel::sse2;
}

#else

SimdLevel detect_simd_level() { return SimdLevel::scalar; }

#endif  // LARKSPUR_X86_KERNELS

// The level a kernel runs for a request: the one asked for, or the widest
// below it that runs here.
SimdLevel runnable(SimdLevel level) { return level <= best_simd_level() ? level : best_simd_level(); }

template <LineKind kind>
void unpack_line_of_kind(SimdLevel level, const std::uint8_t* line, std::uint16_t* out) {
#ifdef LARKSPUR_X86_KERNELS
    if (runnable(level) == SimdLevel::avx2) return unpack_line_avx2<kind>(line, out);
#endif
    (void)level;
    unpack_line_scalar<kind>(line, out);
}

}  // namespace

SimdLevel best_simd_level() {
    static const SimdLevel level = detect_simd_level();
    return level;
}

bool simd_level_runs(SimdLevel level) { return level <= best_simd_level(); }

void unpack_line(SimdLevel level, LineKind kind, const std::uint8_t* line, std::uint16_t* out) {
    switch (kind) {
        case LineKind::coarse_depth: return unpack_line_of_kind<LineKind::coarse_depth>(level, line, out);
        case LineKind::fine_depth: return unpack_line_of_kind<LineKind::fine_depth>(level, line, out);
        case LineKind::grey: return unpack_line_of_kind<LineKind::grey>(level, line, out);
    }
}

void combine_depth_values(SimdLevel level, const std::uint16_t* coarse, const std::uint16_t* fine, std::uint16_t* out,
                          std::size_t count) {
    switch (runnable(level)) {
#ifdef LARKSPUR_X86_KERNELS
        case SimdLevel::sse2: return combine_depth_sse2(coarse, fine, out, count);
        case SimdLevel::avx2: return combine_depth_avx2(coarse, fine, out, count);
#endif
        default: return combine_depth_scalar(coarse, fine, out, count);
    }
}

void decode_row(SimdLevel level, const std::uint8_t* coarse_line, const std::uint8_t* fine_line,
                const std::uint8_t* grey_line, std::uint16_t* depth, std::uint16_t* fine, std::uint16_t* grey) {
#ifdef LARKSPUR_X86_KERNELS
    if (runnable(level) == SimdLevel::avx2)
        return decode_row_avx2(coarse_line, fine_line, grey_line, depth, fine, grey);
#endif
    // The coarse words go straight into the depth row, which the combination
    // then overwrites in place; the nibbles need a home only for this row.
    std::uint16_t nibbles[frame_columns];
    std::uint16_t* fine_row = fine ? fine : nibbles;
    unpack_line(level, LineKind::coarse_depth, coarse_line, depth);
    unpack_line(level, LineKind::fine_depth, fine_line, fine_row);
    combine_depth_values(level, depth, fine_row, depth, frame_columns);
    if (grey_line) unpack_line(level, LineKind::grey, grey_line, grey);
}

}  // namespace larkspur_tof
