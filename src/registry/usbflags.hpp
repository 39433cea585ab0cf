// The guitar body's preparation before an update on Windows: removal of the
// usbflags registry subkeys of three device identities, which needs an
// elevated process. A process without elevation starts an elevated copy of
// itself ("runas") and ends.
//
// The procedure is portable: it reaches the system through the small
// interfaces below, which platform/win32 implements with the Win32 calls
// (OpenProcessToken/GetTokenInformation, RegOpenKeyExW/RegDeleteTreeW/
// RegCloseKey, GetModuleFileNameW, ShellExecuteExW "runas", ExitProcess, FormatMessageW)
// and tests implement with fakes.
//
// Every line it writes is at level error under kLogTarget.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolk::registry {

inline constexpr std::string_view kLogTarget = "ui::utils::registry::windows_impl";

// Parent key under HKEY_LOCAL_MACHINE, opened with KEY_WRITE.
inline constexpr std::string_view kUsbFlagsKeyPath = "SYSTEM\\CurrentControlSet\\Control\\usbflags";

// The subkeys removed, in this order: vendor ID, product ID and revision of
// the device identities, four hexadecimal digits each.
inline constexpr std::array<std::string_view, 3> kUsbFlagsSubkeys = {"281907730415", "462305180209",
                                                                     "507712940301"};

// A Win32 status code as the registry calls return it (ERROR_SUCCESS is 0).
using Win32Status = std::int32_t;

// The outcome of asking the process token whether it is elevated.
enum class Elevation {
    elevated,
    not_elevated,
    token_open_failed,   // OpenProcessToken failed
    token_query_failed,  // GetTokenInformation(TokenElevation) failed
};

class ElevationQuery {
public:
    virtual ~ElevationQuery() = default;
    // Opens the process token for query and reads TokenElevation, anew on
    // every call.
    virtual Elevation query() = 0;
};

// An open registry key; destroying it closes the key.
class OpenKey {
public:
    virtual ~OpenKey() = default;
    // Removes `subkey` with all its values and subkeys.
    virtual Win32Status delete_tree(std::string_view subkey) = 0;
};

class Registry {
public:
    virtual ~Registry() = default;
    struct Opened {
        Win32Status status = 0;
        std::unique_ptr<OpenKey> key;  // set exactly when status is 0
    };
    // Opens `path` under HKEY_LOCAL_MACHINE for writing (options 0, KEY_WRITE).
    virtual Opened open_local_machine_for_write(std::string_view path) = 0;
};

class Relauncher {
public:
    virtual ~Relauncher() = default;
    // The program's own executable path (opaque UTF-16 text), or nullopt
    // when the system call returned zero.
    virtual std::optional<std::u16string> own_executable_path() = 0;
    // Starts `path` with the verb "runas", no parameters, shown normally, and
    // returns the call's result; a value greater than 32 means started.
    virtual std::int64_t start_elevated(const std::u16string& path) = 0;
};

class ProcessExit {
public:
    virtual ~ProcessExit() = default;
    // Ends the process. The real one does not return; a fake may.
    virtual void exit(int status) = 0;
};

class MessageText {
public:
    virtual ~MessageText() = default;
    // The system's message text for an HRESULT (as UTF-8), or nullopt when
    // the system has none.
    virtual std::optional<std::string> for_hresult(std::uint32_t hresult) = 0;
};

struct System {
    ElevationQuery& elevation;
    Registry& registry;
    Relauncher& relauncher;
    ProcessExit& process_exit;
    MessageText& messages;
};

// HRESULT_FROM_WIN32: a status of zero or less stays as it is; a positive
// one becomes 0x80070000 with its low 16 bits.
std::uint32_t hresult_from_win32(Win32Status status);

// The error text of a registry failure: the system's message for the status's
// HRESULT with trailing white space removed, a blank and "(0x8007XXXX)" in
// upper-case hexadecimal; "(0x8007XXXX)" alone when the system has no text.
std::string error_text(Win32Status status, MessageText& messages);

// Runs the preparation for the three subkeys in turn. Returns normally
// unless an elevated copy was started (then `process_exit` ends the process
// with status 0 and, with a fake that returns, this returns at once).
void prepare_usbflags(const System& system);

}  // namespace tolk::registry
