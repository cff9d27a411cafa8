/*
 * Checks how a file is replaced by way of a temporary one beside it. The first tests fix the
 * temporary name and read its tag back, so the writer and the reader of names must change
 * together. Later ones write a temporary without touching the target, then run whole replacements
 * over files, links and directories, comparing contents and directory listings before and after.
 * The rule throughout is that the target holds either its old state or all the new bytes, and that
 * no temporary file remains after replace_file, even when it fails.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "replace_file.hpp"
#include "test_support.hpp"

namespace larkspur_tof {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;

// The braces select the iterator-range constructor, since string iterators cannot become byte
// elements. No terminating NUL is added, so sizes equal the text's length.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// A directory or a missing file shows as a marker, so that it compares too.
std::string contents(const std::string& path) {
    // Both queries follow links, so a dangling link shows as missing. Directories are caught first
    // because reading one as a stream would give an empty string, the same as an empty file.
    if (fs::is_directory(path)) return "<directory>";
    if (!fs::exists(path)) return "<missing>";
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names that a replacement may leave in a directory: none but the ones a test made.
std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order, so the names are sorted to compare with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

struct NameCase {
    const char* label;
    std::string path;
    std::string tag;
    std::uint64_t unique;
    std::string expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class TemporaryNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(TemporaryNameTest, HidesTheTargetNameBesideIt) {
    const NameCase& c = GetParam();
    EXPECT_EQ(temporary_path(c.path, c.tag, c.unique), c.expected);
}

// The name is a dot, up to 160 bytes of the target's name, a dot, up to 48 bytes of the tag, a
// dot, 16 lower-case hex digits and .tmp. The directory part stays in front untouched, and small
// numbers are padded: 0x1234 becomes 0000000000001234.
INSTANTIATE_TEST_SUITE_P(
    Cases, TemporaryNameTest,
    ::testing::Values(NameCase{"in_a_directory", "out/depth.tiff", "larkspur", 0x1234,
                               "out/.depth.tiff.larkspur.0000000000001234.tmp"},
                      NameCase{"without_a_directory", "grey.png", "larkspur", 0xfedcba9876543210,
                               ".grey.png.larkspur.fedcba9876543210.tmp"},
                      NameCase{"at_the_root", "/depth.tiff", "batch", 0, "/.depth.tiff.batch.0000000000000000.tmp"},
                      NameCase{"long_name_cut_to_160_bytes", "d/" + std::string(300, 'n'), "larkspur", 1,
                               "d/." + std::string(160, 'n') + ".larkspur.0000000000000001.tmp"},
                      NameCase{"long_tag_cut_to_48_bytes", "d/grey.png", std::string(100, 't'), 1,
                               "d/.grey.png." + std::string(48, 't') + ".0000000000000001.tmp"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

TEST(TemporaryName, LongestNamesStayWithinNameMax) {
    // Both parts are cut, so the length is 1 + 160 + 1 + 48 + 1 + 16 + 4 = 231 bytes. The path has
    // no directory, so its size is that of the file name.
    const std::string name = temporary_path(std::string(1000, 'n'), std::string(1000, 't'), ~std::uint64_t{0});
    EXPECT_LE(name.size(), 255u);
}

struct TagCase {
    const char* label;
    std::string name;
    std::optional<std::string> tag;
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << c.label; }

class TemporaryTagTest : public ::testing::TestWithParam<TagCase> {};

TEST_P(TemporaryTagTest, ReadsTheNamingRuleBack) {
    const TagCase& c = GetParam();
    const auto tag = temporary_tag(c.name);
    EXPECT_EQ(tag ? std::optional<std::string>(*tag) : std::nullopt, c.tag);
}

// The tag is the part just before the digits, so dots in the target's name do no harm and an empty
// name is accepted. Without a dot between name and tag, as in the no_tag_separator case, there is
// no tag. Digits must number exactly sixteen and be lower case.
INSTANTIATE_TEST_SUITE_P(
    Cases, TemporaryTagTest,
    ::testing::Values(TagCase{"made_by_the_writer", ".depth.tiff.larkspur.0000000000001234.tmp", "larkspur"},
                      TagCase{"a_name_with_dots",
                              ".a.b.c.png.larkspur-" + std::string(32, 'f') + ".fedcba9876543210.tmp",
                              "larkspur-" + std::string(32, 'f')},
                      TagCase{"an_empty_name", "..batch.0000000000000000.tmp", "batch"},
                      TagCase{"no_leading_dot", "depth.tiff.larkspur.0000000000001234.tmp", std::nullopt},
                      TagCase{"upper_case_digits", ".depth.tiff.larkspur.000000000000ABCD.tmp", std::nullopt},
                      TagCase{"fifteen_digits", ".depth.tiff.larkspur.000000000001234.tmp", std::nullopt},
                      TagCase{"no_tag_separator", ".larkspur.0000000000001234.tmp", std::nullopt},
                      TagCase{"another_suffix", ".depth.tiff.larkspur.0000000000001234.tmq", std::nullopt},
                      TagCase{"a_plain_name", "f1.raw", std::nullopt}),
    [](const ::testing::TestParamInfo<TagCase>& info) { return std::string(info.param.label); });

TEST(TemporaryTag, ReadsEveryNameTheWriterMakes) {
    for (const std::string& tag : {std::string("larkspur"), std::string("t"), std::string(100, 't')}) {
        // The name is longer than 160 bytes, so .png is cut off as well; the tag must still be
        // readable, itself cut to 48 bytes when longer.
        const std::string name = temporary_path(std::string(300, 'n') + ".png", tag, 0xabcdef);
        ASSERT_TRUE(temporary_tag(name).has_value()) << name;
        EXPECT_EQ(*temporary_tag(name), tag.substr(0, 48));
    }
}

TEST(WriteTemporary, LeavesTheBytesBesideTheTargetUntouched) {
    TemporaryDirectory directory;
    const std::string target = (directory.path() / "grey.png").string();
    { std::ofstream(target) << "old"; }
    const auto written = write_temporary(target, bytes_of("new bytes"), "batch");
    // The result is either the temporary's path or an error. Stopping here keeps std::get below
    // from throwing.
    ASSERT_TRUE(std::holds_alternative<std::string>(written));
    const std::string& temporary = std::get<std::string>(written);
    EXPECT_EQ(contents(target), "old");
    EXPECT_EQ(contents(temporary), "new bytes");
    // The temporary must share the target's directory, because a rename cannot cross file systems.
    EXPECT_EQ(fs::path(temporary).parent_path(), directory.path());
    EXPECT_EQ(temporary_tag(fs::path(temporary).filename().string()), std::optional<std::string_view>("batch"));
}

// What replace_file leaves behind for a target prepared by `arrange`.
struct ReplaceCase {
    const char* label;
    void (*arrange)(const TemporaryDirectory& dir);
    std::string target;               // relative to the test directory
    std::optional<int> error_number;  // nothing when the replacement succeeds
    // Compared only when an error is expected, so successful cases leave it empty.
    std::string step;
    std::vector<std::string> names;  // the directory afterwards
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.label; }

void nothing(const TemporaryDirectory&) {}

void earlier_file(const TemporaryDirectory& dir) { testing::write_file(dir.file("image"), bytes_of("earlier")); }

// The link's target is relative, so it resolves within the test directory, where the other file
// lies.
void link_to_other_file(const TemporaryDirectory& dir) {
    testing::write_file(dir.file("other"), bytes_of("other file"));
    fs::create_symlink("other", dir.file("image"));
}

void dangling_link(const TemporaryDirectory& dir) { fs::create_symlink("gone", dir.file("image")); }

void directory_in_the_way(const TemporaryDirectory& dir) { fs::create_directory(dir.file("image")); }

void full_directory_in_the_way(const TemporaryDirectory& dir) {
    fs::create_directory(dir.file("image"));
    testing::write_file(dir.file("image/inside"), bytes_of("inside"));
}

class ReplaceFileTest : public ::testing::TestWithParam<ReplaceCase> {
protected:
    TemporaryDirectory dir;
};

TEST_P(ReplaceFileTest, TargetHoldsOldOrAllNewBytesAndNoTemporaryFileStays) {
    const ReplaceCase& c = GetParam();
    c.arrange(dir);
    // Taken before the call, as the state that a failed replacement must leave intact. For a
    // dangling link or no file it is the missing marker.
    const std::string before = contents(dir.file(c.target));
    // Shows whether a directory in the way kept its file; in the other cases the path does not
    // exist and reads as missing.
    const std::string before_inside = contents(dir.file(c.target) + "/inside");
    const auto error = replace_file(dir.file(c.target), bytes_of("new image"), default_temp_tag);
    if (c.error_number) {
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->error_number, *c.error_number);
        EXPECT_EQ(error->step, c.step);
        EXPECT_EQ(contents(dir.file(c.target)), before);
        EXPECT_EQ(contents(dir.file(c.target) + "/inside"), before_inside);
    } else {
        // The streamed step is evaluated only when the expectation fails, which is just when an
        // error exists to read it from.
        EXPECT_FALSE(error.has_value()) << error->step;
        // contents follows links, so without this check new bytes written through a link would
        // look like a proper replacement.
        EXPECT_FALSE(fs::is_symlink(dir.file(c.target)));
        EXPECT_EQ(contents(dir.file(c.target)), "new image");
    }
    // Runs after success and failure alike, so a leftover temporary file shows up as an extra
    // name.
    EXPECT_EQ(names_in(dir.path()), c.names);
}

// Renaming a plain file over a directory fails with EISDIR whether the directory is empty or not,
// and only after the temporary was written, so these two cases also cover its removal. With a
// missing parent the failure comes earlier, when the temporary is created.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceFileTest,
    ::testing::Values(
        ReplaceCase{"new_file", nothing, "image", std::nullopt, "", {"image"}},
        ReplaceCase{"earlier_file_replaced", earlier_file, "image", std::nullopt, "", {"image"}},
        ReplaceCase{"link_replaced_not_followed", link_to_other_file, "image", std::nullopt, "", {"image", "other"}},
        ReplaceCase{"dangling_link_replaced", dangling_link, "image", std::nullopt, "", {"image"}},
        ReplaceCase{"directory_in_the_way",
                    directory_in_the_way,
                    "image",
                    EISDIR,
                    "renaming the temporary file over the target",
                    {"image"}},
        ReplaceCase{"full_directory_in_the_way",
                    full_directory_in_the_way,
                    "image",
                    EISDIR,
                    "renaming the temporary file over the target",
                    {"image"}},
        ReplaceCase{"missing_directory", nothing, "missing/image", ENOENT, "creating a temporary file", {}}),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return std::string(info.param.label); });

struct RetryCase {
    int error_number;
    int attempts_made;
    bool retried;
};

// GoogleTest prints a case by its fields, not by its bytes, whose padding
// holds no value.
void PrintTo(const RetryCase& c, std::ostream* out) {
    *out << "{errno " << c.error_number << ", " << c.attempts_made << " attempts, retried " << c.retried << "}";
}

class RetryTest : public ::testing::TestWithParam<RetryCase> {};

// Every error ends the attempts once they are used up, a signal on the last
// attempt included.
TEST_P(RetryTest, TakenNamesAndSignalsAreRetriedWhileAttemptsAreLeft) {
    EXPECT_EQ(retry_creating(GetParam().error_number, GetParam().attempts_made), GetParam().retried);
}

// The cases straddle the limit: one attempt below it still allows a retry, while at the limit or
// past it none is allowed. EACCES and ENOENT end the attempts at once, because another name would
// not help.
INSTANTIATE_TEST_SUITE_P(Cases, RetryTest,
                         ::testing::Values(RetryCase{EEXIST, 1, true}, RetryCase{EINTR, 1, true},
                                           RetryCase{EEXIST, temporary_file_attempts - 1, true},
                                           RetryCase{EINTR, temporary_file_attempts - 1, true},
                                           RetryCase{EEXIST, temporary_file_attempts, false},
                                           RetryCase{EINTR, temporary_file_attempts, false},
                                           RetryCase{EINTR, temporary_file_attempts + 1, false},
                                           RetryCase{EACCES, 1, false}, RetryCase{ENOENT, 1, false}));

TEST(ReplaceFile, LinkTargetKeepsItsBytes) {
    TemporaryDirectory dir;
    link_to_other_file(dir);
    ASSERT_FALSE(replace_file(dir.file("image"), bytes_of("new image"), default_temp_tag).has_value());
    // The replaced link pointed at this file, so changed bytes here would mean that the write had
    // gone through the link.
    EXPECT_EQ(contents(dir.file("other")), "other file");
}

TEST(ReplaceFile, NewFileGetsTheModeThatTheUmaskLeaves) {
    TemporaryDirectory dir;
    // The umask belongs to the whole process, so it is restored straight after the call, before an
    // assertion can leave the test early.
    const mode_t old_mask = ::umask(027);
    const auto error = replace_file(dir.file("image"), bytes_of("x"), default_temp_tag);
    ::umask(old_mask);
    ASSERT_FALSE(error.has_value());
    struct stat status;
    ASSERT_EQ(::stat(dir.file("image").c_str(), &status), 0);
    // A mask of 027 turns the usual 0666 into 0640. The 07777 drops the file type bits from
    // st_mode.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST(ReplaceFile, EmptyContentsGiveAnEmptyFile) {
    TemporaryDirectory dir;
    // Starting from a file with content makes an empty result prove that the old bytes were
    // replaced.
    earlier_file(dir);
    ASSERT_FALSE(replace_file(dir.file("image"), {}, default_temp_tag).has_value());
    EXPECT_EQ(contents(dir.file("image")), "");
}

}  // namespace
}  // namespace larkspur_tof
