/*
 * Judges whether a frame's recorded line still matches its source and its depth and grey files,
 * giving current, stale or undecided. The status of each distinct source is taken once up front,
 * then verdict_of judges the frames through for_each_index. It splits the line by the form,
 * compares the stream index and source identity as text, and looks up the two image files only
 * once those agree.
 */
#include "recorded_frames.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>
#include <unordered_map>

#include "file_status.hpp"
#include "parallel.hpp"

namespace larkspur_tof {

namespace {

// What a line of the form says of its frame.
struct LineFacts {
    // A view into the line, like the identity fields, so it must not outlive that text; it stays
    // empty when the form has no such column.
    std::string_view stream_index;
    std::array<std::string_view, 5> identity;  // device, inode, size, mtime_ns, ctime_ns
    std::optional<std::uint64_t> depth_size;   // none where the digits are too many for any file
    std::optional<std::uint64_t> grey_size;
};

bool all_digits(std::string_view field) {
    return !field.empty() && std::ranges::all_of(field, [](char c) { return c >= '0' && c <= '9'; });
}

// Overflow gives none: 18446744073709551615 is read, one more is not.
std::optional<std::uint64_t> number(std::string_view digits) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Compares spellings, not values, so "007" or an empty field does not match 7. A 64-bit integer
// takes at most 20 characters, which fit the buffer.
template <typename Integer>
bool is_decimal(std::string_view field, Integer value) {
    std::array<char, 24> text;
    const auto [end, error] = std::to_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && field == std::string_view(text.data(), end);
}

// The facts of a line that has the form, field by field; none where it has not.
std::optional<LineFacts> read_line(std::span<const Column> form, std::string_view line) {
    LineFacts facts;
    std::size_t column = 0;
    for (std::size_t start = 0;; ++column) {
        if (column == form.size()) return std::nullopt;  // a field more than the form has
        const std::size_t comma = line.find(',', start);
        const std::string_view field = line.substr(start, comma == std::string_view::npos ? comma : comma - start);
        const Column& expected = form[column];
        switch (expected.rule) {
            case ColumnRule::any: break;
            case ColumnRule::digits:
                if (!all_digits(field)) return std::nullopt;
                break;
            case ColumnRule::text:
                if (field != expected.text) return std::nullopt;
                break;
            case ColumnRule::stream_index: facts.stream_index = field; break;
            case ColumnRule::source_device:
            case ColumnRule::source_inode:
            case ColumnRule::source_size:
            case ColumnRule::source_mtime_ns:
            case ColumnRule::source_ctime_ns:
                // The index is the distance from source_device, so the five enumerators must stay
                // consecutive and in the order of `identity`: source_size has to give 2.
                facts.identity[static_cast<std::size_t>(expected.rule) -
                               static_cast<std::size_t>(ColumnRule::source_device)] = field;
                break;
            case ColumnRule::depth_size:
            case ColumnRule::grey_size:
                // Digits too large for 64 bits still have the form; the size is then none, which
                // later makes the frame stale rather than undecided.
                if (!all_digits(field)) return std::nullopt;
                (expected.rule == ColumnRule::depth_size ? facts.depth_size : facts.grey_size) = number(field);
                break;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // The loop leaves `column` at the last field read, so three fields end at 2 and need a form of
    // three columns.
    if (column + 1 != form.size()) return std::nullopt;  // a field fewer
    return facts;
}

bool identity_reads(const LineFacts& facts, const FileStatus& source) {
    return is_decimal(facts.identity[0], source.device) && is_decimal(facts.identity[1], source.inode) &&
           is_decimal(facts.identity[2], source.size) && is_decimal(facts.identity[3], source.mtime_ns) &&
           is_decimal(facts.identity[4], source.ctime_ns);
}

// Links are not followed, so a symbolic link in the file's place does not count, and a size of
// none matches no file.
bool regular_file_of_size(const std::string& path, std::optional<std::uint64_t> size) {
    const FileStatus status = file_status(path, Links::not_followed);
    return status.error_number == 0 && S_ISREG(status.mode) && size && static_cast<std::uint64_t>(status.size) == *size;
}

// The order decides the verdict: a line that does not fit its frame is undecided even when the
// source cannot be read.
Verdict verdict_of(std::span<const Column> form, const RecordedFrame& frame, const FileStatus& source) {
    const std::optional<LineFacts> facts = read_line(form, frame.line);
    if (!facts) return Verdict::undecided;
    // A frame without a stream index needs an empty field; "0" does not stand for none.
    if (frame.stream_index ? !is_decimal(facts->stream_index, *frame.stream_index) : !facts->stream_index.empty())
        return Verdict::undecided;
    if (source.error_number != 0) return Verdict::stale;
    if (!identity_reads(*facts, source)) return Verdict::undecided;
    if (!regular_file_of_size(frame.depth, facts->depth_size) || !regular_file_of_size(frame.grey, facts->grey_size))
        return Verdict::stale;
    return Verdict::current;
}

}  // namespace

std::vector<Verdict> recorded_frame_verdicts(std::span<const Column> form, std::span<const RecordedFrame> frames,
                                             unsigned threads) {
    // Each source once: the frames of a stream file share it.
    std::unordered_map<std::string_view, std::size_t> source_numbers;
    std::vector<std::string> sources;
    std::vector<std::size_t> source_of(frames.size());
    for (std::size_t at = 0; at < frames.size(); ++at) {
        // The keys view the caller's frames, not `sources`, whose strings may move as it grows.
        // Sources a, b, a get the numbers 0, 1, 0.
        const auto [found, added] = source_numbers.try_emplace(frames[at].source, sources.size());
        if (added) sources.push_back(frames[at].source);
        source_of[at] = found->second;
    }
    const std::vector<FileStatus> statuses = file_statuses(sources, Links::follow, threads);
    // Sized beforehand so that each call writes only its own element and the order of the frames
    // is kept.
    std::vector<Verdict> verdicts(frames.size());
    for_each_index(frames.size(), threads,
                   [&](std::size_t at) { verdicts[at] = verdict_of(form, frames[at], statuses[source_of[at]]); });
    return verdicts;
}

}  // namespace larkspur_tof
