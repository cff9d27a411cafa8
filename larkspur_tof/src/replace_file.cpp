/*
 * Puts bytes on disk under a hidden name beside the target and then moves them into place.
 * replace_file calls write_temporary, which draws names from temporary_path and random_number
 * until an exclusive create succeeds, and then renames the result; a caller of write_temporary
 * does that rename itself. temporary_tag reads back the names that temporary_path builds, so the
 * two must change together. Failures travel as a ReplaceError holding the errno of the refused
 * step, so errno is copied before any clean-up call can overwrite it.
 */
#include "replace_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace larkspur_tof {

namespace {

// Long enough for the name to stay unique in its directory, short enough
// that a long target name still leaves room under NAME_MAX.
constexpr std::size_t kept_name_bytes = 160;
constexpr std::size_t kept_tag_bytes = 48;

std::uint64_t random_number() {
    std::uint64_t value = 0;
    // GRND_NONBLOCK makes the call fail rather than wait when the system's entropy pool is not
    // ready yet; a failed or short result falls through to the mix below.
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value) return value;
    // Without entropy, time and a counter still keep concurrent writers apart.
    static std::atomic<std::uint64_t> counter{0};
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return now ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take fewer bytes than asked: if 6 of 10 are taken, the next round starts at
        // byte 6 with 4 left.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

bool retry_creating(int error_number, int attempts_made) {
    return (error_number == EEXIST || error_number == EINTR) && attempts_made < temporary_file_attempts;
}

// Path "/data/a.png", tag "larkspur" and unique 0x1f give
// "/data/.a.png.larkspur.000000000000001f.tmp". The longest name is 1 + 160 + 1 + 48 + 1 + 16 + 4
// = 231 bytes. Keeping the target's directory keeps the later rename within one directory.
std::string temporary_path(std::string_view path, std::string_view temp_tag, std::uint64_t unique) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    char hex[17];
    // Padding to 16 digits matters, as temporary_tag cuts the random part off by length.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(unique));
    std::string temporary(path.substr(0, name_start));
    temporary += '.';
    temporary += path.substr(name_start, kept_name_bytes);
    temporary += '.';
    temporary += temp_tag.substr(0, kept_tag_bytes);
    temporary += '.';
    temporary += hex;
    temporary += ".tmp";
    return temporary;
}

std::optional<std::string_view> temporary_tag(std::string_view file_name) {
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t unique_digits = 16;
    // The minimum of 23 bytes also keeps the subtractions below from wrapping.
    if (file_name.size() < 1 + 1 + 1 + unique_digits + suffix.size() || file_name.front() != '.' ||
        !file_name.ends_with(suffix) || file_name.find('/') != std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = file_name.substr(0, file_name.size() - suffix.size());
    const std::string_view unique = rest.substr(rest.size() - unique_digits);
    if (!std::all_of(unique.begin(), unique.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    const std::string_view named = rest.substr(0, rest.size() - unique_digits);  // ".<name>.<tag>."
    if (named.size() < 3 || named.back() != '.') return std::nullopt;
    const std::string_view before_unique = named.substr(0, named.size() - 1);
    // The last dot is the one before the tag, since the target's name may hold dots itself:
    // ".a.png.larkspur" yields "larkspur". A tag is therefore read back whole only if it has no
    // dot.
    const std::size_t tag_dot = before_unique.rfind('.');
    if (tag_dot == 0 || tag_dot == std::string_view::npos) return std::nullopt;
    return before_unique.substr(tag_dot + 1);
}

std::variant<std::string, ReplaceError> write_temporary(const std::string& path, std::span<const std::uint8_t> bytes,
                                                        std::string_view temp_tag) {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        // A fresh number each round, so a taken name is not tried again.
        temporary = temporary_path(path, temp_tag, random_number());
        // The mode is what a newly created image gets: 0666 less the umask.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && !retry_creating(errno, attempt + 1)) return ReplaceError{errno, "creating a temporary file"};
    }

    const auto give_up = [&](std::string_view step) {
        const int error_number = errno;
        ::unlink(temporary.c_str());
        return ReplaceError{error_number, step};
    };
    if (!write_all(fd, bytes)) {
        // Built before the close, whose own errno would otherwise replace that of the failed
        // write.
        const ReplaceError error = give_up("writing the temporary file");
        ::close(fd);
        return error;
    }
    // A full disk or a lost network file system may tell only now.
    if (::close(fd) != 0 && errno != EINTR) return give_up("closing the temporary file");
    return temporary;
}

std::optional<ReplaceError> replace_file(const std::string& path, std::span<const std::uint8_t> bytes,
                                         std::string_view temp_tag) {
    auto written = write_temporary(path, bytes, temp_tag);
    if (const auto* refused = std::get_if<ReplaceError>(&written)) return *refused;
    const std::string& temporary = std::get<std::string>(written);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error_number = errno;
        ::unlink(temporary.c_str());
        return ReplaceError{error_number, "renaming the temporary file over the target"};
    }
    return std::nullopt;
}

}  // namespace larkspur_tof
