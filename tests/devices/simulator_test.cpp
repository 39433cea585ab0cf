// The device backend against the real simulated vendor library (as stored in
// the program and its test variants), the real POSIX layer and jlsim.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <future>
#include <thread>

#include "devices/backend.hpp"
#include "fixture.hpp"
#include "log/capture.hpp"
#include "platform/platform.hpp"
#include "resources/resources.hpp"
#include "support/fake_window.hpp"

namespace tolk::testing {
namespace {

using namespace std::chrono_literals;
using devices::Family;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;


// Reads the whole file as raw bytes so it can be passed as the span that backend() takes. If the
// path cannot be opened, the stream yields nothing and the result is an empty vector.
std::vector<std::byte> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(chars.size());
    std::memcpy(bytes.data(), chars.data(), chars.size());
    return bytes;
}

// Each test gets its own TempFolder holding a "drives" and a "tmp" folder. The environment points
// into them before any backend exists, and one Backend is built lazily and shared by every call
// within the test.
class Simulator : public ::testing::Test {
protected:
    // The folders and both variables are in place before any backend() call. The library_file()
    // check below relies on TMPDIR pointing at temporary().
    Simulator() {
        std::filesystem::create_directories(drives());
        std::filesystem::create_directories(temporary());
        ::setenv("TOLK_DRIVES", drives().c_str(), 1);
        ::setenv("TMPDIR", temporary().c_str(), 1);
    }
    // Monitors are stopped and the backend destroyed while TOLK_DRIVES and TMPDIR still point at
    // the test folder. Nothing is checked if the test never created a backend.
    ~Simulator() override {
        if (backend_) {
            EXPECT_TRUE(stop_all_monitors(*backend_));
            backend_.reset();
        }
        ::unsetenv("TOLK_DRIVES");
        ::unsetenv("TMPDIR");
    }

    // Only the first call builds the backend, so library, guarded_ and silence_limit_ matter only
    // then. A later backend() with no argument returns that same backend, even when it was built
    // from a test library.
    devices::Backend& backend(std::span<const std::byte> library = resources::stored_library()) {
        if (!backend_) {
            devices::BackendSetup setup;
            setup.drives = platform::make_drives();
            setup.library_files = platform::make_library_files();
            setup.stored_library = library;
            setup.body_firmware = resources::guitar_body_firmware();
            setup.receiver_firmware = resources::receiver_firmware();
            // Short intervals keep polling and USB waits at tens of milliseconds, so the simulated
            // devices are noticed quickly.
            setup.timing = {.pass_interval = 20ms, .paused_interval = 5ms, .usb_event_wait = 20ms};
            setup.timing.flash_silence_limit = silence_limit_;
            // The flash journal and the real device locks exist only in guarded tests; they share
            // the test's "state" folder.
            if (guarded_) {
                setup.flash_journal = journal_file();
                setup.device_locks = platform::make_device_locks(folder_.path() / "state" / "locks");
            }
            backend_ = std::make_unique<devices::Backend>(std::move(setup));
        }
        return *backend_;
    }

