// The usbflags preparation against a scripted fake system that records every
// call it receives.
#include "registry/usbflags.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "log/capture.hpp"

namespace tolk::registry {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// One object plays every system interface; `calls` is the journal.
class FakeSystem final : public ElevationQuery, public Registry, public Relauncher, public ProcessExit,
                         public MessageText {
public:
    // Answers of the elevation test, one per call; the last one repeats.
    std::deque<Elevation> elevations{Elevation::elevated};
    // Nonzero makes every open of the parent key fail with this status and no key object.
    Win32Status open_status = 0;
    // Status returned by every delete_tree call on keys this fake hands out.
    Win32Status delete_status = 0;
    // Path reported as the process's own; nullopt makes the lookup fail, and start_elevated
    // compares its argument against this value to choose its tag.
    std::optional<std::u16string> executable = u"C:\\Program Files\\tolk\\tolk-updater.exe";
    // Result handed back by every start_elevated call, in the form ShellExecuteW returns it.
    std::int64_t shell_result = 42;
    // Message texts by HRESULT; a code absent from the map has no text, and the trailing CR LF is
    // kept so that trimming in the code under test is exercised.
    std::map<std::uint32_t, std::string> texts = {
        {0x80070002u, "The system cannot find the file specified.\r\n"},
        {0x80070005u, "Access is denied.\r\n"},
    };
    // Each call into the fake appends a short tag, so a test can compare the whole sequence of
    // system calls, key closes included.
    std::vector<std::string> calls;

    // Passes this one object as each of the five interfaces.
    System system() { return {*this, *this, *this, *this, *this}; }

    Elevation query() override {
        calls.push_back("elevation");
        // Answers are taken from the front, but the last one is never popped: {elevated,
        // not_elevated} yields elevated once and not_elevated on every later call.
        const Elevation answer = elevations.front();
        if (elevations.size() > 1) {
            elevations.pop_front();
        }
        return answer;
    }

    class Key final : public OpenKey {
    public:
        explicit Key(FakeSystem& owner) : owner_(owner) {}
        // "close" is logged when the code under test destroys a key it opened, so the tests check
        // that every opened key is released.
        ~Key() override { owner_.calls.push_back("close"); }
        Win32Status delete_tree(std::string_view subkey) override {
            owner_.calls.push_back("delete " + std::string(subkey));
            return owner_.delete_status;
        }

    private:
        FakeSystem& owner_;
    };

    Opened open_local_machine_for_write(std::string_view path) override {
        calls.push_back("open " + std::string(path));
        if (open_status != 0) {
            return {open_status, nullptr};
        }
        // The key holds a reference back to this fake and must not outlive it.
        return {0, std::make_unique<Key>(*this)};
    }

    std::optional<std::u16string> own_executable_path() override {
        calls.push_back("path");
        return executable;
    }

    std::int64_t start_elevated(const std::u16string& path) override {
        // Only the tag depends on the path; the returned result is the same either way.
        calls.push_back(path == executable ? "runas own path" : "runas other path");
        return shell_result;
    }

    // Only recorded; the process goes on, so the journal shows whether the code under test stops
    // by itself after asking to exit.
    void exit(int status) override { calls.push_back("exit " + std::to_string(status)); }

    std::optional<std::string> for_hresult(std::uint32_t hresult) override {
        const auto found = texts.find(hresult);
        if (found == texts.end()) {
            return std::nullopt;
        }
        return found->second;
    }
};

using Calls = std::vector<std::string>;
// Tag logged when the code under test opens the usbflags parent key.
const std::string kOpen = "open SYSTEM\\CurrentControlSet\\Control\\usbflags";

// The messages written under the preparation's target, in order; a line
// under any other target or level fails the test.
std::vector<std::string> messages(const log::Capture& capture) {
    // Prefix every captured line must carry: the error level and the preparation's log target.
    const std::string marker = "ERROR ui::utils::registry::windows_impl: ";
    std::vector<std::string> result;
    for (const auto& line : capture.lines()) {
        const auto at = line.find(marker);
        // A line without the marker fails the test but is skipped, so the remaining messages are
        // still compared.
        EXPECT_NE(at, std::string::npos) << line;
        if (at != std::string::npos) {
            result.push_back(line.substr(at + marker.size()));
        }
    }
    return result;
}

// Each of the three subkeys gets its own elevation check, open, delete and close, always in this
// fixed order.
TEST(UsbFlagsPreparation, ElevatedRemovesTheThreeSubkeysInOrderAndLogsNothing) {
    log::Capture capture;
    FakeSystem fake;
    prepare_usbflags(fake.system());
    EXPECT_EQ(fake.calls, (Calls{
                                "elevation", kOpen, "delete 281907730415", "close",  //
                                "elevation", kOpen, "delete 462305180209", "close",  //
                                "elevation", kOpen, "delete 507712940301", "close",
                            }));
    EXPECT_THAT(messages(capture), IsEmpty());
}

TEST(UsbFlagsPreparation, ElevatedWithSubkeysMissingLogsOneDeleteFailureEachAndClosesTheKey) {
    log::Capture capture;
    FakeSystem fake;
    fake.delete_status = 2;  // ERROR_FILE_NOT_FOUND
    prepare_usbflags(fake.system());
    EXPECT_EQ(fake.calls, (Calls{
                                "elevation", kOpen, "delete 281907730415", "close",  //
                                "elevation", kOpen, "delete 462305180209", "close",  //
                                "elevation", kOpen, "delete 507712940301", "close",
                            }));
    // Status 2 becomes 0x80070002 through hresult_from_win32; its text from the fake is trimmed
    // and then followed by the hex code in parentheses.
    const std::string line = "Failed to delete registry key: The system cannot find the file specified. (0x80070002)";
    EXPECT_THAT(messages(capture), ElementsAre(line, line, line));
}

TEST(UsbFlagsPreparation, ElevatedWhenTheParentCannotBeOpenedSkipsDeleteAndClose) {
    log::Capture capture;
    FakeSystem fake;
    fake.open_status = 5;  // ERROR_ACCESS_DENIED
    prepare_usbflags(fake.system());
    // With no key object there is neither a delete nor a close, yet the loop still goes on to the
    // next subkey.
    EXPECT_THAT(fake.calls, ElementsAre("elevation", kOpen, "elevation", kOpen, "elevation", kOpen));
    const std::string line = "Failed to open usbflags registry key: Access is denied. (0x80070005)";
    EXPECT_THAT(messages(capture), ElementsAre(line, line, line));
}

TEST(UsbFlagsPreparation, NotElevatedAcceptedRelaunchEndsTheProcessAtOnce) {
    log::Capture capture;
    FakeSystem fake;
    fake.elevations = {Elevation::not_elevated};
    fake.shell_result = 33;  // the smallest value that means started
    prepare_usbflags(fake.system());
    // After exit 0 no further elevation check is made, so the other two subkeys are never tried in
    // this process.
    EXPECT_THAT(fake.calls, ElementsAre("elevation", "path", "runas own path", "exit 0"));
    EXPECT_THAT(messages(capture), IsEmpty());
}

// Each row: what the elevation test answers, what ShellExecuteW returns, and
// the lines expected per subkey (the whole sequence runs three times).
struct RefusedCase {
    // Becomes the generated test's name suffix.
    const char* name;
    Elevation elevation;
    std::int64_t shell_result;
    // Lines for one subkey only; the test repeats them three times.
    std::vector<std::string> lines_per_subkey;
};

class RelaunchRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RelaunchRefused, EverySubkeyTriesAgainAndTheRegistryIsUntouched) {
    const RefusedCase& row = GetParam();
    log::Capture capture;
    FakeSystem fake;
    fake.elevations = {row.elevation};
    fake.shell_result = row.shell_result;
    prepare_usbflags(fake.system());

