// The library handover between the two families with the real Win32 layer
// and the simulated library, under Wine: 200 switches between the guitar
// body's monitor and the receiver's while the old monitor's scans are still
// in flight. A loaded file can be neither deleted nor replaced on Windows, so
// every switch has to wait for the old library to be unloaded before the new
// one is written to the same tmp.dll.
#include <windows.h>
#include <psapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include "app/device_commands.hpp"
#include "devices/backend.hpp"
#include "log/capture.hpp"
#include "support/fake_window.hpp"

namespace tolk {
namespace {

using namespace std::chrono_literals;
using devices::Family;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Copies of the simulated library loaded in this process (modules whose file
// is a tmp.dll).
int loaded_library_copies() {
    std::vector<HMODULE> modules(1024);
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), modules.data(),
                               static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed)) {
        ADD_FAILURE() << "K32EnumProcessModules failed: " << GetLastError();
        return -1;
    }
    int copies = 0;
    for (std::size_t i = 0; i < needed / sizeof(HMODULE) && i < modules.size(); ++i) {
        wchar_t name[MAX_PATH + 1] = {};
        const DWORD length = GetModuleFileNameW(modules[i], name, MAX_PATH + 1);
        std::wstring file(name, length);
        for (auto& unit : file) unit = static_cast<wchar_t>(towlower(unit));
        if (file.size() >= 8 && file.compare(file.size() - 8, 8, L"\\tmp.dll") == 0) ++copies;
    }
    return copies;
}

TEST(Handover, TwoHundredSwitchesWithScansInFlight) {
    const char* body_drive = std::getenv("TOLK_TEST_BODY_DRIVE");
    const char* receiver_drive = std::getenv("TOLK_TEST_RECEIVER_DRIVE");
    ASSERT_TRUE(body_drive != nullptr && receiver_drive != nullptr) << "run through wine_handover_test.sh";

    log::Capture capture(*log::Filter::parse("warn"));  // failures only: not the flash's course nor the polling path's notes
    devices::BackendSetup setup = app::product_setup();
    // Short passes, so that the old monitor is usually inside a scan when
    // the other family's monitor starts.
    setup.timing = {.pass_interval = 5ms, .paused_interval = 5ms, .usb_event_wait = 5ms,
                    .library_handover_wait = 5000ms};
    devices::Backend backend(std::move(setup));

    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("switch " + std::to_string(round));
        const Family family = round % 2 == 0 ? Family::guitar_body : Family::receiver;
        const std::string platform = family == Family::guitar_body ? "guitar_korvel" : "guitar_korvel_dongle";
        auto window = testing::make_fake_window();
        backend.monitor_start(family, window);
        ASSERT_TRUE(window->wait_for(1, 30s)) << "the new monitor reported nothing";
        EXPECT_EQ(window->events().front(),
                  (testing::RecordedEvent{platform + ":status", ipc::Json("CONNECTED")}));
        EXPECT_EQ(loaded_library_copies(), 1) << "one library, the new family's";
        EXPECT_EQ(backend.released_libraries_loaded(), 0);
    }
    EXPECT_THAT(capture.lines(), Not(Contains(HasSubstr("Failed to remove"))));
    EXPECT_THAT(capture.lines(), ::testing::IsEmpty()) << "no monitor ended, nothing failed";

    backend.monitor_stop(Family::guitar_body);
    backend.monitor_stop(Family::receiver);
    EXPECT_TRUE(backend.wait_until_monitors_end(30s));
}

// Three page switches 50 ms apart while a device flashes (the simulator's
// flash takes 1.5 s): the other family's page, the flashing family's, the
// other's again. The page opened last wins: the flash runs to its end, the
// open page's monitor then reports its device, the flashing family's monitor
// stays stopped, and one library is loaded.
TEST(Handover, OverlappingStartsDuringFlashes) {
    ASSERT_TRUE(std::getenv("TOLK_TEST_BODY_DRIVE") != nullptr) << "run through wine_handover_test.sh";
    log::Capture capture(*log::Filter::parse("warn"));  // failures only: not the flash's course nor the polling path's notes
    devices::BackendSetup setup = app::product_setup();
    setup.timing = {.pass_interval = 20ms, .paused_interval = 10ms, .usb_event_wait = 5ms,
                    .library_handover_wait = 2000ms};
    devices::Backend backend(std::move(setup));
    auto key = [](Family family) { return std::string(family == Family::guitar_body ? "guitar_korvel" : "guitar_korvel_dongle"); };

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Family flashed = round % 2 == 0 ? Family::guitar_body : Family::receiver;
        const Family other = flashed == Family::guitar_body ? Family::receiver : Family::guitar_body;
        auto page = testing::make_fake_window();
        backend.monitor_start(flashed, page);
        ASSERT_TRUE(page->wait_for(1, 30s));
        ASSERT_EQ(page->events().front(), (testing::RecordedEvent{key(flashed) + ":status", ipc::Json("CONNECTED")}));

        auto update = std::async(std::launch::async, [&] { backend.firmware_upgrade(flashed, page); });
        ASSERT_TRUE(page->wait_for(2, 30s)) << "no UPDATING";
        std::vector<std::shared_ptr<testing::FakeWindow>> switched;
        for (Family family : {other, flashed, other}) {
            switched.push_back(testing::make_fake_window());
            backend.monitor_start(family, switched.back());
            std::this_thread::sleep_for(50ms);
        }
        update.get();
        EXPECT_EQ(page->events().back(), (testing::RecordedEvent{key(flashed) + ":status", ipc::Json("UPDATED")}));
        ASSERT_TRUE(switched.back()->wait_for(1, 30s)) << "the open page's monitor reported nothing";
        EXPECT_EQ(switched.back()->events().front(),
                  (testing::RecordedEvent{key(other) + ":status", ipc::Json("CONNECTED")}));
        std::this_thread::sleep_for(200ms);  // ten more passes of every monitor still running
        EXPECT_TRUE(backend.state(flashed).stop.get()) << "the flashing family's monitor was revived";
        // The flashing family's page, opened during its flash, heard of that
        // flash (UPDATING and the progress so far) if its start ran before the
        // next one overtook it; nothing after that.
        const std::vector<testing::RecordedEvent> heard = switched[1]->events();
        if (!heard.empty()) {
            EXPECT_EQ(heard.size(), 2u);
            EXPECT_EQ(heard.front(), (testing::RecordedEvent{key(flashed) + ":status", ipc::Json("UPDATING")}));
            EXPECT_EQ(heard.back().name, key(flashed) + ":update_progress");
        }
        EXPECT_EQ(loaded_library_copies(), 1) << "one library, the open page's";
        EXPECT_EQ(backend.released_libraries_loaded(), 0);
    }
    EXPECT_THAT(capture.lines(), ::testing::IsEmpty()) << "no monitor ended, nothing failed";
    backend.monitor_stop(Family::guitar_body);
    backend.monitor_stop(Family::receiver);
    EXPECT_TRUE(backend.wait_until_monitors_end(30s));
}

}  // namespace
}  // namespace tolk