    // Runs the simulator tool through the shell with its output discarded. A non-zero exit fails
    // the test, and the ASSERT returns early from this void helper.
    void jlsim(const std::string& arguments) {
        const std::string command = std::string(JLSIM_TOOL) + " " + arguments + " > /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::filesystem::path drives() const { return folder_.path() / "drives"; }
    std::filesystem::path temporary() const { return folder_.path() / "tmp"; }
    // The program's own folder in the user's own folder under TMPDIR, as
    // the backend's library files name it.
    std::filesystem::path library_file() {
        // Creates the backend with the stored library if no earlier call has.
        const std::filesystem::path file = backend().library_file();
        // The file sits one folder below "tolk-<effective uid>" inside TMPDIR, hence the two
        // parent_path() steps.
        EXPECT_EQ(file.parent_path().parent_path(), temporary() / ("tolk-" + std::to_string(::geteuid())));
        return file;
    }

    // Keeps arrival order and takes only events named "<platform>:update_progress", reading each
    // payload as a uint32.
    static std::vector<std::uint32_t> progress_of(const std::vector<RecordedEvent>& events, std::string_view platform) {
        std::vector<std::uint32_t> values;
        for (const auto& event : events) {
            if (event.name == std::string(platform) + ":update_progress") values.push_back(event.payload.get<std::uint32_t>());
        }
        return values;
    }
    // Matches ":status" events of any platform, so one test can see statuses from several
    // families.
    static std::vector<RecordedEvent> statuses_of(const std::vector<RecordedEvent>& events) {
        std::vector<RecordedEvent> statuses;
        for (const auto& event : events) {
            if (event.name.ends_with(":status")) statuses.push_back(event);
        }
        return statuses;
    }

    std::filesystem::path journal_file() const { return folder_.path() / "state" / "flash-journal.json"; }
    // Builds a new FlashJournal on every call, so each call rereads the file as it stands at that
    // moment, even mid-update.
    std::vector<devices::FlashEntry> journal_entries() const {
        return devices::FlashJournal(journal_file(), nullptr, platform::make_processes()).entries();
    }

    TempFolder folder_;
    std::unique_ptr<devices::Backend> backend_;
    bool guarded_ = false;  // before backend(): the journal and the real locks
    std::chrono::milliseconds silence_limit_ = std::chrono::minutes(5);
};

// The library holds its progress at 40 % for 3 s, far beyond the silence
// limit: the page hears that the device does not answer, the journal says
// so meanwhile, and the library's late success is recorded as usual.
TEST_F(Simulator, APausedLibraryIsReportedAsNotRespondingThenItsOutcomeRecorded) {
    // Both must be set before the first backend() call below, because they are read only while the
    // backend is built.
    guarded_ = true;
    silence_limit_ = 100ms;
    // The 3000 ms pause far exceeds the 100 ms silence limit.
    jlsim("plug E body --duration-ms 200 --pause-at 40 --pause-ms 3000");
    auto window = make_fake_window();
    // firmware_upgrade blocks until the library finishes, so it runs on another thread while this
    // one watches the window and the journal.
    std::future<void> update =
        std::async(std::launch::async, [&] { backend().firmware_upgrade(Family::guitar_body, window); });
    const RecordedEvent notice{"guitar_korvel:flash_notice",
                               ipc::Json{{"kind", "not_responding"}, {"drive", "E"}, {"percent", 40}, {"seconds", 0}}};
    ASSERT_TRUE(eventually([&] {
        const auto events = window->events();
        return std::find(events.begin(), events.end(), notice) != events.end();
    }));
    // Read during the pause: the entry already records the stall at 40 percent before the update
    // returns.
    EXPECT_EQ(journal_entries().at(0).outcome, "not responding");
    EXPECT_EQ(journal_entries().at(0).percent, 40u);
    // Waits for the upgrade to finish and rethrows anything it threw.
    update.get();
    EXPECT_THAT(statuses_of(window->events()), ElementsAre(status(kBody, "UPDATING"), status(kBody, "UPDATED")));
    EXPECT_EQ(journal_entries().at(0).outcome, "updated");
}

TEST_F(Simulator, PlugUpdateAndStayGivesEveryPercentageThenUpdated) {
    // --stay keeps the device plugged in after its update, so the monitor can announce it again.
    jlsim("plug E body --duration-ms 100 --stay");
    auto monitor_window = make_fake_window();
    backend().monitor_start(Family::guitar_body, monitor_window);
    ASSERT_TRUE(monitor_window->wait_for(1));
    EXPECT_EQ(monitor_window->events().front(), status(kBody, "CONNECTED"));

    auto update_window = make_fake_window();
    backend().firmware_upgrade(Family::guitar_body, update_window);
    const auto events = update_window->events();
    EXPECT_THAT(statuses_of(events), ElementsAre(status(kBody, "UPDATING"), status(kBody, "UPDATED")));
    std::vector<std::uint32_t> expected;
    // Every even value from 0 to 100: 51 values, one per 2 percent step.
    for (std::uint32_t percent = 0; percent <= 100; percent += 2) expected.push_back(percent);
    EXPECT_EQ(progress_of(events, kBody), expected);
    EXPECT_TRUE(std::filesystem::exists(drives() / "E" / "firmware.bin"));

    ASSERT_TRUE(monitor_window->wait_for(2)) << "the device that stayed is announced again";
    EXPECT_EQ(monitor_window->events()[1], status(kBody, "CONNECTED"));
    EXPECT_FALSE(backend().state(Family::guitar_body).failed.get());
}

TEST_F(Simulator, FailingReceiverResetsProgressAndTheMonitorReportsTheFailure) {
    // The receiver's update fails once it reaches 40 percent.
    jlsim("plug F receiver --fail-at 40 --duration-ms 100");
    auto monitor_window = make_fake_window();
    backend().monitor_start(Family::receiver, monitor_window);
    ASSERT_TRUE(monitor_window->wait_for(1));

    auto update_window = make_fake_window();
    backend().firmware_upgrade(Family::receiver, update_window);
    const auto events = update_window->events();
    EXPECT_THAT(statuses_of(events),
                ElementsAre(status(kReceiver, "UPDATING"), status(kReceiver, "FAILED_DEVICE_DISCONNECTED")));
    const auto progress = progress_of(events, kReceiver);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 0u) << "the page's progress is reset";
    // The reset to 0 is the second-to-last event, so only the final failure status follows it.
    EXPECT_EQ(events[events.size() - 2], (RecordedEvent{"guitar_korvel_dongle:update_progress", ipc::Json(0)}));

