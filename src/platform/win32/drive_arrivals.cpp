// Drive arrivals on Windows: a hidden top-level window on a thread of its own,
// owned by the platform layer, so that the window program and the windowless
// browser host get the same reports.
//
// Two kinds of WM_DEVICECHANGE / DBT_DEVICEARRIVAL reach it (Microsoft Learn:
// "WM_DEVICECHANGE message", "DBT_DEVICEARRIVAL event",
// "RegisterDeviceNotificationW function"):
// - the volume broadcast (DBT_DEVTYP_VOLUME), which the system sends to every
//   top-level window, shown or hidden, once a volume has its drive letter.
//   Message-only windows get no broadcasts: that is why this is a real
//   top-level window that is never shown;
// - the arrival of a volume device interface (DBT_DEVTYP_DEVICEINTERFACE,
//   GUID_DEVINTERFACE_VOLUME), registered with RegisterDeviceNotificationW,
//   which reaches the window whether broadcasts do or not. It can come before
//   the mount manager has given the volume its letter, so it is reported once
//   more kLetterDelay later.
// Other device types and other device events are not reported.
//
// The window belongs to its thread's message loop; idle, that thread sleeps
// in GetMessageW. Destroying the object closes the window and ends the thread.
#include <windows.h>
#include <dbt.h>
#include <winioctl.h>  // GUID_DEVINTERFACE_VOLUME, defined in the uuid library

#include <future>
#include <thread>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace tolk::platform {
namespace {

constexpr UINT_PTR kLetterTimer = 1;
constexpr UINT kLetterDelayMs = 150;

class WindowArrivals final : public DriveArrivals {
public:
    ~WindowArrivals() override {
        if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
        if (thread_.joinable()) thread_.join();
    }

    Result<void> start() {
        std::promise<Result<HWND>> created;
        std::future<Result<HWND>> window = created.get_future();
        // The thread owns the promise: it may still be inside set_value when
        // get() below returns.
        thread_ = std::thread([this, created = std::move(created)]() mutable { run(created); });
        Result<HWND> made = window.get();
        if (!made) {
            thread_.join();
            return made.error();
        }
        window_ = *made;
        return success();
    }

private:
    void run(std::promise<Result<HWND>>& created) {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = &WindowArrivals::procedure;
        window_class.hInstance = instance;
        window_class.lpszClassName = win32::kDriveArrivalsWindowClass;
        // A second watch in the same process finds the class registered.
        if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            created.set_value(Error{"cannot register the drive-arrival window class: " +
                                    win32::os_error_text(GetLastError())});
            return;
        }
        const HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, win32::kDriveArrivalsWindowClass, L"", WS_POPUP, 0, 0,
                                            0, 0, nullptr, nullptr, instance, this);
        if (window == nullptr) {
            created.set_value(Error{"cannot create the drive-arrival window: " + win32::os_error_text(GetLastError())});
            return;
        }
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = GUID_DEVINTERFACE_VOLUME;
        // Without it the volume broadcasts still arrive; with it the window
        // also hears of volumes where broadcasts do not reach it.
        const HDEVNOTIFY registration = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        created.set_value(window);

        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (registration != nullptr) UnregisterDeviceNotification(registration);
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<WindowArrivals*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
        switch (message) {
        case WM_DEVICECHANGE:
            switch (win32::volume_arrival(wparam, lparam)) {
            case win32::VolumeArrival::volume:
                self->arrived();
                break;
            case win32::VolumeArrival::volume_interface:
                self->arrived();
                SetTimer(window, kLetterTimer, kLetterDelayMs, nullptr);
                break;
            case win32::VolumeArrival::none:
                break;
            }
            return TRUE;
        case WM_TIMER:
            if (wparam == kLetterTimer) {
                KillTimer(window, kLetterTimer);
                self->arrived();
                return 0;
            }
            break;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            break;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    HWND window_ = nullptr;
    std::thread thread_;
};

}  // namespace

namespace win32 {

VolumeArrival volume_arrival(WPARAM event, LPARAM data) {
    if (event != DBT_DEVICEARRIVAL || data == 0) return VolumeArrival::none;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    if (header->dbch_devicetype == DBT_DEVTYP_VOLUME && header->dbch_size >= sizeof(DEV_BROADCAST_VOLUME)) {
        return VolumeArrival::volume;
    }
    if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE &&
        header->dbch_size >= sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) - sizeof(wchar_t)) {
        const auto* device = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
        if (IsEqualGUID(device->dbcc_classguid, GUID_DEVINTERFACE_VOLUME)) return VolumeArrival::volume_interface;
    }
    return VolumeArrival::none;
}

}  // namespace win32

Result<std::unique_ptr<DriveArrivals>> watch_drive_arrivals() {
    auto arrivals = std::make_unique<WindowArrivals>();
    if (Result<void> started = arrivals->start(); !started) return started.error();
    return std::unique_ptr<DriveArrivals>(std::move(arrivals));
}

}  // namespace tolk::platform
