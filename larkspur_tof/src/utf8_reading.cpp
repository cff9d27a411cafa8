#include "utf8_reading.hpp"

#include <cstdint>

namespace larkspur_tof {

namespace {

// What a lead byte starts: how many trailing bytes follow, the bits it
// carries, and the range allowed for the first trailing byte, which rules out
// overlong forms, surrogates and code points past U+10FFFF.
struct Lead {
    int trailing;
    char32_t bits;
    std::uint8_t first_low;
    std::uint8_t first_high;
};

std::optional<Lead> lead_of(std::uint8_t byte) {
    if (byte >= 0xC2 && byte <= 0xDF) return Lead{1, byte & 0x1Fu, 0x80, 0xBF};
    if (byte == 0xE0) return Lead{2, 0x0, 0xA0, 0xBF};
    if (byte == 0xED) return Lead{2, 0xD, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return Lead{2, byte & 0x0Fu, 0x80, 0xBF};
    if (byte == 0xF0) return Lead{3, 0x0, 0x90, 0xBF};
    if (byte == 0xF4) return Lead{3, 0x4, 0x80, 0x8F};
    if (byte >= 0xF1 && byte <= 0xF3) return Lead{3, byte & 0x07u, 0x80, 0xBF};
    return std::nullopt;
}

}  // namespace

std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& index) {
    const auto byte_at = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    const std::uint8_t first = byte_at(index++);
    if (first < 0x80) return first;
    const std::optional<Lead> lead = lead_of(first);
    if (!lead) return std::nullopt;
    char32_t code_point = lead->bits;
    for (int position = 0; position < lead->trailing; ++position) {
        if (index >= bytes.size()) return std::nullopt;
        const std::uint8_t byte = byte_at(index);
        const std::uint8_t low = position == 0 ? lead->first_low : 0x80;
        const std::uint8_t high = position == 0 ? lead->first_high : 0xBF;
        if (byte < low || byte > high) return std::nullopt;
        code_point = code_point << 6 | (byte & 0x3Fu);
        ++index;
    }
    return code_point;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for_each_code_point(bytes, [&out](char32_t, std::string_view encoded) { out += encoded; });
    return out;
}

}  // namespace larkspur_tof
