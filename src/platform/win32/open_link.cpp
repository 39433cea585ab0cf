// Opening a link never starts the link's handler with administrator rights.
//
// The program may run elevated (the usbflags preparation relaunches it so),
// and a handler started by an elevated process is elevated too; any program
// of the user can register itself as the handler of a scheme. So an elevated
// process hands the link to the desktop shell (Explorer, which runs with the
// user's normal rights) and the shell starts the handler. Where the desktop
// shell cannot take it (no Explorer desktop, as under a service or Wine), the
// link is refused: it is never opened from the elevated process itself.
// A process that is not elevated opens the link with ShellExecuteW directly.
#include <windows.h>
#include <exdisp.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>
#include <servprov.h>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace tolk::platform {

namespace {

// Releases a COM interface at the end of its scope.
template <class Interface>
struct ComRef {
    Interface* p = nullptr;
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() {
        if (p) p->Release();
    }
    void** out() { return reinterpret_cast<void**>(&p); }
};

std::string hresult_text(const char* step, HRESULT result) {
    return std::string(step) + " failed: " + win32::os_error_text(static_cast<DWORD>(result));
}

// The desktop's shell (Explorer's IShellDispatch2) runs ShellExecute for us,
// in its own, unelevated process.
Result<void> open_through_desktop_shell(const std::wstring& url) {
    ComRef<IShellWindows> windows;
    HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows, windows.out());
    if (FAILED(hr)) return Error{hresult_text("finding the desktop shell", hr)};

    VARIANT no_location;
    VariantInit(&no_location);
    VARIANT no_root;
    VariantInit(&no_root);
    long desktop_window = 0;
    ComRef<IDispatch> desktop;
    hr = windows.p->FindWindowSW(&no_location, &no_root, SWC_DESKTOP, &desktop_window, SWFO_NEEDDISPATCH,
                                 &desktop.p);
    if (hr != S_OK || !desktop.p) return Error{hresult_text("finding the desktop window", hr == S_OK ? E_FAIL : hr)};

    ComRef<IServiceProvider> services;
    hr = desktop.p->QueryInterface(IID_IServiceProvider, services.out());
    if (FAILED(hr)) return Error{hresult_text("reaching the desktop's services", hr)};
    ComRef<IShellBrowser> browser;
    hr = services.p->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.out());
    if (FAILED(hr)) return Error{hresult_text("reaching the desktop's browser", hr)};
    ComRef<IShellView> view;
    hr = browser.p->QueryActiveShellView(&view.p);
    if (FAILED(hr)) return Error{hresult_text("reaching the desktop's view", hr)};
    ComRef<IDispatch> background;
    hr = view.p->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.out());
    if (FAILED(hr)) return Error{hresult_text("reaching the desktop's folder view", hr)};
    ComRef<IShellFolderViewDual> folder_view;
    hr = background.p->QueryInterface(IID_IShellFolderViewDual, folder_view.out());
    if (FAILED(hr)) return Error{hresult_text("reaching the desktop's folder view", hr)};
    ComRef<IDispatch> application;
    hr = folder_view.p->get_Application(&application.p);
    if (FAILED(hr)) return Error{hresult_text("reaching the desktop's shell", hr)};
    ComRef<IShellDispatch2> shell;
    hr = application.p->QueryInterface(IID_IShellDispatch2, shell.out());
    if (FAILED(hr)) return Error{hresult_text("reaching the desktop's shell", hr)};

    BSTR file = SysAllocStringLen(url.data(), static_cast<UINT>(url.size()));
    if (!file) return Error{"out of memory"};
    VARIANT none;
    VariantInit(&none);
    VARIANT operation;
    VariantInit(&operation);
    operation.vt = VT_BSTR;
    operation.bstrVal = SysAllocString(L"open");
    VARIANT show;
    VariantInit(&show);
    show.vt = VT_I4;
    show.lVal = SW_SHOWNORMAL;
    hr = shell.p->ShellExecute(file, none, none, operation, show);
    VariantClear(&operation);
    SysFreeString(file);
    if (FAILED(hr)) return Error{hresult_text("the desktop shell's ShellExecute", hr)};
    return success();
}

bool runs_unelevated() {
    win32::UsbFlagsSystem system;
    // A token that cannot be read counts as elevated.
    return system.query() == registry::Elevation::not_elevated;
}

}  // namespace

// The link goes to the system's handler for its scheme (the default browser
// for web links); ShellExecute with a URL starts no command interpreter.
Result<void> open_link(const std::string& url) {
    const std::wstring wide = win32::to_wide(url);
    if (runs_unelevated()) {
        const auto result = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (result <= 32) {
            return Error{"ShellExecuteW failed with error code: " + std::to_string(result)};
        }
        return success();
    }
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    auto opened = open_through_desktop_shell(wide);
    if (SUCCEEDED(com)) CoUninitialize();
    if (!opened) {
        return Error{"the link is not opened from a process with administrator rights, and the desktop shell "
                     "did not take it (" + opened.error().message + ")"};
    }
    return success();
}

}  // namespace tolk::platform
