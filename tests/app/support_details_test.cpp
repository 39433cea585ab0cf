// The details for support: what goes in, and what never goes out.
#include "app/support_details.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "log/capture.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

namespace tolk::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One row of the table below. The aggregate rows give, in order, the home folder, the text that
// replaces it, the secrets and a flag set only on the rows with Windows-style homes. Then come the
// failure text as given and as it must read.
struct WithholdCase {
    const char* name;
    Withheld withheld;
    std::string in;
    std::string out;
};
// Without this, gtest would print the row's raw bytes in failure messages. Printing only the name
// keeps each report to one word.
void PrintTo(const WithholdCase& c, std::ostream* out) { *out << c.name; }

class Withholding : public ::testing::TestWithParam<WithholdCase> {};

// The text is laid out around the failure; only the failure line changes here.
TEST_P(Withholding, FailureLineReads) {
    // Only the failure is set, so the other lines are laid out from default facts. The check wraps
    // the expectation in "\nFailure: " and "\n", so a replacement that leaks past the line's end
    // fails it. For example, "/home/ana/x and /home/ana" must read "~/x and ~".
    const auto& c = GetParam();
    SupportFacts facts;
    facts.failure = c.in;
    const std::string text = support_text(facts, c.withheld);
    EXPECT_THAT(text, HasSubstr("\nFailure: " + c.out + "\n"));
}