    ASSERT_TRUE(monitor_window->wait_for(2));
    // The failure sticks to the device: the monitor reports FAILED_DEVICE_CONNECTED while it is
    // plugged, then FAILED_DEVICE_DISCONNECTED after the unplug.
    EXPECT_EQ(monitor_window->events()[1], status(kReceiver, "FAILED_DEVICE_CONNECTED"));
    jlsim("unplug F");
    ASSERT_TRUE(monitor_window->wait_for(3));
    EXPECT_EQ(monitor_window->events()[2], status(kReceiver, "FAILED_DEVICE_DISCONNECTED"));
}

TEST_F(Simulator, StallTwiceEndsWithoutStatusAfterUpdating) {
    // Stalling at 98 percent makes both attempts stop short, so no status follows UPDATING.
    jlsim("plug G R75_W382_245K --stall-at 98 --duration-ms 50");
    auto window = make_fake_window();
    backend().firmware_upgrade(Family::guitar_body, window);
    const auto events = window->events();
    EXPECT_THAT(statuses_of(events), ElementsAre(status(kBody, "UPDATING")));
    const auto progress = progress_of(events, kBody);
    // Each attempt starts its progress at 0, so two zeros mean exactly two attempts.
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 0u), 2) << "two attempts, each from 0";
    EXPECT_EQ(progress.back(), 98u);
}

TEST_F(Simulator, InvalidUtf8AfterTheCodeStillMatches) {
    // Two devices report the same code: K is followed by bytes that are not valid UTF-8, and H by
    // a single space.
    jlsim("plug K R75_W382_245K --suffix-hex FFFE");
    jlsim("plug H R75_W382_245K --suffix-hex 20");
    auto found = backend().identify(Family::guitar_body);
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found.value(), std::optional<char>('K')) << "a trailing space does not match";
}

TEST_F(Simulator, NoDeviceNoEvent) {
    // A drive with no device: the upgrade sends no event at all, not even UPDATING, yet the
    // library file is still prepared.
    jlsim("drive D");
    auto window = make_fake_window();
    backend().firmware_upgrade(Family::receiver, window);
    EXPECT_THAT(window->events(), IsEmpty());
    EXPECT_TRUE(std::filesystem::exists(library_file())) << "the library was prepared in TMPDIR";
}

TEST_F(Simulator, FamilySwitchReleasesTheOtherLibraryAndDeletesItsFile) {
    // At info level the polling path's debug note is not captured, so any captured line means a
    // real problem.
    log::Capture capture(*log::Filter::parse("info"));  // not the debug note of the polling path
    jlsim("plug E body");
    auto body_window = make_fake_window();
    backend().monitor_start(Family::guitar_body, body_window);
    ASSERT_TRUE(body_window->wait_for(1));
    ASSERT_TRUE(std::filesystem::exists(library_file()));

    jlsim("plug F receiver");
    auto receiver_window = make_fake_window();
    backend().monitor_start(Family::receiver, receiver_window);
    ASSERT_TRUE(receiver_window->wait_for(1));
    EXPECT_EQ(receiver_window->events().front(), status(kReceiver, "CONNECTED"));
    // The body monitor ends on its own thread after the switch, so this polls for up to 10 s
    // before checking the count.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (backend().running_monitors() != 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(backend().running_monitors(), 1) << "the body monitor ended";
    EXPECT_THAT(capture.lines(), IsEmpty()) << "the body's file was deleted without error";

    // The receiver's update uses its own freshly prepared library.
    jlsim("plug F receiver --duration-ms 50");
    auto update_window = make_fake_window();
    backend().firmware_upgrade(Family::receiver, update_window);
    EXPECT_EQ(statuses_of(update_window->events()).back(), status(kReceiver, "UPDATED"));
}

TEST_F(Simulator, LibraryWithoutCrcExportFailsItsPreparation) {
    // Passing the test library works here only because this is the first backend() call.
    const auto library = read_file(JL_SIM_MISSING_CRC_LIBRARY);
    auto prepared = backend(library).library(Family::guitar_body);
    ASSERT_FALSE(prepared.ok());
    EXPECT_THAT(prepared.error().message, StartsWith("Expected function, got error."));
    EXPECT_THAT(prepared.error().message, HasSubstr("JL_getUfwCrc"));
}

TEST_F(Simulator, FailingPreparationCallsAreLoggedForTheBodyOnly) {
    log::Capture capture;
    const auto library = read_file(JL_SIM_FAILING_PREPARE_LIBRARY);
    // With the failing library, preparing the receiver succeeds without logging anything.
    ASSERT_TRUE(backend(library).library(Family::receiver).ok());
    EXPECT_THAT(capture.lines(), IsEmpty());
    // The receiver's library is released before the body's is prepared. backend() returns the same
    // backend built with the failing library.
    backend().release_library(Family::receiver);
    ASSERT_TRUE(backend().library(Family::guitar_body).ok());
    // The body's preparation logs one error per failing call, in call order, and still succeeds.
    EXPECT_THAT(capture.lines(),
                ElementsAre(HasSubstr("ERROR ui::guitar_korvel::firmware: JL_loadUfwData failed with code -1"),
                            HasSubstr("ERROR ui::guitar_korvel::firmware: JL_getUfwCrc failed with code -1"),
                            HasSubstr("ERROR ui::guitar_korvel::firmware: JL_getUfwPidVid failed with code -1")));
}

}  // namespace
}  // namespace tolk::testing
