// A resumed conversion's check of the frames an index lists: each way a row's
// line can differ from the form of a current one, each way the files can
// differ from what it records, and the verdicts of many frames in order.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recorded_frames.hpp"
#include "test_support.hpp"

namespace larkspur_tof {

// Gives failure messages the verdict's name instead of a bare number or bytes.
void PrintTo(Verdict verdict, std::ostream* out) {
    *out << (verdict == Verdict::current ? "current" : verdict == Verdict::stale ? "stale" : "undecided");
}

namespace {

using testing::TemporaryDirectory;
using testing::write_file;

// name, info (digits), stream index, the source's identity, the image sizes, a setting.
const std::vector<Column> form = {
    {ColumnRule::any},          {ColumnRule::digits},      {ColumnRule::stream_index},    {ColumnRule::source_device},
    {ColumnRule::source_inode}, {ColumnRule::source_size}, {ColumnRule::source_mtime_ns}, {ColumnRule::source_ctime_ns},
    {ColumnRule::depth_size},   {ColumnRule::grey_size},   {ColumnRule::text, "0.0625"},
};

// Joins device, inode, size, modification time and change time in the order of the five source
// columns of the form. Times are whole nanoseconds: 2 s and 5 ns become 2000000005. The file must
// exist when this is called.
std::string decimal_identity(const std::string& path) {
    struct stat status;
    ::stat(path.c_str(), &status);
    return std::to_string(status.st_dev) + "," + std::to_string(status.st_ino) + "," + std::to_string(status.st_size) +
           "," + std::to_string(status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec) + "," +
           std::to_string(status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec);
}

// Holds one frame whose three files and index line agree, so that a test can change a single thing
// and put the verdict down to that change.
class RecordedFramesTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(directory.file("f1.raw"), std::vector<std::uint8_t>(100, 1));
        write_file(directory.file("f1.tiff"), std::vector<std::uint8_t>(10, 2));
        write_file(directory.file("f1.png"), std::vector<std::uint8_t>(20, 3));
        // Taken after the source is written, because writing sets the size and times that the
        // identity records.
        identity = decimal_identity(directory.file("f1.raw"));
    }

    // The line of a current row of f1, with `stream` as its stream index.
    std::string line(const std::string& stream = "") const {
        // Yields eleven fields, one for each column of the form, as the identity alone supplies
        // five. The 10 and 20 are the byte counts that SetUp gives the tiff and png files; an
        // empty stream leaves two commas in a row.
        return "f1,7," + stream + "," + identity + ",10,20,0.0625";
    }

    // Stores the row in the fixture, because the frame only views its text. A deque keeps
    // references to its elements valid when more are appended, so earlier frames survive later
    // calls; a vector could move the strings.
    RecordedFrame frame(std::string row, std::optional<std::uint64_t> stream_index = std::nullopt) {
        lines.push_back(std::move(row));
        return {lines.back(), stream_index, directory.file("f1.raw"), directory.file("f1.tiff"),
                directory.file("f1.png")};
    }

    // Runs the check on a span of one frame with one thread; at(0) throws if no verdict comes
    // back.
    Verdict verdict(const RecordedFrame& frame) const {
        return recorded_frame_verdicts(form, std::span(&frame, 1), 1).at(0);
    }

    TemporaryDirectory directory;
    std::string identity;
    std::deque<std::string> lines;  // what the frames' lines view
};

// Changes the first occurrence only. If the pattern is absent, replace throws std::out_of_range,
// so a case that no longer fits the line fails instead of testing an unedited one.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
}

struct LineCase {
    const char* name;
    std::function<std::string(const std::string&)> edit;  // of the current line
    Verdict expected;
};

TEST_F(RecordedFramesTest, LinesAgainstTheForm) {
    // A field that breaks the form, or an identity that differs, leaves the frame undecided; a
    // well-formed image size that differs from the file makes it stale. Identities are compared as
    // written, so a leading zero matters, while sizes count as numbers: 020 matches a file of 20
    // bytes, and a size too large for 64 bits matches no file.
    const LineCase cases[] = {
        {"current", [](const std::string& text) { return text; }, Verdict::current},
        {"other_setting", [](const std::string& text) { return replaced(text, "0.0625", "0.125"); },
         Verdict::undecided},
        {"setting_written_otherwise", [](const std::string& text) { return replaced(text, "0.0625", "0.06250"); },
         Verdict::undecided},
        {"info_not_digits", [](const std::string& text) { return replaced(text, ",7,", ",x,"); }, Verdict::undecided},
        {"info_empty", [](const std::string& text) { return replaced(text, ",7,", ",,"); }, Verdict::undecided},
        {"a_stream_index", [](const std::string& text) { return replaced(text, ",7,,", ",7,0,"); }, Verdict::undecided},
        {"size_with_sign", [](const std::string& text) { return replaced(text, ",10,20,", ",+10,20,"); },
         Verdict::undecided},
        {"size_empty", [](const std::string& text) { return replaced(text, ",10,20,", ",10,,"); }, Verdict::undecided},
        {"a_field_more", [](const std::string& text) { return text + ",x"; }, Verdict::undecided},
        {"a_field_fewer", [](const std::string& text) { return text.substr(0, text.rfind(',')); }, Verdict::undecided},
        {"empty_line", [](const std::string&) { return std::string(); }, Verdict::undecided},
        {"identity_with_leading_zero",
         [this](const std::string& text) { return replaced(text, identity, "0" + identity); }, Verdict::undecided},
        {"identity_of_another_file",
         [this](const std::string& text) {
             // This identity is well formed and belongs to an existing file, so only the
             // comparison with the frame's own source can reject it.
             return replaced(text, identity, decimal_identity(directory.file("f1.png")));
         },
         Verdict::undecided},
        {"depth_size_other", [](const std::string& text) { return replaced(text, ",10,20,", ",11,20,"); },
         Verdict::stale},
        {"grey_size_other", [](const std::string& text) { return replaced(text, ",10,20,", ",10,021,"); },
         Verdict::stale},
        {"grey_size_with_leading_zero", [](const std::string& text) { return replaced(text, ",10,20,", ",10,020,"); },
         Verdict::current},
        {"size_past_any_number",
         [](const std::string& text) { return replaced(text, ",10,20,", ",99999999999999999999999,20,"); },
         Verdict::stale},
    };
    for (const LineCase& test : cases)
        EXPECT_EQ(verdict(frame(test.edit(line()))), test.expected) << test.name;
}

