// Pieces of the Win32 layer that the Windows tests reach directly (they are
// not part of the portable platform interface).
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/platform.hpp"
#include "registry/usbflags.hpp"

namespace tolk::platform::win32 {

// UTF-8 <-> UTF-16 (invalid sequences become U+FFFD).
std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view text);

// The system's message text for a code (a Win32 error or an HRESULT), with
// trailing white space removed; nullopt when the system has none.
std::optional<std::string> system_message(DWORD code);

// "<message> (os error <code>)", or "os error <code>" without a message.
std::string os_error_text(DWORD code);

// GetTempPath2W where kernel32 has it (looked up at run time: older Windows
// and Wine lack it), else nullptr.
using GetTempPath2Function = DWORD(WINAPI*)(DWORD, LPWSTR);
GetTempPath2Function find_get_temp_path2();

// The user's temporary folder: from `get_temp_path2` when given, else from
// GetTempPathW. A path longer than MAX_PATH is an error that gives its length.
Result<std::filesystem::path> temporary_folder(GetTempPath2Function get_temp_path2);

// Whether this process runs elevated (UsbFlagsSystem::query of its token).
Result<bool> process_is_elevated();

// The system's Temp folder: Temp in GetSystemWindowsDirectoryW.
Result<std::filesystem::path> system_temporary_folder();

// Whether the owner of the file or folder behind `object` (opened with
// READ_CONTROL) is the Administrators group or SYSTEM, read through the
// handle (GetSecurityInfo). No standard user can make such an owner.
Result<bool> owned_by_administrators(HANDLE object);

// How the elevated copy asks who owns an earlier folder: owned_by_administrators
// in the program; tests under Wine, which keeps no security descriptors on
// files, pass their own answer.
using OwnerCheck = std::function<Result<bool>(HANDLE folder)>;

// The elevated copy's folder for tmp.dll, made fresh at `path`: an earlier
// run's folder there is taken down with its tmp.dll once `owner_check` says,
// through the handle held open, that the administrators or SYSTEM own it;
// then a new folder is made, owned by the Administrators group, with full
// access for SYSTEM and the administrators only (passed on to the files in
// it, nothing inherited). Refused, and left alone with all it holds: a
// reparse point (junction, symbolic link, mount point), anything that is not
// a folder, a folder of anybody else's (a standard user may make one there
// first), a folder holding anything but tmp.dll, and a folder that someone
// makes between the take-down and the making.
Result<std::filesystem::path> administrators_folder(const std::filesystem::path& path, const OwnerCheck& owner_check);

// A new folder beside `path`, named after it with "-" and 32 random hex
// digits (BCryptGenRandom), made as administrators_folder() makes one; an
// error when anything stands under that name already.
Result<std::filesystem::path> unpredictable_folder(const std::filesystem::path& path);

// `path` when it is a plain folder (no reparse point), else an error.
Result<std::filesystem::path> plain_folder(const std::filesystem::path& path);

// The library files of a process: tmp.dll in the user's temporary folder,
// or, when `elevated` says the process runs elevated (asked once, at first
// use), in `administrators_folder`, made fresh by administrators_folder()
// with `owner_check` at first use; when that is refused, in an
// unpredictable_folder() beside it. platform::make_library_files() passes
// process_is_elevated, "tolk-updater" in the system's Temp folder and
// owned_by_administrators.
std::unique_ptr<LibraryFiles> make_library_files(std::function<Result<bool>()> elevated,
                                                 Result<std::filesystem::path> administrators_folder,
                                                 OwnerCheck owner_check);

// The program's own path as `get_module_file_name` (GetModuleFileNameW)
// reads it into a buffer of kExecutablePathUnits UTF-16 units; nullopt when
// the call fails or the path fills the buffer (it was truncated).
inline constexpr std::size_t kExecutablePathUnits = 1024;
using ModuleFileNameFunction = DWORD(WINAPI*)(HMODULE, LPWSTR, DWORD);
std::optional<std::u16string> executable_path(ModuleFileNameFunction get_module_file_name);

// The hidden window that reports drive arrivals (drive_arrivals.cpp): its
// class name, by which the tests find it to send it messages.
inline constexpr wchar_t kDriveArrivalsWindowClass[] = L"TolkDriveArrivals";

// What a WM_DEVICECHANGE tells of a drive arrival: a volume broadcast
// (DBT_DEVTYP_VOLUME, the letter is there), a volume device interface
// (GUID_DEVINTERFACE_VOLUME, the letter may follow), or nothing of interest.
enum class VolumeArrival { none, volume, volume_interface };
VolumeArrival volume_arrival(WPARAM event, LPARAM data);

// Ends the process at once with `status`, after flushing the standard
// streams, through TerminateProcess: no DLL detach code runs (see
// process_end.cpp).
[[noreturn]] void end_process_now(int status);

// One window program per desktop session (single_instance.cpp): the mutex
// Local\<application ID>, with a security descriptor that lets every
// account of the session open it. claim_instance: `first` when this process
// made it (and holds it until it ends or lets go), `another` when another
// process holds it; an error when neither can be told.
enum class InstanceClaim { first, another };
std::wstring instance_mutex_name();
Result<InstanceClaim> claim_instance();
// Lets go of the mutex (the handover to the elevated copy), if held.
void release_instance();
bool holds_instance();

// The visible window that owns the consent prompt of the elevated relaunch
// (ShellExecuteExW's hwnd), set by the window program once its window is
// shown; nullptr: none.
void set_prompt_owner(HWND window);

// The Win32 side of the usbflags preparation: the process token, the
// registry under HKEY_LOCAL_MACHINE, GetModuleFileNameW + ShellExecuteW
// "runas", end_process_now and FormatMessageW.
class UsbFlagsSystem final : public registry::ElevationQuery,
                             public registry::Registry,
                             public registry::Relauncher,
                             public registry::ProcessExit,
                             public registry::MessageText {
public:
    registry::System view() { return {*this, *this, *this, *this, *this}; }

    registry::Elevation query() override;
    Opened open_local_machine_for_write(std::string_view path) override;
    std::optional<std::u16string> own_executable_path() override;
    std::int64_t start_elevated(const std::u16string& path) override;
    void exit(int status) override;
    std::optional<std::string> for_hresult(std::uint32_t hresult) override;
};

// The power requests of the awake hold (awake.cpp), behind this interface so
// that a test can check the calls and their order with a fake. The system's:
// PowerCreateRequest, PowerSetRequest, PowerClearRequest, CloseHandle and
// GetLastError of kernel32.
class PowerRequests {
public:
    virtual ~PowerRequests() = default;
    virtual HANDLE create(REASON_CONTEXT& context) = 0;  // INVALID_HANDLE_VALUE on failure
    virtual bool set(HANDLE request, POWER_REQUEST_TYPE type) = 0;
    virtual bool clear(HANDLE request, POWER_REQUEST_TYPE type) = 0;
    virtual void close(HANDLE request) = 0;
    virtual DWORD last_error() = 0;
};
std::shared_ptr<PowerRequests> system_power_requests();

// platform::hold_awake through `power`: one power request with `reason` as
// its text, set for the system and the display; destroying the hold clears
// both (display first) and closes the request. On a failure whatever was set
// is cleared and closed again, and the error names the call.
Result<std::unique_ptr<AwakeHold>> hold_awake(std::string_view reason, std::shared_ptr<PowerRequests> power);

}  // namespace tolk::platform::win32
