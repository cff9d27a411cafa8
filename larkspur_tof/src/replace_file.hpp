// Replacing a file's contents so that no reader ever sees a torn file: the new
// bytes go to a temporary file beside the target, which is then renamed over it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace larkspur_tof {

// The step of a replacement that the operating system refused, and its errno.
struct ReplaceError {
    int error_number = 0;
    std::string_view step;  // e.g. "writing the temporary file"
};

// Writes `bytes` to a new temporary file in the directory of `path`, checks
// every write and the close, and renames it over `path`. The target then holds
// either its old contents or all of the new ones; a symbolic link named `path`
// is replaced, not written through. The temporary file is removed on every way
// out. Its name is ".<name>.<tag>.<random>.tmp", so a batch that gives its own
// tag can find what a process that died mid-write left behind. Nothing is
// synced to disk: a file lost in a crash can be made again.
std::optional<ReplaceError> replace_file(const std::string& path, std::span<const std::uint8_t> bytes,
                                         std::string_view temp_tag);

// The first half of replace_file: writes `bytes` to a new temporary file
// beside `path` and returns that file's path, leaving the rename to the
// caller (a batch publishes its images as it commits them). The temporary
// file is removed on every way out that returns a ReplaceError.
std::variant<std::string, ReplaceError> write_temporary(const std::string& path, std::span<const std::uint8_t> bytes,
                                                        std::string_view temp_tag);

// The tag in the name of a temporary file that replace_file made (a name
// without its directory); nullopt for any other name. The one reading of the
// naming rule, which the batch's clean-up of dead temporaries uses too.
std::optional<std::string_view> temporary_tag(std::string_view file_name);

// The name replace_file gives its temporary file for `path`, with `unique` as
// the random part.
std::string temporary_path(std::string_view path, std::string_view temp_tag, std::uint64_t unique);

// How many names replace_file tries for its temporary file at most.
inline constexpr int temporary_file_attempts = 16;

// Whether creating the temporary file is tried again after `attempts_made`
// attempts, the last of which failed with `error_number`: after a name that
// is taken (EEXIST) or a signal (EINTR), while attempts are left.
bool retry_creating(int error_number, int attempts_made);

// The tag of temporary files when the caller gives none.
inline constexpr std::string_view default_temp_tag = "larkspur";

}  // namespace larkspur_tof
