/*
 * Runs the usbflags preparation through the System interfaces, one subkey at a time in list order.
 * An elevated process opens the parent key, deletes the subkey's tree and goes on even when that
 * fails. A process that is not elevated, or whose token cannot be read, tries to start an elevated
 * copy and stops once one was started. Registry failures are logged with the system's message and
 * the status's HRESULT in hexadecimal.
 */
#include "registry/usbflags.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace tolk::registry {

std::uint32_t hresult_from_win32(Win32Status status) {
    // For example, status 5 becomes 0x80070005, and 0 stays 0.
    if (status <= 0) {
        return static_cast<std::uint32_t>(status);
    }
    return 0x80070000u | (static_cast<std::uint32_t>(status) & 0xFFFFu);
}

std::string error_text(Win32Status status, MessageText& messages) {
    const std::uint32_t hresult = hresult_from_win32(status);
    // Always eight upper-case digits, for example "(0x80070005)".
    const std::string code = fmt::format("(0x{:08X})", hresult);
    std::string text = messages.for_hresult(hresult).value_or("");
    const auto end = text.find_last_not_of(" \t\r\n\v\f");
    // Vertical tab and form feed are trimmed too; text of only white space becomes empty, so the
    // code alone is returned.
    text.erase(end == std::string::npos ? 0 : end + 1);
    if (text.empty()) {
        return code;
    }
    return text + " " + code;
}

namespace {

void remove_subkey(const System& system, std::string_view subkey) {
    auto opened = system.registry.open_local_machine_for_write(kUsbFlagsKeyPath);
    // Either check failing logs the error and skips only this subkey; the next pass of
    // prepare_usbflags opens the key again.
    if (opened.status != 0 || !opened.key) {
        log::error(kLogTarget, "Failed to open usbflags registry key: {}",
                   error_text(opened.status, system.messages));
        return;
    }
    const Win32Status deleted = opened.key->delete_tree(subkey);
    if (deleted != 0) {
        log::error(kLogTarget, "Failed to delete registry key: {}", error_text(deleted, system.messages));
    }
    // The key closes when `opened` goes out of scope.
}

// True when the process is about to end (an elevated copy was started).
bool relaunch_elevated(const System& system) {
    const auto path = system.relauncher.own_executable_path();
    if (!path) {
        log::error(kLogTarget, "Failed to get current executable path");
        return false;
    }
    const std::int64_t result = system.relauncher.start_elevated(*path);
    // Any result above 32 ends the process. Returning true lets the caller stop even when a fake
    // exit returns.
    if (result > 32) {
        system.process_exit.exit(0);
        return true;
    }
    log::error(kLogTarget, "ShellExecuteW failed with error code: {}", result);
    return false;
}

}  // namespace

void prepare_usbflags(const System& system) {
    for (const std::string_view subkey : kUsbFlagsSubkeys) {
        // Elevation is asked anew for every subkey. Only `elevated` skips the relaunch; a token
        // failure is logged and then treated like `not_elevated`.
        switch (system.elevation.query()) {
            case Elevation::elevated:
                remove_subkey(system, subkey);
                continue;
            case Elevation::token_open_failed:
                log::error(kLogTarget, "OpenProcessToken failed");
                break;
            case Elevation::token_query_failed:
                log::error(kLogTarget, "GetTokenInformation failed");
                break;
            case Elevation::not_elevated:
                break;
        }
        // A refused start does not end the loop. For example, a process that is not elevated and
        // is refused each time makes three relaunch attempts and logs three errors, then returns.
        if (relaunch_elevated(system)) {
            return;
        }
    }
}

}  // namespace tolk::registry
