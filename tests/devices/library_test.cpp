// The library accessor and release.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fixture.hpp"
#include "log/capture.hpp"

namespace tolk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Reads the whole file in binary mode and copies it into bytes for comparison with data_.library.
// A missing file gives an empty vector.
std::vector<std::byte> file_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

using LibraryAccess = DevicesTest;

// The first use writes, loads and makes the three preparation calls in order. The second use
// reuses all of it.
TEST_F(LibraryAccess, FirstUseWritesLoadsAndPreparesOnceInOrder) {
    // A stale file already at the path shows the first use overwrites it rather than loading what
    // it finds.
    std::ofstream(library_file()) << "stale library of an earlier run";
    auto first = backend().library(Family::guitar_body);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(files_->writes, 1);
    EXPECT_EQ(file_bytes(library_file()), data_.library) << "the stale file is overwritten";
    EXPECT_EQ(jl().loaded_modules(), 1);
    EXPECT_THAT(jl().calls(), ElementsAre("JL_loadUfwData(482176)", "JL_getUfwCrc(0,0)", "JL_getUfwPidVid(28,28)"));

    auto second = backend().library(Family::guitar_body);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value(), first.value()) << "the same instance";
    EXPECT_EQ(files_->writes, 1);
    EXPECT_EQ(jl().calls().size(), 3u) << "no further library call";
    EXPECT_EQ(jl().loaded_modules(), 1);
}

// The receiver's load call carries a different argument from the body's 482176.
TEST_F(LibraryAccess, ReceiverHandsItsOwnImage) {
    ASSERT_TRUE(backend().library(Family::receiver).ok());
    EXPECT_EQ(jl().calls().front(), "JL_loadUfwData(961024)");
}

// Release unloads the module and deletes the file. The next use writes and loads again, so
// JL_loadUfwData is counted twice, and nothing is logged.
TEST_F(LibraryAccess, ReleaseUnloadsDeletesAndTheNextUsePreparesAgain) {
    log::Capture capture;
    ASSERT_TRUE(backend().library(Family::guitar_body).ok());
    backend().release_library(Family::guitar_body);
    EXPECT_FALSE(std::filesystem::exists(library_file()));
    EXPECT_EQ(jl().loaded_modules(), 0);

    ASSERT_TRUE(backend().library(Family::guitar_body).ok());
    EXPECT_TRUE(std::filesystem::exists(library_file()));
    EXPECT_EQ(jl().count("JL_loadUfwData"), 2);
    EXPECT_THAT(capture.lines(), IsEmpty());
}

// The details for support name the file the backend's own library files
// chose (a second one, run elevated, would make a folder of its own).
TEST_F(LibraryAccess, LibraryFileIsTheBackendsOwn) {
    EXPECT_EQ(backend().library_file(), library_file().string());
}

// Releasing a family that holds nothing attempts no removal and logs nothing.
TEST_F(LibraryAccess, ReleaseOfAnEmptySlotDoesNothing) {
    log::Capture capture;
    backend().release_library(Family::receiver);
    EXPECT_EQ(files_->removals, 0);
    EXPECT_THAT(capture.lines(), IsEmpty());
}

// A removal that fails is logged under the receiver's firmware target, with path and reason. The
// module is unloaded and the slot emptied anyway, so the next use writes the file a second time.
TEST_F(LibraryAccess, FailedDeletionIsLoggedUnderTheReleasedFamilyAndTheSlotEmptied) {
    log::Capture capture;
    ASSERT_TRUE(backend().library(Family::receiver).ok());
    files_->fail_remove = true;
    backend().release_library(Family::receiver);
    EXPECT_THAT(capture.lines(),
                ElementsAre(HasSubstr("ERROR ui::guitar_korvel_dongle::firmware: Failed to remove temporary DLL file at " +
                                      library_file().string() + ": Permission denied")));
    EXPECT_EQ(jl().loaded_modules(), 0);
    files_->fail_remove = false;
    ASSERT_TRUE(backend().library(Family::receiver).ok());
    EXPECT_EQ(files_->writes, 2) << "the slot was emptied all the same";
}

