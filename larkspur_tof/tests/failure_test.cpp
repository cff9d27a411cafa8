/*
 * Checks how a failure is raised, recorded, written as a diagnostic and turned into text. The
 * first tests raise failures and look at the Failure record, its source location and what reaches
 * standard error. The table at the end builds Failure records directly, without raising them, and
 * compares failure_message with the exact wording. Raising and wording are thus tested apart, with
 * the record as the only link between them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "failure.hpp"
#include "failure_messages.hpp"
#include "test_support.hpp"

namespace larkspur_tof {
namespace {

using larkspur::failure_message;

// The expected text is built from the same source_location that is passed in, so moving the test
// in the file does not break it. The line ends with a line feed.
TEST(Failure, DiagnosticLineNamesThreadMessageAndLocation) {
    const std::source_location here = std::source_location::current();
    const std::string line = larkspur::diagnostic_line("Byte image has wrong length!", here);
    const std::string location =
        std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" + std::to_string(here.column());
    EXPECT_EQ(line, "thread '<unnamed>' failed with 'Byte image has wrong length!' at " + location + "\n");
}

TEST(Failure, RaiseCarriesTheRecordAndWhereItArose) {
    // The line is taken beside the raise, so that no reflowing of the call
    // can move one away from the other.
    unsigned raised_on = 0;
    // record_of runs the callable and hands back the Failure that it raised. The line number is
    // captured by reference because it is set inside the callable and compared after it has
    // returned.
    const Failure failure = testing::record_of([&raised_on] {
        // The raise stands on the next line, hence the + 1; a line inserted between the two would
        // break the comparison.
        raised_on = __LINE__ + 1;
        raise_failure(Failure{.kind = FailureKind::wrong_size, .path = "f.raw", .size = 3});
    });
    EXPECT_EQ(failure.kind, FailureKind::wrong_size);
    EXPECT_EQ(failure.path, "f.raw");
    EXPECT_EQ(failure.size, 3u);
    // A find result of 0 means that the name starts with this text. The test therefore needs the
    // compiler to be given source paths relative to the directory that holds larkspur_tof.
    EXPECT_EQ(std::string(failure.location.file_name()).find("larkspur_tof/tests/failure_test.cpp"), 0u);
    EXPECT_EQ(failure.location.line(), raised_on);
}

// Raising with plain text instead of a record gives kind internal, and the same text is found both
// in the record's detail and in what().
TEST(Failure, AnInternalFailureCarriesItsDetail) {
    try {
        raise_failure("boom");
        // Fails the test if the raise returns normally; without it, a raise that did nothing would
        // pass unnoticed.
        FAIL() << "no failure";
    } catch (const InternalFailure& failure) {
        EXPECT_EQ(failure.failure().kind, FailureKind::internal);
        EXPECT_EQ(failure.failure().detail, "boom");
        EXPECT_STREQ(failure.what(), "boom");
    }
}

// Raising only unwinds; the face that catches the failure decides whether
// its diagnostic is written.
TEST(Failure, DiagnosticIsWrittenOnRequestOnly) {
    ::testing::internal::CaptureStderr();
    // The first capture surrounds the raise and the catch only, so an empty result shows that
    // neither wrote anything.
    const Failure raised = testing::record_of([] { raise_failure("first"); });
    // Reading the capture also ends it, which must happen before another can start, as GoogleTest
    // allows one capture of standard error at a time.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ::testing::internal::CaptureStderr();
    // The caller puts the diagnostic together from the kept record: the message is derived from it
    // and the location is the one stored at the raise.
    larkspur::write_diagnostic(failure_message(raised), raised.location);
    const std::string written = ::testing::internal::GetCapturedStderr();
    // Only the start is compared, up to the colon before the line number, so edits above the raise
    // do not matter.
    EXPECT_EQ(written.find("thread '<unnamed>' failed with 'first' at larkspur_tof/tests/failure_test.cpp:"), 0u)
        << written;
}

// A record with the exact text that failure_message must give for it. The label becomes the test's
// name, so it may hold only letters, digits and underscores.
struct MessageCase {
    const char* label;
    Failure failure;
    std::string message;
};

// Prints the label in place of the record's bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.label; }

class FailureMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(FailureMessageTest, IsWordedAsTheModuleRaisesIt) {
    EXPECT_EQ(failure_message(GetParam().failure), GetParam().message);
}

// The opening shared by the read errors, a NUL in the source path and a failed plane copy.
const std::string sentence = "An error result was met where success was required: ";

// The kind alone does not settle the wording. For nul_in_path and opencv, the image and step
// fields choose it too: a NUL with no image set reads as a source error, with Image::depth as a
// write error. Strings with a NUL are given explicit lengths, 3 and 7, since the constructor would
// otherwise stop at the NUL. Some fields are set but leave no trace in the text, such as
// stream_index for frame_missing and write_step for encoder, while write_error does append its
// write_step. The system error numbers and texts are those of Linux: ENOENT 2, EINTR 4, ENOSPC 28.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FailureMessageTest,
    ::testing::Values(
        MessageCase{"internal", {.kind = FailureKind::internal, .detail = "Image not decoded!"}, "Image not decoded!"},
        MessageCase{"not_a_file", {.kind = FailureKind::not_a_file, .path = "x"}, "Source must be file!"},
        MessageCase{"read_error",
                    {.kind = FailureKind::read_error, .path = "x", .error_number = ENOENT},
                    sentence + "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
        MessageCase{"interrupted_reads_as_eintr",
                    {.kind = FailureKind::interrupted, .path = "x", .error_number = EINTR},
                    sentence + "Os { code: 4, kind: Interrupted, message: \"Interrupted system call\" }"},
        MessageCase{"nul_in_source",
                    {.kind = FailureKind::nul_in_path, .path = std::string("a\0b", 3)},
                    sentence + "Error { kind: InvalidInput, message: \"file name contained an unexpected NUL byte\" }"},
        MessageCase{"nul_in_depth_path",
                    {.kind = FailureKind::nul_in_path, .path = std::string("d\0.tiff", 7), .image = Image::depth},
                    "Problem writing the file: \"d\\0.tiff\": "
                    "Error { code: -5, message: \"the passed string contains a NUL byte\" }"},
        MessageCase{
            "wrong_size", {.kind = FailureKind::wrong_size, .path = "x", .size = 1}, "Byte image has wrong length!"},
        MessageCase{"frame_missing",
                    {.kind = FailureKind::frame_missing, .path = "x", .size = 10, .stream_index = 2},
                    "Byte image has wrong length!"},
        MessageCase{"partial_line",
                    {.kind = FailureKind::partial_line, .size = 500},
                    "Index out of range: the frame input holds 500 bytes, and byte 500 is missing"},
        MessageCase{"depth_lines_differ",
                    {.kind = FailureKind::depth_lines_differ},
                    "Depth and fine depth are different length!"},
        MessageCase{"not_decoded", {.kind = FailureKind::not_decoded}, "Image not decoded!"},
        MessageCase{"encoder",
                    {.kind = FailureKind::encoder,
                     .path = "d.tiff",
                     .image = Image::depth,
                     .write_step = "writing the strip",
                     .detail = "libtiff: disk full"},
                    "Problem writing the file: \"d.tiff\": Error { code: -2, message: \"libtiff: disk full\" }"},
        MessageCase{"no_output_directory", {.kind = FailureKind::no_output_directory}, "A required value was absent"},
        MessageCase{"source_is_grey_output",
                    {.kind = FailureKind::source_is_output, .path = "d/\"g\".png", .image = Image::grey},
                    "Problem writing the file d/\"g\".png: "
                    "Error { code: -5, message: \"the path names the source file, which is left unchanged\" }"},
        MessageCase{"rotation",
                    {.kind = FailureKind::opencv,
                     .path = "p",
                     .image = Image::depth,
                     .step = ExportStep::rotate,
                     .opencv = {-215, "M\n"}},
                    "Problem rotating the image!: Error { code: -215, message: \"M\\n\" }"},
        MessageCase{"plane_copy",
                    {.kind = FailureKind::opencv, .image = Image::grey, .step = ExportStep::plane, .opencv = {-4, "M"}},
                    sentence + "Error { code: -4, message: \"M\" }"},
        MessageCase{
            "colour",
            {.kind = FailureKind::opencv, .image = Image::grey, .step = ExportStep::colour, .opencv = {-1, "M"}},
            "Problem converting the file to color!: Error { code: -1, message: \"M\" }"},
        MessageCase{"scale",
                    {.kind = FailureKind::opencv, .image = Image::grey, .step = ExportStep::scale, .opencv = {-1, "M"}},
                    "Problem converting to color!: Error { code: -1, message: \"M\" }"},
        MessageCase{"not_encoded",
                    {.kind = FailureKind::not_encoded, .path = "g.png", .image = Image::grey},
                    "Problem writing the file g.png: Error { code: -2, message: \"the encoder produced no image\" }"},
        MessageCase{"write_error",
                    {.kind = FailureKind::write_error,
                     .path = "out/depth.tiff",
                     .image = Image::depth,
                     .error_number = ENOSPC,
                     .write_step = "writing the temporary file"},
                    "Problem writing the file: \"out/depth.tiff\": Error { code: -2, message: \"No space left on "
                    "device (os error 28) while writing the temporary file\" }"}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace larkspur_tof