// The rows pin the boundary rule. The home is replaced only when followed by a separator, the end,
// or a character no path holds, so "/home/anabel" and "/home/ana.old" stay. On Windows-style rows,
// case and slash direction are ignored, but "Ana Smith" still stays. "/" is never taken as a home.
// In the last row the secret is withheld and the home is left, so "/home/tok/a" reads
// "/home/[withheld]/a". The name lambda turns each row's name into its test name, so names must be
// unique.
INSTANTIATE_TEST_SUITE_P(
    SupportDetails, Withholding,
    ::testing::Values(
        WithholdCase{"HomeFolder", {"/home/ana", "~", {}, false}, "/home/ana/x and /home/ana", "~/x and ~"},
        // Another folder whose name begins with the home's: left as it is.
        WithholdCase{"OtherUsersFolderStays", {"/home/ana", "~", {}, false}, "/home/anabel/x and /home/ana.old",
                     "/home/anabel/x and /home/ana.old"},
        WithholdCase{"OtherWindowsUsersFolderStays",
                     {"C:\\Users\\Ana", "%USERPROFILE%", {}, true},
                     "c:\\users\\anabel\\x and C:/Users/Ana Smith",
                     "c:\\users\\anabel\\x and C:/Users/Ana Smith"},
        // Replaced before a separator, the end, or what no path holds.
        WithholdCase{"HomeBeforeWhatNoPathHolds", {"/home/ana", "~", {}, false},
                     "\"/home/ana\": gone\n(/home/ana|/home/ana\t/home/ana>x)",
                     "\"~\": gone\n(~|~\t~>x)"},
        WithholdCase{"WindowsAnyCaseAndSlash",
                     {"C:\\Users\\Ana", "%USERPROFILE%", {}, true},
                     "c:\\users\\ana\\AppData and C:/Users/Ana/x",
                     "%USERPROFILE%\\AppData and %USERPROFILE%/x"},
        WithholdCase{"CaseKeptOffWindows", {"/home/ana", "~", {}, false}, "/HOME/ANA", "/HOME/ANA"},
        WithholdCase{"RootIsNoHome", {"/", "~", {}, false}, "/tmp/x", "/tmp/x"},
        WithholdCase{"Secret", {"", "~", {"s3cr3t-token", ""}, false}, "?token=s3cr3t-token&x", "?token=[withheld]&x"},
        WithholdCase{"SecretInsideTheHome", {"/home/tok", "~", {"tok"}, false}, "/home/tok/a", "/home/[withheld]/a"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Every field set shows the exact layout. The family gets a description in parentheses, and the
// library's reading follows the shown firmware. The log heading counts the lines given, here 2.
// The empty Withheld leaves the /tmp path untouched.
TEST(SupportDetails, TextHasEveryFactOneALine) {
    SupportFacts facts{
        .program = "TOLK Updater 1.2.3",
        .system = "Linux 6.1 x86_64",
        .platform = "guitar_korvel_dongle",
        .last_identity = "KRW_7QM42_318F",
        .firmware_shown = "v3.3.0",
        .firmware_library = "3.3.0-r",
        .library_file = "/tmp/tolk-1000/tmp.dll",
        .status = "FAILED_DEVICE_CONNECTED",
        .failure = "UPDATE FAILED",
        .log_lines = {"line one", "line two"},
    };
    EXPECT_EQ(support_text(facts, {}),
              "TOLK Updater 1.2.3\n"
              "System: Linux 6.1 x86_64\n"
              "Device family: guitar_korvel_dongle (wireless receiver)\n"
              "Device last seen: KRW_7QM42_318F\n"
              "Firmware in the program: v3.3.0 (the library read: 3.3.0-r)\n"
              "Library file: /tmp/tolk-1000/tmp.dll\n"
              "Status: FAILED_DEVICE_CONNECTED\n"
              "Failure: UPDATE FAILED\n"
              "Last 2 log lines:\n"
              "line one\n"
              "line two\n");
}

// A fake backend. Only guitar_body has facts; every other family answers with empty Facts. Its
// library file is a fixed path that the command must copy through as the backend's own.
class KnownDevices final : public ipc::DeviceCommands {
public:
    void firmware_upgrade(ipc::Family, ipc::Window) override {}
    void monitor_start(ipc::Family, ipc::Window) override {}
    void monitor_stop(ipc::Family) override {}
    void prepare_update() override {}
    Facts facts(ipc::Family family) override {
        // The command test below shows the page's "guitar_korvel" platform reaching this branch,
        // while "guitar_xbox" does not.
        return family == ipc::Family::guitar_body ? Facts{"R73_9E16_245K", "3.3.0"} : Facts{};
    }
    std::string library_file() override { return "/tmp/tolk-1000/tmp.dll"; }
};

TEST(SupportDetails, CommandGathersTheFactsAndLeavesOutTheHomeAndTheSecrets) {
    // The system's own answer for the home folder (HOME is not set for a
    // Windows program, whose home is its profile folder).
    const auto folder = platform::home_folder();
    // The u8string is copied byte for byte into a std::string, so it can be compared with the
    // UTF-8 text the command returns.
    ASSERT_TRUE(folder.ok()) << folder.error().message;
    const auto folder_u8 = folder->u8string();
    const std::string home(folder_u8.begin(), folder_u8.end());
    const std::string home_name(platform::home_folder_name());
    // Without an installed logger the log::error lines would not be kept, and the "Last 50 log
    // lines" block would have nothing to show.
    log::Capture capture;  // a logger is installed: lines are kept
    for (int i = 0; i < 60; ++i) log::error("ui::test", "line {} in {}/.local/state with s3cr3t", i, home);
    KnownDevices devices;
    // The second argument supplies the secrets to withhold, so the log's "s3cr3t" must never
    // appear.
    const auto details = make_support_details(devices, [] { return std::vector<std::string>{"s3cr3t"}; });

    const std::string text = details(ipc::Json{
        {"platform", "guitar_korvel"}, {"status", "UPDATING"}, {"failure", "stuck"}, {"firmware", "v3.3.0"}});
    EXPECT_THAT(text, HasSubstr(std::string(TOLK_PROGRAM_NAME " " TOLK_PROGRAM_VERSION "\n")));
    EXPECT_THAT(text, HasSubstr("Device family: guitar_korvel (guitar controller)\n"));
    EXPECT_THAT(text, HasSubstr("Device last seen: R73_9E16_245K\n"));
    EXPECT_THAT(text, HasSubstr("Firmware in the program: v3.3.0 (the library read: 3.3.0)\n"));
    EXPECT_THAT(text, HasSubstr("\nLibrary file: /tmp/tolk-1000/tmp.dll\n")) << "the backend's own library file";
    EXPECT_THAT(text, HasSubstr("Status: UPDATING\nFailure: stuck\nLast 50 log lines:\n"));
    EXPECT_THAT(text, Not(HasSubstr("line 9 in")));
    EXPECT_THAT(text, HasSubstr("line 10 in " + home_name + "/.local/state with [withheld]\n"));
    EXPECT_THAT(text, HasSubstr("line 59 in " + home_name + "/.local/state"));
    EXPECT_THAT(text, Not(HasSubstr(home + std::string("/.local"))));
    EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
}

// Missing keys read "(not given)", and a family with no backend reads "(no backend)". A platform
// without facts reads "none seen". A 10000-byte failure is cut to kMaxArgumentBytes. A non-string
// value or a non-object argument throws std::invalid_argument.
TEST(SupportDetails, CommandReadsItsArgumentsWithBounds) {
    KnownDevices devices;
    const auto details = make_support_details(devices);
    const std::string none = details(ipc::Json::object());
    EXPECT_THAT(none, HasSubstr("Device family: (not given) (no backend)\nDevice last seen: none seen\n"));
    EXPECT_THAT(details(ipc::Json{{"platform", "guitar_xbox"}}), HasSubstr("Device last seen: none seen\n"));
    EXPECT_THAT(details(ipc::Json{{"failure", std::string(10000, 'x')}}),
                HasSubstr("Failure: " + std::string(kMaxArgumentBytes, 'x') + "\n"));
    EXPECT_THROW(details(ipc::Json{{"status", 5}}), std::invalid_argument);
    EXPECT_THROW(details(ipc::Json::array()), std::invalid_argument);
}

}  // namespace
}  // namespace tolk::app