    // A refused relaunch does not exit, so each subkey repeats exactly these calls and the
    // registry is never opened.
    const std::vector<std::string> once = {"elevation", "path", "runas own path"};
    std::vector<std::string> expected_calls;
    std::vector<std::string> expected_lines;
    for (int i = 0; i < 3; ++i) {
        expected_calls.insert(expected_calls.end(), once.begin(), once.end());
        expected_lines.insert(expected_lines.end(), row.lines_per_subkey.begin(), row.lines_per_subkey.end());
    }
    EXPECT_THAT(fake.calls, ElementsAreArray(expected_calls));
    EXPECT_THAT(messages(capture), ElementsAreArray(expected_lines));
}

// A result of 32 counts as a failure just like 5, -1, 0 and 2, while 33 in the accepted test
// succeeds; token errors log their own line first, and the relaunch is still attempted.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelaunchRefused,
    ::testing::Values(
        // SE_ERR_ACCESSDENIED: the user refused the consent prompt.
        RefusedCase{"refused", Elevation::not_elevated, 5, {"ShellExecuteW failed with error code: 5"}},
        RefusedCase{"boundary32", Elevation::not_elevated, 32, {"ShellExecuteW failed with error code: 32"}},
        RefusedCase{"negative", Elevation::not_elevated, -1, {"ShellExecuteW failed with error code: -1"}},
        RefusedCase{"token_open_failed",
                    Elevation::token_open_failed,
                    0,
                    {"OpenProcessToken failed", "ShellExecuteW failed with error code: 0"}},
        RefusedCase{"token_query_failed",
                    Elevation::token_query_failed,
                    2,
                    {"GetTokenInformation failed", "ShellExecuteW failed with error code: 2"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(UsbFlagsPreparation, MissingExecutablePathSkipsTheRelaunch) {
    log::Capture capture;
    FakeSystem fake;
    fake.elevations = {Elevation::not_elevated};
    fake.executable = std::nullopt;
    prepare_usbflags(fake.system());
    // Without a path no runas is attempted, and every subkey repeats the elevation check and the
    // path lookup.
    EXPECT_THAT(fake.calls, ElementsAre("elevation", "path", "elevation", "path", "elevation", "path"));
    const std::string line = "Failed to get current executable path";
    EXPECT_THAT(messages(capture), ElementsAre(line, line, line));
}

TEST(UsbFlagsPreparation, ElevationIsTestedAnewForEverySubkey) {
    log::Capture capture;
    FakeSystem fake;
    // The second answer repeats, so only the first subkey is deleted and the other two each try to
    // relaunch.
    fake.elevations = {Elevation::elevated, Elevation::not_elevated};
    fake.shell_result = 5;
    prepare_usbflags(fake.system());
    EXPECT_EQ(fake.calls, (Calls{
                                "elevation", kOpen, "delete 281907730415", "close",  //
                                "elevation", "path", "runas own path",               //
                                "elevation", "path", "runas own path",
                            }));
    EXPECT_THAT(messages(capture), ElementsAre("ShellExecuteW failed with error code: 5",
                                               "ShellExecuteW failed with error code: 5"));
}

// A positive code keeps its low 16 bits under 0x80070000: 0x12345 keeps 0x2345 and becomes
// 0x80072345.
TEST(UsbFlagsErrorText, HresultFromWin32) {
    EXPECT_EQ(hresult_from_win32(0), 0u);
    EXPECT_EQ(hresult_from_win32(2), 0x80070002u);
    EXPECT_EQ(hresult_from_win32(0x12345), 0x80072345u);  // only the low 16 bits
    EXPECT_EQ(hresult_from_win32(-5), 0xFFFFFFFBu);       // zero or less stays as it is
}

TEST(UsbFlagsErrorText, TextTrimmedThenHexOrHexAlone) {
    FakeSystem fake;
    fake.texts = {{0x80070002u, "The system cannot find the file specified. \t\r\n"},
                  {0x80070003u, " \r\n"}};
    // The trailing space, tab, CR and LF are stripped, then one space and the parenthesised code
    // are appended.
    EXPECT_EQ(error_text(2, fake), "The system cannot find the file specified. (0x80070002)");
    EXPECT_EQ(error_text(3, fake), "(0x80070003)");     // nothing left after trimming
    // 1234 is 0x4D2, so the code alone reads 0x800704D2.
    EXPECT_EQ(error_text(1234, fake), "(0x800704D2)");  // no text at all; upper-case hex
}

}  // namespace
}  // namespace tolk::registry
