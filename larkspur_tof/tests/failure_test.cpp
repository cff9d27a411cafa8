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

TEST(Failure, RaiseWritesTheDiagnosticToStandardError) {
    ::testing::internal::CaptureStderr();
    try {
        raise_failure("first");
    } catch (const InternalFailure&) {
    }
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written.find("thread '<unnamed>' failed with 'first' at larkspur_tof/tests/failure_test.cpp:"), 0u)
        << written;
}

}  // namespace
}  // namespace larkspur_tof
