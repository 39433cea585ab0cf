// The hidden window that reports drive arrivals, under Wine with a display
// (wine_display_test.sh). Wine sends no WM_DEVICECHANGE when a drive letter
// appears (neither for a dosdevices link nor for a drive that its mount
// manager defines: its broadcasts stay on the services' desktop), so the
// messages that Windows sends are sent here by hand, laid out as Microsoft
// Learn documents them ("DBT_DEVICEARRIVAL event", "DEV_BROADCAST_VOLUME",
// "DEV_BROADCAST_DEVICEINTERFACE_W"). That real Windows sends them to this
// window is what only real Windows can show.
#include <windows.h>
#include <dbt.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace tolk {
namespace {

using namespace std::chrono_literals;

// This process's drive-arrival window.
HWND find_own_window() {
    for (HWND window = FindWindowExW(nullptr, nullptr, platform::win32::kDriveArrivalsWindowClass, nullptr);
         window != nullptr;
         window = FindWindowExW(nullptr, window, platform::win32::kDriveArrivalsWindowClass, nullptr)) {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        if (process == GetCurrentProcessId()) return window;
    }
    return nullptr;
}

DEV_BROADCAST_VOLUME volume(DWORD letters) {
    DEV_BROADCAST_VOLUME message{};
    message.dbcv_size = sizeof message;
    message.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    message.dbcv_unitmask = letters;
    return message;
}

struct Interface {
    DEV_BROADCAST_DEVICEINTERFACE_W header;
    wchar_t name[64];
};
Interface device_interface(const GUID& kind) {
    Interface message{};
    message.header.dbcc_size = sizeof message;
    message.header.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    message.header.dbcc_classguid = kind;
    lstrcpyW(message.header.dbcc_name, L"\\\\?\\STORAGE#Volume#{tolk-test}");
    return message;
}

class DriveArrivalWindow : public ::testing::Test {
protected:
    void SetUp() override {
        auto watched = platform::watch_drive_arrivals();
        ASSERT_TRUE(watched) << watched.error().message;
        arrivals_ = std::move(watched).value();
        window_ = find_own_window();
        ASSERT_NE(window_, nullptr) << "no drive-arrival window in this process";
    }

    // Sends what the system sends and returns the arrivals it reported within `settle`.
    std::uint64_t reports_for(WPARAM event, const void* data, std::chrono::milliseconds settle) {
        const std::uint64_t before = arrivals_->count();
        const LRESULT answer = SendMessageW(window_, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(data));
        EXPECT_EQ(answer, TRUE) << "WM_DEVICECHANGE is answered TRUE (no veto)";
        Sleep(static_cast<DWORD>(settle.count()));
        return arrivals_->count() - before;
    }

    std::unique_ptr<platform::DriveArrivals> arrivals_;
    HWND window_ = nullptr;
};

TEST_F(DriveArrivalWindow, IsHiddenAndTopLevel) {
    EXPECT_FALSE(IsWindowVisible(window_));
    EXPECT_EQ(GetParent(window_), nullptr) << "a top-level window gets the volume broadcasts";
    EXPECT_EQ(GetAncestor(window_, GA_PARENT), GetDesktopWindow()) << "not message-only: those get no broadcasts";
}

TEST_F(DriveArrivalWindow, AVolumeArrivalIsReportedOnce) {
    const DEV_BROADCAST_VOLUME e_drive = volume(1u << ('E' - 'A'));
    EXPECT_EQ(reports_for(DBT_DEVICEARRIVAL, &e_drive, 400ms), 1u);
}

TEST_F(DriveArrivalWindow, AVolumeInterfaceArrivalIsReportedAndAgainOnceItsLetterIsDue) {
    const Interface arrived = device_interface(GUID_DEVINTERFACE_VOLUME);
    const std::uint64_t before = arrivals_->count();
    SendMessageW(window_, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&arrived));
    EXPECT_EQ(arrivals_->count() - before, 1u) << "reported at once, before SendMessageW returns";
    EXPECT_EQ(arrivals_->wait(before + 1, 10s), before + 2) << "and once more for the letter";
    Sleep(400);
    EXPECT_EQ(arrivals_->count(), before + 2) << "no more than that";
}

TEST_F(DriveArrivalWindow, WhatIsNoVolumeArrivingIsNotReported) {
    const DEV_BROADCAST_VOLUME e_drive = volume(1u << ('E' - 'A'));
    const Interface disk = device_interface(GUID_DEVINTERFACE_DISK);
    const Interface volume_interface = device_interface(GUID_DEVINTERFACE_VOLUME);
    DEV_BROADCAST_HDR port{};
    port.dbch_size = sizeof port;
    port.dbch_devicetype = DBT_DEVTYP_PORT;
    DEV_BROADCAST_HDR short_volume{};
    short_volume.dbch_size = sizeof short_volume;  // claims a volume, too short to be one
    short_volume.dbch_devicetype = DBT_DEVTYP_VOLUME;

    struct Case {
        const char* name;
        WPARAM event;
        const void* data;
    };
    const Case cases[] = {
        {"a volume removed", DBT_DEVICEREMOVECOMPLETE, &e_drive},
        {"a volume interface removed", DBT_DEVICEREMOVECOMPLETE, &volume_interface},
        {"a removal query", DBT_DEVICEQUERYREMOVE, &e_drive},
        {"devices changed, no details", DBT_DEVNODES_CHANGED, nullptr},
        {"a disk interface arrival", DBT_DEVICEARRIVAL, &disk},
        {"a port arrival", DBT_DEVICEARRIVAL, &port},
        {"an arrival without data", DBT_DEVICEARRIVAL, nullptr},
        {"a volume header too short for a volume", DBT_DEVICEARRIVAL, &short_volume},
    };
    for (const Case& c : cases) EXPECT_EQ(reports_for(c.event, c.data, 50ms), 0u) << c.name;
}

TEST_F(DriveArrivalWindow, EndsWithItsObject) {
    arrivals_.reset();
    EXPECT_EQ(find_own_window(), nullptr) << "the window is gone once the watch is destroyed";
}

}  // namespace
}  // namespace tolk
