// A main for the fuzz harnesses without libFuzzer: feeds every file named on
// the command line, and every file inside each named directory (in name
// order, hidden files skipped), to LLVMFuzzerTestOneInput once. Any compiler
// builds it, so the seed corpora and saved crash inputs are replayed with the
// ordinary tests. A harness reports a fault by aborting, which fails the run.
//   <harness>_replay PATH...
// Each input's name goes to standard output before it runs, so the last name
// printed is the one that failed. Standard error is left alone: a failed
// decode writes a diagnostic line there by design, and what a harness or a
// sanitizer says about a fault must not be lost.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_whole(const fs::path& path, bool& ok) {
    std::ifstream file(path, std::ios::binary);
    ok = static_cast<bool>(file);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ok = ok && !file.bad();
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> inputs;
    bool missing = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        std::error_code error;
        const fs::path path(argument);
        if (fs::is_directory(path, error)) {
            std::vector<fs::path> files;
            for (const auto& entry : fs::directory_iterator(path, error)) {
                const std::string name = entry.path().filename().string();
                if (!name.empty() && name[0] != '.' && entry.is_regular_file()) files.push_back(entry.path());
            }
            if (error) {
                std::fprintf(stderr, "cannot list %s: %s\n", argument.c_str(), error.message().c_str());
                missing = true;
            }
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else if (fs::is_regular_file(path, error)) {
            inputs.push_back(path);
        } else {
            std::fprintf(stderr, "no such file or directory: %s\n", argument.c_str());
            missing = true;
        }
    }
    if (missing) return 2;

    for (const fs::path& input : inputs) {
        bool ok = false;
        const std::vector<std::uint8_t> bytes = read_whole(input, ok);
        if (!ok) {
            std::fprintf(stderr, "cannot read %s\n", input.c_str());
            return 2;
        }
        std::printf("%s (%zu bytes)\n", input.c_str(), bytes.size());
        std::fflush(stdout);
        // The copy is exactly as long as the input, so a read past its end
        // is a read past the heap block under ASan or valgrind.
        std::vector<std::uint8_t> copy(bytes);
        LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    return 0;
}
