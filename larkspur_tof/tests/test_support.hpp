// Small helpers shared by the frame library's tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <type_traits>

#include "failure.hpp"

namespace larkspur_tof::testing {

// The message of the failure that `operation` returns as its Outcome or
// raises, or a marker that it did not fail.
template <typename Operation>
std::string failure_of(Operation&& operation) {
    try {
        if constexpr (std::is_void_v<decltype(operation())>) {
            operation();
        } else if (const auto outcome = operation(); !outcome.ok()) {
            return outcome.failure().message;
        }
    } catch (const InternalFailure& failure) {
        return failure.message();
    }
    return "<no failure>";
}

// A fresh directory under the system's temporary directory, removed with its contents.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "larkspur-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace larkspur_tof::testing
