// The reader of a dataset's image files: each kind of file it may find at an
// image path, and a file that grows or shrinks between fstat and the read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "image_file.hpp"
#include "test_support.hpp"

namespace larkspur_tof {

namespace {

using testing::TemporaryDirectory;
using testing::write_file;

using Bytes = std::vector<std::uint8_t>;

// The term at / 251 breaks the period of 256 that at * 7 alone would have: byte 0 is 0 and byte
// 256 is 1792 + 1, stored as 1. Blocks that are swapped, repeated or lost in reading therefore
// show up in a comparison.
Bytes counting_bytes(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t at = 0; at < size; ++at)
        bytes[at] = static_cast<std::uint8_t>(at * 7 + at / 251);
    return bytes;
}

struct ReadCase {
    const char* name;
    // Runs inside the test, with `path` free in a new directory. A case that does nothing leaves
    // the path missing.
    std::function<void(const TemporaryDirectory&, const std::string& path)> make;  // what is at `path`
    ImageFile expected;
};

// GoogleTest finds this by the argument's namespace, so it must stay beside ReadCase. Without it a
// failure would print the raw bytes of the struct.
void PrintTo(const ReadCase& read, std::ostream* out) { *out << read.name; }

// Must stay above read_cases, which copies it during start-up. Objects in one source file are
// initialised in the order of their definitions, so the other way round the cases would copy an
// empty vector.
const Bytes image_bytes = counting_bytes(70001);

const ReadCase read_cases[] = {
    {"regular_file", [](const auto&, const auto& path) { write_file(path, image_bytes); }, {.bytes = image_bytes}},
    {"empty_file", [](const auto&, const auto& path) { write_file(path, Bytes{}); }, {}},
    {"symbolic_link_to_a_regular_file",
     [](const auto& directory, const auto& path) {
         // The target is a readable image, so the refusal is owed to the link itself and not to
         // what it points at.
         write_file(directory.file("target"), image_bytes);
         std::filesystem::create_symlink(directory.file("target"), path);
     },
     {.outcome = ImageFileOutcome::symbolic_link}},
    {"dangling_symbolic_link",
     [](const auto& directory, const auto& path) { std::filesystem::create_symlink(directory.file("gone"), path); },
     {.outcome = ImageFileOutcome::symbolic_link}},
    {"directory",
     [](const auto&, const auto& path) { std::filesystem::create_directory(path); },
     {.outcome = ImageFileOutcome::not_regular, .mode = S_IFDIR}},
    // Opened for reading without O_NONBLOCK, a FIFO without a writer would block this test forever.
    {"fifo",
     [](const auto&, const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
     {.outcome = ImageFileOutcome::not_regular, .mode = S_IFIFO}},
    {"missing_file",
     [](const auto&, const auto&) {},
     {.outcome = ImageFileOutcome::cannot_open, .error_number = ENOENT}},
};

class ReadImageFileTest : public ::testing::TestWithParam<ReadCase> {
protected:
    TemporaryDirectory directory;
};

TEST_P(ReadImageFileTest, TellsWhatIsAtThePath) {
    const std::string path = directory.file("image.png");
    // A fatal assertion inside make returns from make alone, and the body below still runs.
    GetParam().make(directory, path);
    ImageFile read = read_image_file(path);
    read.mode &= S_IFMT;  // the kind of file; its permissions follow the umask
    EXPECT_EQ(read.outcome, GetParam().expected.outcome);
    EXPECT_EQ(read.error_number, GetParam().expected.error_number);
    // Just the not_regular cases name a mode; the others expect the field to be left at its
    // default.
    EXPECT_EQ(read.mode, GetParam().expected.mode);
    EXPECT_EQ(read.bytes, GetParam().expected.bytes);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadImageFileTest, ::testing::ValuesIn(read_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadImageFileTest, PathsItCannotOpen) {
    TemporaryDirectory directory;
    write_file(directory.file("file"), image_bytes);
    const std::string nul = directory.file("image") + std::string(1, '\0') + ".png";
    EXPECT_EQ(read_image_file(nul).outcome, ImageFileOutcome::nul_in_path);
    // The parent is a regular file, so the system answers ENOTDIR and not ENOENT.
    const ImageFile under_a_file = read_image_file(directory.file("file") + "/image.png");
    EXPECT_EQ(under_a_file.outcome, ImageFileOutcome::cannot_open);
    EXPECT_EQ(under_a_file.error_number, ENOTDIR);
    EXPECT_TRUE(under_a_file.bytes.empty());
}

TEST(ReadImageFileTest, AnUnreadableFileIsNotOpened) {
    if (::geteuid() == 0) GTEST_SKIP() << "root opens a file whatever its permissions";
    TemporaryDirectory directory;
    write_file(directory.file("image.png"), image_bytes);
    ::chmod(directory.file("image.png").c_str(), 0);
    // The whole result is compared, so mode and bytes must be left at their defaults as well.
    EXPECT_EQ(read_image_file(directory.file("image.png")),
              (ImageFile{.outcome = ImageFileOutcome::cannot_open, .error_number = EACCES}));
}

TEST(ReadImageFileTest, OnlyALinkAtTheLastComponentIsRefused) {
    // A symbolic link to a directory is still a symbolic link: only the last component matters.
    TemporaryDirectory directory;
    std::filesystem::create_directory(directory.file("folder"));
    std::filesystem::create_directory_symlink(directory.file("folder"), directory.file("linked"));
    write_file(directory.file("folder/image.png"), image_bytes);
    // The link stands in the middle of this path and is followed. In the next line the same link
    // is the last component and is refused.
    EXPECT_EQ(read_image_file(directory.file("linked/image.png")).bytes, image_bytes);
    EXPECT_EQ(read_image_file(directory.file("linked")).outcome, ImageFileOutcome::symbolic_link);
}

// Bytes appended to the file after it was opened and its size taken.
class GrownFileTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GrownFileTest, ReadingOnToTheEndGivesWhatWasAppended) {
    TemporaryDirectory directory;
    const std::string path = directory.file("image.png");
    // The first 5000 bytes are in the file when it is opened, and the parameter says how many
    // follow later.
    const Bytes whole = counting_bytes(5000 + GetParam());
    write_file(path, Bytes(whole.begin(), whole.begin() + 5000));
    // The file has to be opened before the append, so that opened.size stays at 5000 while the
    // file grows.
    const OpenedImageFile opened = open_image_file(path);
    ASSERT_EQ(opened.outcome, ImageFileOutcome::regular_file);
    ASSERT_EQ(opened.size, 5000u);
    EXPECT_TRUE(::fcntl(opened.file.get(), F_GETFD) & FD_CLOEXEC);
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // it. The bytes are thus in the file before the reads below. Appending keeps the same file, so
    // the open descriptor sees them.
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(whole.data()) + 5000, static_cast<std::streamsize>(GetParam()));

    Bytes bytes(opened.size);
    // The buffer has room for 5000 bytes, so the read stops there although the file goes on.
    const BytesRead first = read_into(opened.file, bytes);
    EXPECT_EQ(first.size, 5000u);
    EXPECT_EQ(first.error_number, 0);
    // Goes on from the descriptor's position and appends to bytes, counting just what it added:
    // with 257 bytes appended, size is 257 and bytes ends at 5257.
    const BytesRead rest = read_rest(opened.file, bytes);
    EXPECT_EQ(rest.size, GetParam());
    EXPECT_EQ(rest.error_number, 0);
    EXPECT_EQ(bytes, whole);
}

// Nothing; less than, exactly and more than the first step past the size; many steps.
INSTANTIATE_TEST_SUITE_P(Appended, GrownFileTest, ::testing::Values(0, 1, 255, 256, 257, 100000));

TEST(ReadImageFileTest, AFileThatShrankIsReadToItsEnd) {
    TemporaryDirectory directory;
    const std::string path = directory.file("image.png");
    write_file(path, image_bytes);
    const OpenedImageFile opened = open_image_file(path);
    // opened.size still says 70001 after this. The read must end at byte 100 and report that
    // count, and not take the missing bytes for an error.
    ASSERT_EQ(::truncate(path.c_str(), 100), 0);
    Bytes bytes(opened.size);
    EXPECT_EQ(read_into(opened.file, bytes).size, 100u);
    EXPECT_EQ(read_image_file(path).bytes, Bytes(image_bytes.begin(), image_bytes.begin() + 100));
}

TEST(ReadImageFileTest, AReadRefusedByTheSystemGivesItsErrno) {
    // A descriptor open for writing only: read() refuses it with EBADF.
    TemporaryDirectory directory;
    const FileDescriptor file(::open(directory.file("image.png").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(file.get(), 0);
    Bytes room(10);
    const BytesRead read = read_into(file, room);
    EXPECT_EQ(read.size, 0u);
    EXPECT_EQ(read.error_number, EBADF);
    // Starts empty, so any room that read_rest makes for its read must be gone again when the read
    // fails.
    Bytes rest;
    EXPECT_EQ(read_rest(file, rest).error_number, EBADF);
    EXPECT_TRUE(rest.empty());
}

TEST(FileDescriptorTest, ClosesOnceWhenMoved) {
    TemporaryDirectory directory;
    write_file(directory.file("image.png"), image_bytes);
    FileDescriptor first(::open(directory.file("image.png").c_str(), O_RDONLY | O_CLOEXEC));
    // The number is kept so that the descriptor can be asked after once no object holds it.
    const int fd = first.get();
    FileDescriptor second(std::move(first));
    // Reading the moved-from object is intended: with -1 it has nothing to close, so its
    // destructor cannot close the descriptor that second now owns.
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), fd);
    FileDescriptor third;
    third = std::move(second);
    EXPECT_EQ(third.get(), fd);
    // F_GETFD succeeds on an open descriptor and gives -1 on a closed one, so this shows that
    // neither move closed the file.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    // Assigning an empty descriptor must close the one held before. Nothing may open a file
    // between here and the check, as the system would hand out the same number again.
    third = FileDescriptor();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed by the assignment
}

}  // namespace
}  // namespace larkspur_tof
