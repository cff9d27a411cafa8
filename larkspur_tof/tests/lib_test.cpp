/*
 * Checks how a raw frame is read from disk, what its failures record and say, and where the
 * converted images are placed. FrameFiles writes one packed frame with known grey values into a
 * temporary directory, and its tests read that file or paths that go wrong around it. Failures are
 * seen in two ways: as finished text through failure_of, and as fields through record_of. The
 * remaining tests use system files such as /dev/zero, or tables of error numbers and paths that
 * need no file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "failure_messages.hpp"
#include "frame_writer.hpp"
#include "lib.hpp"
#include "test_support.hpp"

namespace larkspur_tof {
namespace {

using testing::failure_of;
using testing::TemporaryDirectory;
using testing::write_file;

// Must be defined before nul_refusal, which is built from it at start-up.
const std::string sentence = "An error result was met where success was required: ";

// The kind stands bare and the text in quotes: code 2 gives `Os { code: 2, kind: NotFound,
// message: "No such file or directory" }` after the sentence.
std::string os_error(int code, const std::string& kind, const std::string& text) {
    return sentence + "Os { code: " + std::to_string(code) + ", kind: " + kind + ", message: \"" + text + "\" }";
}

// A NUL is refused without a system call, so there is no error number and the text has the form of
// a plain error, without "Os" or a code.
const std::string nul_refusal =
    sentence + "Error { kind: InvalidInput, message: \"file name contained an unexpected NUL byte\" }";

class FrameFiles : public ::testing::Test {
protected:
    void SetUp() override {
        testing::FrameWords words;
        // The remainder keeps each value within the twelve bits that pack_line stores, so every
        // word comes back as written. The coarse and fine words stay 0.
        for (std::size_t i = 0; i < plane_size; ++i)
            words.grey[i] = static_cast<std::uint16_t>(i % 4096);
        frame = testing::pack_frame(words);
        write_file(dir.file("frame.raw"), frame);
    }
    TemporaryDirectory dir;
    std::vector<std::uint8_t> frame;
};

TEST_F(FrameFiles, LoadsAWholeFrameAndItsSymbolicLink) {
    std::filesystem::create_symlink(dir.file("frame.raw"), dir.file("link.raw"));
    // The link must load like the frame itself, as the reading of raw frames follows links.
    for (const std::string name : {"frame.raw", "link.raw"}) {
        const TofImage image = read_raw_file(dir.file(name));
        ASSERT_EQ(image.grey.size(), plane_size) << name;
        // Index 4097 is row 12, column 257, and holds 4097 % 4096 = 1. A row or column out of
        // place would give another value.
        EXPECT_EQ(image.grey[4097], 1) << name;
    }
}

TEST_F(FrameFiles, WrongLengths) {
    // Nothing at all, one byte to either side of the right length, and ten whole frames, which
    // must be refused although the length is a multiple of a frame.
    for (std::size_t length : {std::size_t{0}, raw_frame_size - 1, raw_frame_size + 1, 10 * raw_frame_size}) {
        std::vector<std::uint8_t> bytes(length, 0);
        write_file(dir.file("odd.raw"), bytes);
        EXPECT_EQ(failure_of([&] { return read_raw_file(dir.file("odd.raw")); }), "Byte image has wrong length!")
            << length;
        EXPECT_EQ(failure_of([&] { return load_frame(dir.file("odd.raw")); }), "Byte image has wrong length!")
            << length;
    }
}

TEST_F(FrameFiles, PathsThatNameNoRegularFile) {
    std::filesystem::create_directory(dir.file("sub"));
    std::filesystem::create_symlink(dir.file("gone.raw"), dir.file("dangling.raw"));
    // Between them the paths are missing, a directory, empty, a link to nothing, a device, one
    // with a NUL after an existing name, and one below a regular file.
    const std::string paths[] = {
        dir.file("missing.raw"),     dir.file("sub"), "",
        dir.file("dangling.raw"),    "/dev/null",     dir.file("frame.raw") + std::string(1, '\0') + "x",
        dir.file("frame.raw/inner"),
    };
    for (const std::string& path : paths) {
        EXPECT_FALSE(is_regular_file(path)) << path;
        // read_raw_file gives the same message for all of them. The cause is told by load_frame,
        // tested below.
        EXPECT_EQ(failure_of([&] { return read_raw_file(path); }), "Source must be file!") << path;
    }
}

TEST_F(FrameFiles, LoadReportsTheReadError) {
    std::filesystem::create_directory(dir.file("sub"));
    struct Case {
        std::string path, message;
    };
    // load_frame reports what the system said. A directory can be opened for reading, but the read
    // fails with code 21. The name of 5000 letters is beyond the limit for a path. /dev/null reads
    // as empty, so it fails by its length and not by an error.
    const Case cases[] = {
        {dir.file("missing.raw"), os_error(2, "NotFound", "No such file or directory")},
        {dir.file("sub"), os_error(21, "IsADirectory", "Is a directory")},
        {dir.file("frame.raw/inner"), os_error(20, "NotADirectory", "Not a directory")},
        {std::string(5000, 'a'), os_error(36, "InvalidFilename", "File name too long")},
        {"/dev/null", "Byte image has wrong length!"},
        {dir.file("frame.raw") + std::string(1, '\0'), nul_refusal},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure_of([&] { return load_frame(c.path); }), c.message) << c.path;
}

TEST_F(FrameFiles, FailuresRecordKindPathErrnoAndSize) {
    std::filesystem::create_directory(dir.file("sub"));
    write_file(dir.file("short.raw"), std::vector<std::uint8_t>(1000, 0));
    struct Case {
        std::string path;
        FailureKind kind;
        int error_number;
        // Empty where no size is known: after a read error, and for /dev/zero, which has no end.
        std::optional<std::uint64_t> size;
    };
    const Case cases[] = {
        {dir.file("missing.raw"), FailureKind::read_error, ENOENT, std::nullopt},
        {dir.file("sub"), FailureKind::read_error, EISDIR, std::nullopt},
        {dir.file("short.raw"), FailureKind::wrong_size, 0, 1000},
        {"/dev/zero", FailureKind::wrong_size, 0, std::nullopt},
        {dir.file("frame.raw") + std::string(1, '\0'), FailureKind::nul_in_path, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const Failure failure = testing::record_of([&] { load_frame_file(c.path); });
        EXPECT_EQ(failure.kind, c.kind) << c.path;
        EXPECT_EQ(failure.path, c.path);
        EXPECT_EQ(failure.error_number, c.error_number) << c.path;
        EXPECT_EQ(failure.size, c.size) << c.path;
        // find must give 0, so the recorded name has to begin with this path. The test therefore
        // depends on the sources being compiled by paths relative to the directory above
        // larkspur_tof. It also ties the location to the reading code and not to a shared helper.
        EXPECT_EQ(std::string(failure.location.file_name()).find("larkspur_tof/src/frame_files.cpp"), 0u) << c.path;
    }
}

TEST_F(FrameFiles, AFrameIsReadIntoOneBufferOfItsSize) {
    const FileContents contents = read_whole_file(dir.file("frame.raw"), raw_frame_size);
    // With four iterators std::equal compares the lengths too, so a buffer that is too short or
    // too long fails.
    EXPECT_TRUE(std::equal(contents.bytes.begin(), contents.bytes.end(), frame.begin(), frame.end()));
    // A capacity equal to the size shows that the buffer did not grow, even though the reader has
    // to look past the limit to notice a longer file.
    EXPECT_EQ(contents.bytes.capacity(), raw_frame_size);
}

TEST(ReadWholeFile, StopsOnePastTheLimitOnEndlessInput) {
    // One byte past the limit is enough to tell a file that is too long from one that fits, so
    // reading an endless device stops at raw_frame_size + 1.
    const FileContents contents = read_whole_file("/dev/zero", raw_frame_size);
    EXPECT_EQ(contents.bytes.size(), raw_frame_size + 1);
    EXPECT_EQ(failure_of([] { return load_frame("/dev/zero"); }), "Byte image has wrong length!");
}

TEST(ReadWholeFile, ReadsPastAnUnknownSize) {
    // /proc files report size 0 but have contents.
    const FileContents contents = read_whole_file("/proc/self/status", 1 << 20);
    EXPECT_GT(contents.bytes.size(), 0u);
}

// The length of 10 is given to the string so that the NUL after the nine characters of /dev/null
// is kept; a plain literal would end before it.
TEST(ReadWholeFile, NulIsRefusedBeforeTheSystemIsAsked) {
    // /dev/null would be read as empty, and a wrong size would follow.
    const Failure failure = testing::record_of([] { read_whole_file(std::string("/dev/null\0", 10), 10); });
    EXPECT_EQ(failure.kind, FailureKind::nul_in_path);
}

TEST(ReadErrorRendering, KindNamesByErrorNumber) {
    // The numbers are those of Linux. Several may share a name, as 1 and 13 do, and a number
    // without an entry, negative ones included, gives "Uncategorized".
    const std::pair<int, std::string_view> kinds[] = {
        {1, "PermissionDenied"},
        {2, "NotFound"},
        {4, "Interrupted"},
        {7, "ArgumentListTooLong"},
        {11, "WouldBlock"},
        {12, "OutOfMemory"},
        {13, "PermissionDenied"},
        {16, "ResourceBusy"},
        {17, "AlreadyExists"},
        {18, "CrossesDevices"},
        {20, "NotADirectory"},
        {21, "IsADirectory"},
        {22, "InvalidInput"},
        {26, "ExecutableFileBusy"},
        {27, "FileTooLarge"},
        {28, "StorageFull"},
        {29, "NotSeekable"},
        {30, "ReadOnlyFilesystem"},
        {31, "TooManyLinks"},
        {32, "BrokenPipe"},
        {35, "Deadlock"},
        {36, "InvalidFilename"},
        {38, "Unsupported"},
        {39, "DirectoryNotEmpty"},
        {40, "FilesystemLoop"},
        {98, "AddrInUse"},
        {99, "AddrNotAvailable"},
        {100, "NetworkDown"},
        {101, "NetworkUnreachable"},
        {103, "ConnectionAborted"},
        {104, "ConnectionReset"},
        {107, "NotConnected"},
        {110, "TimedOut"},
        {111, "ConnectionRefused"},
        {113, "HostUnreachable"},
        {116, "StaleNetworkFileHandle"},
        {122, "FilesystemQuotaExceeded"},
        // Numbers the table leaves out.
        {0, "Uncategorized"},
        {3, "Uncategorized"},
        {5, "Uncategorized"},
        {19, "Uncategorized"},
        {95, "Uncategorized"},
        {-1, "Uncategorized"},
        {4095, "Uncategorized"},
    };
    for (const auto& [code, name] : kinds)
        EXPECT_EQ(larkspur::error_kind_name(code), name) << code;
}

TEST(ReadErrorRendering, OsErrors) {
    // The failure is built by hand with just a kind and a number, so the text must follow from
    // these two alone.
    const auto message = [](int code) {
        return larkspur::failure_message(Failure{.kind = FailureKind::read_error, .error_number = code});
    };
    EXPECT_EQ(message(13), os_error(13, "PermissionDenied", "Permission denied"));
    // Code 5 has no kind name of its own but still gets the system's text.
    EXPECT_EQ(message(5), os_error(5, "Uncategorized", "Input/output error"));
}

TEST(OutputPaths, ParentAndJoinRules) {
    struct Case {
        std::string source;
        // nullopt means that the source has no parent at all; an empty string is a parent too, the
        // current directory.
        std::optional<std::string> directory;
        std::string grey, depth;
    };
    // The last component is dropped as text, without asking the file system: "a/.." gives "a".
    // Slashes and "." parts around it go as well, so "run1/frame.raw/." gives "run1". What stands
    // before the parent's name is kept, as in "//data//run1//", which gives "//data".
    const Case cases[] = {
        {"/data/run1/frame.raw", "/data/run1", "/data/run1/grey.png", "/data/run1/depth.tiff"},
        {"run1/frame.raw", "run1", "run1/grey.png", "run1/depth.tiff"},
        {"frame.raw", "", "grey.png", "depth.tiff"},
        {"/frame.raw", "/", "/grey.png", "/depth.tiff"},
        {"./frame.raw", ".", "./grey.png", "./depth.tiff"},
        {"../frame.raw", "..", "../grey.png", "../depth.tiff"},
        {"run1//frame.raw", "run1", "run1/grey.png", "run1/depth.tiff"},
        {"run1/./frame.raw", "run1", "run1/grey.png", "run1/depth.tiff"},
        {"run1/frame.raw/", "run1", "run1/grey.png", "run1/depth.tiff"},
        {"run1/frame.raw/.", "run1", "run1/grey.png", "run1/depth.tiff"},
        {"//data//run1//", "//data", "//data/grey.png", "//data/depth.tiff"},
        {"/./frame.raw", "/", "/grey.png", "/depth.tiff"},
        {"./.", "", "grey.png", "depth.tiff"},
        {".", "", "grey.png", "depth.tiff"},
        {"..", "", "grey.png", "depth.tiff"},
        {"a/..", "a", "a/grey.png", "a/depth.tiff"},
        {"run 7/\"q\"/frame.raw", "run 7/\"q\"", "run 7/\"q\"/grey.png", "run 7/\"q\"/depth.tiff"},
        {"", std::nullopt, "", ""},
        {"/", std::nullopt, "", ""},
        {"//", std::nullopt, "", ""},
        {"/.", std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> directory = output_directory(c.source);
        // Fatal, because the joins below read the directory and would have none if one was
        // expected but missing.
        ASSERT_EQ(directory, c.directory) << c.source;
        // Without a parent there is nothing to join, so the empty grey and depth of those rows are
        // not compared.
        if (!directory) continue;
        // The join adds a slash unless the directory is empty or is the root: "" gives "grey.png",
        // "/" gives "/grey.png" and "run1" gives "run1/grey.png".
        EXPECT_EQ(join_output_path(*directory, "grey.png"), c.grey) << c.source;
        EXPECT_EQ(join_output_path(*directory, "depth.tiff"), c.depth) << c.source;
    }
}

// "/" exists and is a directory, so opening it first would give a message about that. The absent
// value shows that the output directory is worked out before the source is read.
TEST(ConvertFile, PathsWithoutParentFailBeforeAnythingIsOpened) {
    for (const std::string source : {"", "/"})
        EXPECT_EQ(failure_of([&] { return convert_file(source, GreyMapping{1, 0}); }), "A required value was absent")
            << source;
}

}  // namespace
}  // namespace larkspur_tof
