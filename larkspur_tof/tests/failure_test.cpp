#include <gtest/gtest.h>

#include <string>

#include "failure.hpp"

namespace larkspur_tof {
namespace {

TEST(Failure, DiagnosticLineNamesThreadMessageAndLocation) {
    const std::source_location here = std::source_location::current();
    const std::string line = diagnostic_line("Byte image has wrong length!", here);
    const std::string location =
        std::string(here.file_name()) + ":" + std::to_string(here.line()) + ":" + std::to_string(here.column());
    EXPECT_EQ(line, "thread '<unnamed>' failed with 'Byte image has wrong length!' at " + location + "\n");
}

TEST(Failure, RaiseCarriesMessageAndLocation) {
    try {
        raise_failure_quietly("boom");
        FAIL() << "no failure";
    } catch (const InternalFailure& failure) {
        EXPECT_EQ(failure.message(), "boom");
        EXPECT_STREQ(failure.what(), "boom");
        EXPECT_EQ(std::string(failure.location().file_name()).find("larkspur_tof/tests/failure_test.cpp"), 0u);
    }
}

// Raising only unwinds; the binding that catches the failure decides whether
// its diagnostic is written, and a resumed failure has none of its own.
TEST(Failure, DiagnosticIsWrittenOnRequestOnly) {
    ::testing::internal::CaptureStderr();
    Failure raised;
    try {
        raise_failure("first");
    } catch (const InternalFailure& failure) {
        raised = failure.failure();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ::testing::internal::CaptureStderr();
    write_diagnostic(raised);
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written.find("thread '<unnamed>' failed with 'first' at larkspur_tof/tests/failure_test.cpp:"), 0u)
        << written;

    ::testing::internal::CaptureStderr();
    try {
        raise_failure_quietly("resumed");
    } catch (const InternalFailure& failure) {
        write_diagnostic(failure.failure());
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Failure, CaptureTurnsARaiseIntoAValue) {
    const Outcome<int> good = capture_failure([] { return 7; });
    ASSERT_TRUE(good.ok());
    const Outcome<int> bad = capture_failure([]() -> int {
        raise_failure(Failure{.kind = FailureKind::wrong_size, .message = "short", .size = 3});
    });
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.failure().kind, FailureKind::wrong_size);
    EXPECT_EQ(bad.failure().message, "short");
    EXPECT_EQ(bad.failure().size, 3u);
}

}  // namespace
}  // namespace larkspur_tof