TEST_F(RecordedFramesTest, StreamIndexAsTheFrameHasIt) {
    // The field must be the index in plain decimal, so 03 does not pass for 3. A frame without an
    // index needs an empty field, and even 0 does not match that.
    EXPECT_EQ(verdict(frame(line("3"), 3)), Verdict::current);
    EXPECT_EQ(verdict(frame(line("03"), 3)), Verdict::undecided);
    EXPECT_EQ(verdict(frame(line("4"), 3)), Verdict::undecided);
    EXPECT_EQ(verdict(frame(line(""), 3)), Verdict::undecided);
    EXPECT_EQ(verdict(frame(line("0"))), Verdict::undecided);
}

struct DiskCase {
    const char* name;
    std::function<void(const TemporaryDirectory&)> change;
    Verdict expected;
};

TEST(RecordedFramesDisk, FilesAgainstTheLine) {
    const DiskCase cases[] = {
        {"unchanged", [](const TemporaryDirectory&) {}, Verdict::current},
        {"source_gone", [](const TemporaryDirectory& d) { std::filesystem::remove(d.file("f1.raw")); }, Verdict::stale},
        {"source_rewritten",
         [](const TemporaryDirectory& d) {
             // The new file has the same 100 bytes in length, so the size cannot reveal the
             // change; the inode or the times must. A source that exists but differs is undecided,
             // whereas a missing one is stale.
             std::filesystem::remove(d.file("f1.raw"));
             write_file(d.file("f1.raw"), std::vector<std::uint8_t>(100, 9));
         },
         Verdict::undecided},
        {"depth_gone", [](const TemporaryDirectory& d) { std::filesystem::remove(d.file("f1.tiff")); }, Verdict::stale},
        {"grey_longer",
         [](const TemporaryDirectory& d) { write_file(d.file("f1.png"), std::vector<std::uint8_t>(21, 3)); },
         Verdict::stale},
        {"depth_a_link_to_a_file_of_its_size",
         [](const TemporaryDirectory& d) {
             // Following the link would find a file of the recorded 10 bytes, so the stale verdict
             // shows that the link itself is examined.
             std::filesystem::rename(d.file("f1.tiff"), d.file("elsewhere.tiff"));
             std::filesystem::create_symlink(d.file("elsewhere.tiff"), d.file("f1.tiff"));
         },
         Verdict::stale},
        {"grey_a_directory",
         [](const TemporaryDirectory& d) {
             std::filesystem::remove(d.file("f1.png"));
             std::filesystem::create_directory(d.file("f1.png"));
         },
         Verdict::stale},
    };
    for (const DiskCase& test : cases) {
        TemporaryDirectory directory;
        write_file(directory.file("f1.raw"), std::vector<std::uint8_t>(100, 1));
        write_file(directory.file("f1.tiff"), std::vector<std::uint8_t>(10, 2));
        write_file(directory.file("f1.png"), std::vector<std::uint8_t>(20, 3));
        // The row is built before the change, so it records the files as they were. Each case has
        // its own directory, which keeps one change from reaching the next case.
        const std::string row = "f1,7,," + decimal_identity(directory.file("f1.raw")) + ",10,20,0.0625";
        test.change(directory);
        const RecordedFrame frame{row, std::nullopt, directory.file("f1.raw"), directory.file("f1.tiff"),
                                  directory.file("f1.png")};
        EXPECT_EQ(recorded_frame_verdicts(form, std::span(&frame, 1), 1).at(0), test.expected) << test.name;
    }
}

TEST_F(RecordedFramesTest, ManyFramesInOrderOnAnyNumberOfThreads) {
    std::vector<RecordedFrame> frames;
    std::vector<Verdict> expected;
    // Neighbouring frames expect different verdicts, also across rounds, so a result shifted by
    // one place cannot pass unnoticed.
    for (int round = 0; round < 50; ++round) {
        frames.push_back(frame(line()));
        expected.push_back(Verdict::current);
        frames.push_back(frame(replaced(line(), ",10,20,", ",10,21,")));
        expected.push_back(Verdict::stale);
        frames.push_back(frame(line("1"), 1));
        expected.push_back(Verdict::current);
        frames.push_back(frame(line()));
        // The line stays that of a current row; only the missing source makes this frame stale.
        frames.back().source = directory.file("gone.raw");
        expected.push_back(Verdict::stale);
        frames.push_back(frame(line() + ",x"));
        expected.push_back(Verdict::undecided);
    }
    // A thread count of 0 must work as well, and every count must give the same verdicts in input
    // order.
    for (const unsigned threads : {0u, 1u, 3u, 64u})
        EXPECT_EQ(recorded_frame_verdicts(form, frames, threads), expected) << threads << " threads";
    EXPECT_TRUE(recorded_frame_verdicts(form, {}, 2).empty());
}

}  // namespace
}  // namespace larkspur_tof
