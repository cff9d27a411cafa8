// The hot loops of decoding, one implementation per instruction set, and the
// depth combination they all must equal. Every implementation must give
// exactly what the scalar one gives.
#pragma once

#include <cstddef>
#include <cstdint>

namespace larkspur_tof {

// scalar runs everywhere; sse2 and avx2 (with FMA) only in x86 builds that
// keep their vector code (the CMake option LARKSPUR_SIMD, on by default).
enum class SimdLevel { scalar, sse2, avx2 };

// The widest level this build runs on this processor, checked once.
SimdLevel best_simd_level();

// Whether `level` runs here; a kernel asked for a level that does not runs
// the widest one that does, up to it.
bool simd_level_runs(SimdLevel level);

// The combination of one raw 16-bit depth value: raw / 3.597043 in single
// precision, rounded half away from zero. The definition every fast path must equal.
std::uint16_t combined_depth(std::uint16_t raw);

enum class LineKind { coarse_depth, fine_depth, grey };

// Unpacks the 320 twelve-bit words of one 480-byte line and stores what the
// line kind keeps of each: word << 4, word >> 8 or the word itself.
// sse2 has no unpacking of its own and runs the scalar loop.
void unpack_line(SimdLevel level, LineKind kind, const std::uint8_t* line, std::uint16_t* out);

// out[i] = combined_depth(coarse[i] + fine[i]) for i < count; `out` may be `coarse`.
void combine_depth_values(SimdLevel level, const std::uint16_t* coarse, const std::uint16_t* fine, std::uint16_t* out,
                          std::size_t count);

// One image row from its lines, in one pass that keeps the row's words in
// the cache: the 320 combined depths into `depth`, the fine nibbles into
// `fine` when it is not null, and the grey words into `grey` when
// `grey_line` is not null (a row may lack its grey line).
void decode_row(SimdLevel level, const std::uint8_t* coarse_line, const std::uint8_t* fine_line,
                const std::uint8_t* grey_line, std::uint16_t* depth, std::uint16_t* fine, std::uint16_t* grey);

}  // namespace larkspur_tof
