// The two hot loops of decoding, one implementation per instruction set.
// Every implementation must give exactly what the scalar one gives.
#pragma once

#include <cstddef>
#include <cstdint>

namespace larkspur_tof {

enum class SimdLevel { scalar, sse2, avx2 };

// The widest level this processor runs, checked once.
SimdLevel best_simd_level();

enum class LineKind { coarse_depth, fine_depth, grey };

// Unpacks one 6-byte group into the four values its line kind keeps.
void unpack_group(LineKind kind, const std::uint8_t* group, std::uint16_t* out);

// Unpacks the 320 twelve-bit words of one 480-byte line and stores what the
// line kind keeps of each: word << 4, word >> 8 or the word itself.
// sse2 has no unpacking of its own and runs the scalar loop.
void unpack_line(SimdLevel level, LineKind kind, const std::uint8_t* line, std::uint16_t* out);

// out[i] = combined_depth(coarse[i] + fine[i]) for i < count; `out` may be `coarse`.
void combine_depth_values(SimdLevel level, const std::uint16_t* coarse, const std::uint16_t* fine,
                          std::uint16_t* out, std::size_t count);

}  // namespace larkspur_tof