// A missing preparation export fails at that step, unloads what was loaded and leaves the slot
// empty, so the next call retries.
TEST_F(LibraryAccess, MissingPreparationExportFailsAtItsStep) {
    jl().set_missing({"JL_getUfwCrc"});
    auto library = backend().library(Family::guitar_body);
    ASSERT_FALSE(library.ok());
    EXPECT_THAT(library.error().message, StartsWith("Expected function, got error. undefined symbol: JL_getUfwCrc"));
    EXPECT_THAT(jl().calls(), ElementsAre("JL_loadUfwData(482176)")) << "stops at JL_getUfwCrc";
    EXPECT_EQ(jl().loaded_modules(), 0) << "a failed preparation keeps nothing loaded";

    jl().set_missing({});
    EXPECT_TRUE(backend().library(Family::guitar_body).ok()) << "the next use tries again";
}

// Exports needed only for querying or upgrading are not required to prepare. Their absence
// surfaces later, when identify calls query_device_pid_vid.
TEST_F(LibraryAccess, MissingQueryOrUpgradeExportStillPrepares) {
    jl().set_missing({"JL_queryDevicePidVid", "JL_upgradeDevice"});
    auto library = backend().library(Family::guitar_body);
    ASSERT_TRUE(library.ok());
    EXPECT_FALSE(library.value()->query_device_pid_vid.resolved());
    jl().plug('E', "R73_9E16_245K");
    auto identified = backend().identify(Family::guitar_body);
    ASSERT_FALSE(identified.ok());
    EXPECT_THAT(identified.error().message, StartsWith("Expected function, got error."));
}

// A failed load is an error before any library call is made.
TEST_F(LibraryAccess, LoadFailureIsAnErrorAndLeavesTheSlotEmpty) {
    files_->fail_load = true;
    auto library = backend().library(Family::guitar_body);
    ASSERT_FALSE(library.ok());
    EXPECT_THAT(library.error().message, HasSubstr("cannot load: bad library"));
    EXPECT_THAT(jl().calls(), IsEmpty());
}

struct PreparationCodesCase {
    Family family;
    std::vector<std::string> expected_lines;
    friend void PrintTo(const PreparationCodesCase& test_case, std::ostream* out) {
        *out << (test_case.family == Family::guitar_body ? "body" : "receiver");
    }
};

class PreparationCodes : public DevicesTest, public ::testing::WithParamInterface<PreparationCodesCase> {};

// Non-zero preparation codes do not stop preparation for either family. Only the body logs them,
// one ERROR line per step.
TEST_P(PreparationCodes, BodyLogsEachNonZeroCodeReceiverNothing) {
    log::Capture capture;
    // The smallest 32-bit int, written so it stays an int: 2147483648 alone does not fit one. The
    // body's expected line shows it printed as -2147483648.
    jl().set_preparation_codes(-1, 7, -2147483647 - 1);
    ASSERT_TRUE(backend().library(GetParam().family).ok()) << "the preparation goes on";
    EXPECT_EQ(jl().calls().size(), 3u);
    std::vector<std::string> messages;
    // Keeps the text from ERROR onward. A line without " ERROR " gives npos + 1, which wraps to 0,
    // so the whole line is kept and the comparison fails visibly.
    for (const auto& line : capture.lines()) messages.push_back(line.substr(line.find(" ERROR ") + 1));
    EXPECT_EQ(messages, GetParam().expected_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Families, PreparationCodes,
    ::testing::Values(PreparationCodesCase{Family::guitar_body,
                                           {"ERROR ui::guitar_korvel::firmware: JL_loadUfwData failed with code -1",
                                            "ERROR ui::guitar_korvel::firmware: JL_getUfwCrc failed with code 7",
                                            "ERROR ui::guitar_korvel::firmware: JL_getUfwPidVid failed with code "
                                            "-2147483648"}},
                      PreparationCodesCase{Family::receiver, {}}),
    [](const auto& test_info) { return test_info.param.family == Family::guitar_body ? "body" : "receiver"; });

}  // namespace
}  // namespace tolk::testing
