// The temporary library file and its loading.
//
// Where tmp.dll goes: the unelevated program keeps it in a folder of its own
// in the user's temporary folder, "tolk-" and 32 random hex digits, made at
// first use (so that two programs at once never share the file: a loaded
// tmp.dll cannot be replaced, and one program would stop the other's scans
// and updates). The process holds its folder open without delete sharing
// while it runs, so no other program can take it down; a folder that can be
// opened for deletion belongs to no running program, and the next program
// that makes its own takes it down with its tmp.dll. The elevated copy (which may run as another account)
// never writes or loads it where the unelevated user's programs can write:
// it uses a folder of its own, "tolk-updater" in the system's Temp folder,
// made fresh at first use and held the same way while it runs, writable by administrators and SYSTEM only, and
// refused when it is a reparse point or when an earlier one there is owned by
// anybody but the administrators or SYSTEM (administrators_folder below).
//
// Even so, so that the module LoadLibraryExW maps is exactly the bytes
// written here:
//   1. an existing file of that name is deleted and the new one is created
//      with CREATE_NEW (never opening an existing file, so a link planted
//      under the name is not followed), written in full through a handle
//      that shares reading only;
//   2. after that handle is closed the file is opened again for reading,
//      sharing reading only: while this handle is open nobody can open the
//      file for writing or deleting (or rename it), and opening fails if
//      someone holds it so. The bytes read through it must equal the ones
//      written (this covers the moment between the two handles);
//   3. LoadLibraryExW runs while that handle is open; once mapped as an image
//      the file cannot be changed any more. The library's imports are looked
//      up in the system folder alone (LOAD_LIBRARY_SEARCH_SYSTEM32).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace tolk::platform {
namespace {

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.release();
        }
        return *this;
    }

    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    void close() {
        if (valid()) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

class LoadedModule final : public Module {
public:
    explicit LoadedModule(HMODULE module) : module_(module) {}
    ~LoadedModule() override { FreeLibrary(module_); }

    Result<void*> symbol(const char* name) override {
        FARPROC address = GetProcAddress(module_, name);
        if (address == nullptr) {
            return Error{win32::os_error_text(GetLastError())};
        }
        return reinterpret_cast<void*>(address);
    }

private:
    HMODULE module_;
};

Error failure(const std::string& what, DWORD code) { return Error{what + ": " + win32::os_error_text(code)}; }

Result<void> write_new_file(const std::wstring& path, std::span<const std::byte> bytes) {
    if (!DeleteFileW(path.c_str())) {
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND) return failure("cannot replace the existing file", code);
    }
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return failure("cannot create the file", GetLastError());
    std::size_t written_total = 0;
    while (written_total < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written_total, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(file.get(), bytes.data() + written_total, chunk, &written, nullptr)) {
            return failure("cannot write the file", GetLastError());
        }
        if (written == 0) return Error{"cannot write the file: nothing was written"};
        written_total += written;
    }
    return success();
}

// True when the whole content behind `file` equals `bytes`.
Result<bool> content_equals(HANDLE file, std::span<const std::byte> bytes) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return failure("cannot read the file's size", GetLastError());
    if (static_cast<unsigned long long>(size.QuadPart) != bytes.size()) return false;
    std::vector<std::byte> buffer(1u << 16);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min(buffer.size(), bytes.size() - offset));
        if (!ReadFile(file, buffer.data(), want, &got, nullptr)) {
            return failure("cannot read the file back", GetLastError());
        }
        if (got == 0) return false;
        if (!std::equal(buffer.begin(), buffer.begin() + got, bytes.begin() + static_cast<std::ptrdiff_t>(offset))) {
            return false;
        }
        offset += got;
    }
    return true;
}

HANDLE open_folder_itself(const std::filesystem::path& path);
Result<void> check_plain_folder(HANDLE folder, const std::filesystem::path& path);

// What tells one folder from another that takes its name later.
struct FolderId {
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
    bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(HANDLE folder) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder, &info)) return std::nullopt;
    return FolderId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

constexpr std::wstring_view kUserFolderPrefix = L"tolk-";
constexpr std::size_t kUserFolderDigits = 32;

bool is_user_folder_name(std::wstring_view name) {
    return name.size() == kUserFolderPrefix.size() + kUserFolderDigits && name.starts_with(kUserFolderPrefix) &&
           name.find_first_not_of(L"0123456789abcdef", kUserFolderPrefix.size()) == std::wstring_view::npos;
}

// The folder at `path` held open while the process runs: its name can be
// neither deleted nor renamed meanwhile (no delete sharing). The handle asks
// for listing, not only attributes: the system checks sharing only against
// handles that ask for more than attributes.
HANDLE hold_folder(const std::filesystem::path& path) {
    return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Takes down the folders of programs that have ended in the user's
// temporary folder: those named as a program's folder that can be opened for
// deletion (a running program holds its own without delete sharing). Only
// tmp.dll is deleted in them; the folder goes only when that empties it. A
// link under such a name is never followed.
void take_down_ended_folders(const std::filesystem::path& temporary) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW((temporary / L"tolk-*").c_str(), FindExInfoBasic, &found,
                                     FindExSearchLimitToDirectories, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return;
    std::vector<std::wstring> names;
    constexpr std::size_t kMostLooked = 256;  // bounded, whatever the folder holds
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && is_user_folder_name(found.cFileName)) {
            names.emplace_back(found.cFileName);
        }
    } while (names.size() < kMostLooked && FindNextFileW(search, &found));
    FindClose(search);
    for (const std::wstring& name : names) {
        const std::filesystem::path folder_path = temporary / name;
        Handle folder(CreateFileW(folder_path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!folder.valid() || !check_plain_folder(folder.get(), folder_path)) continue;
        DeleteFileW((folder_path / L"tmp.dll").c_str());
        FILE_DISPOSITION_INFO dispose{TRUE};
        SetFileInformationByHandle(folder.get(), FileDispositionInfo, &dispose, sizeof dispose);
    }
}

// A new folder of an unpredictable name in the user's temporary folder, held.
Result<std::filesystem::path> make_user_folder(const std::filesystem::path& temporary, Handle& held) {
    std::string last_failure;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::array<std::uint8_t, kUserFolderDigits / 2> random{};
        if (auto filled = fill_random(random); !filled) {
            return Error{"cannot draw a folder name: " + filled.error().message};
        }
        std::wstring name(kUserFolderPrefix);
        for (const std::uint8_t byte : random) {
            constexpr wchar_t kDigits[] = L"0123456789abcdef";
            name += kDigits[byte >> 4];
            name += kDigits[byte & 0xF];
        }
        const std::filesystem::path path = temporary / name;
        if (!CreateDirectoryW(path.c_str(), nullptr)) {
            const DWORD code = GetLastError();
            last_failure = failure("cannot make the folder " + path.string(), code).message;
            if (code == ERROR_ALREADY_EXISTS) continue;
            return Error{last_failure};
        }
        // Another program taking down ended folders may have taken it
        // between the two calls: another name then.
        Handle folder(hold_folder(path));
        if (!folder.valid()) {
            last_failure = failure("cannot hold the folder " + path.string(), GetLastError()).message;
            continue;
        }
        if (auto plain = check_plain_folder(folder.get(), path); !plain) {
            last_failure = plain.error().message;
            continue;
        }
        held.close();
        held = Handle(folder.release());
        return path;
    }
    return Error{last_failure};
}

class Win32LibraryFiles final : public LibraryFiles {
public:
    Win32LibraryFiles(std::function<Result<bool>()> elevated, Result<std::filesystem::path> administrators_folder,
                      win32::OwnerCheck owner_check)
        : elevated_(std::move(elevated)),
          administrators_folder_(std::move(administrators_folder)),
          owner_check_(std::move(owner_check)) {}

    Result<std::filesystem::path> temporary_library_path() override {
        std::lock_guard lock(mutex_);
        if (!elevated_known_) {
            Result<bool> elevated = elevated_();
            if (!elevated) return Error{"cannot tell whether the program runs elevated: " + elevated.error().message};
            elevated_value_ = *elevated;
            elevated_known_ = true;
        }
        if (!elevated_value_) {
            if (!user_folder_.empty()) return user_folder_ / L"tmp.dll";
            auto temporary = win32::temporary_folder(win32::find_get_temp_path2());
            if (!temporary) return temporary.error();
            take_down_ended_folders(*temporary);
            auto folder = make_user_folder(*temporary, user_folder_hold_);
            if (!folder) return folder.error();
            user_folder_ = *folder;
            return user_folder_ / L"tmp.dll";
        }
        // Made fresh once per process; looked at again before every use.
        if (!administrators_folder_) return administrators_folder_.error();
        if (made_fresh_) {
            Result<std::filesystem::path> folder = win32::plain_folder(made_);
            if (!folder) return folder.error();
            return *folder / L"tmp.dll";
        }
        Result<std::filesystem::path> folder = win32::administrators_folder(*administrators_folder_, owner_check_);
        if (!folder) {
            // What stands under the name is refused and left alone (someone
            // else's folder, a link): a folder under a name that nobody can
            // predict instead, so that nobody can stop the elevated copy by
            // making a folder first.
            Result<std::filesystem::path> fresh = win32::unpredictable_folder(*administrators_folder_);
            if (!fresh) return Error{folder.error().message + "; " + fresh.error().message};
            folder = std::move(fresh);
        }
        made_ = *folder;
        made_fresh_ = true;
        made_hold_ = Handle(hold_folder(made_));
        if (made_hold_.valid()) made_id_ = folder_id(made_hold_.get());
        return made_ / L"tmp.dll";
    }

    // Done with (the program's end): the folder made for this process goes
    // with its tmp.dll, so that no run leaves one behind in the system's
    // Temp folder. A library still loaded keeps its file, and the folder
    // stays then.
    ~Win32LibraryFiles() override { remove_made_folder(true); }

    Result<std::unique_ptr<Module>> write_and_load(const std::filesystem::path& path,
                                                   std::span<const std::byte> bytes) override {
        const std::wstring name = path.wstring();
        if (auto written = write_new_file(name, bytes); !written) return written.error();

        Handle guard(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!guard.valid()) return failure("cannot hold the file for loading", GetLastError());
        const auto same = content_equals(guard.get(), bytes);
        if (!same) return same.error();
        if (!*same) return Error{"the file was changed by someone else before it was loaded"};

        // No "cannot find the file" or similar dialog for this thread's call.
        // The library's own imports come from the system folder only: never
        // from the temporary folder it sits in, the program's folder, the
        // current folder or PATH.
        DWORD previous_mode = 0;
        SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous_mode);
        HMODULE module = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        const DWORD load_error = GetLastError();
        SetThreadErrorMode(previous_mode, nullptr);
        guard.close();
        if (module == nullptr) return failure("LoadLibraryExW failed", load_error);
        return std::unique_ptr<Module>(std::make_unique<LoadedModule>(module));
    }

    Result<void> remove(const std::filesystem::path& path) override {
        if (!DeleteFileW(path.c_str())) return Error{win32::os_error_text(GetLastError())};
        return success();
    }

    // Only the folder this process made (in the user's temporary folder, or
    // the elevated copy's); the system refuses a folder that is not empty. A
    // later temporary_library_path makes a new one.
    void remove_folder_if_empty(const std::filesystem::path& library_path) override {
        std::lock_guard lock(mutex_);
        if (!user_folder_.empty() && library_path.parent_path() == user_folder_) {
            user_folder_hold_.close();
            if (RemoveDirectoryW(user_folder_.c_str())) {
                user_folder_.clear();
            } else {
                user_folder_hold_ = Handle(hold_folder(user_folder_));
            }
            return;
        }
        if (made_fresh_ && library_path.parent_path() == made_) remove_made_folder(false);
    }

private:
    // Only the very folder this process made, held open as itself (a link
    // under its name is not followed) and known by its file ID: a folder
    // that took its name since, anybody else's, is left alone. The folder
    // is deleted through that handle, which the system refuses while
    // anything is left in it.
    void remove_made_folder(bool with_library_file) noexcept {
        if (!made_fresh_ || !made_id_) return;
        made_hold_.close();  // the process's own hold would refuse the delete
        Handle folder(CreateFileW(made_.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
        if (!folder.valid() || !check_plain_folder(folder.get(), made_) || folder_id(folder.get()) != made_id_) return;
        if (with_library_file) DeleteFileW((made_ / L"tmp.dll").c_str());
        FILE_DISPOSITION_INFO dispose{TRUE};
        SetFileInformationByHandle(folder.get(), FileDispositionInfo, &dispose, sizeof dispose);
    }

    std::function<Result<bool>()> elevated_;
    Result<std::filesystem::path> administrators_folder_;
    win32::OwnerCheck owner_check_;
    std::mutex mutex_;  // both families' preparations ask for the path
    bool elevated_known_ = false;
    bool elevated_value_ = false;
    bool made_fresh_ = false;
    std::filesystem::path made_;  // the folder made fresh, once made_fresh_
    std::optional<FolderId> made_id_;  // none: not to be removed
    Handle made_hold_{INVALID_HANDLE_VALUE};  // made_ held while the process runs
    std::filesystem::path user_folder_;  // unelevated: the folder made in the user's temporary folder
    Handle user_folder_hold_{INVALID_HANDLE_VALUE};
};

// The folder at `path` opened as itself (a reparse point is not followed),
// with the right to read its owner, or an invalid handle with the system's
// error. Not sharing deletion: while the handle is open nobody can rename,
// delete or replace the folder, and the open fails if someone holds it so.
HANDLE open_folder_itself(const std::filesystem::path& path) {
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A new folder at `path` that only the administrators and SYSTEM may
// write, owned by the Administrators group; an error when anything stands
// under the name already.
Result<std::filesystem::path> make_administrators_folder(const std::filesystem::path& path) {
    // Owned by the Administrators group; full access for SYSTEM and the
    // administrators alone, passed on to tmp.dll; nothing inherited.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                              SDDL_REVISION_1, &descriptor, nullptr)) {
        return failure("cannot build the folder's access rules", GetLastError());
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const BOOL made = CreateDirectoryW(path.c_str(), &attributes);
    const DWORD code = GetLastError();
    LocalFree(descriptor);
    // Someone made one meanwhile: not ours, refused.
    if (!made) return failure("cannot make the folder " + path.string(), code);
    return win32::plain_folder(path);
}

// Refuses what is at `path` unless it is a plain folder (no reparse point:
// no junction, no symbolic link, no mount point).
Result<void> check_plain_folder(HANDLE folder, const std::filesystem::path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder, &info)) return failure("cannot examine " + path.string(), GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return Error{path.string() + " is a reparse point: refused"};
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error{path.string() + " is not a folder"};
    return success();
}

}  // namespace

namespace win32 {

GetTempPath2Function find_get_temp_path2() {
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return nullptr;
    return reinterpret_cast<GetTempPath2Function>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "GetTempPath2W")));
}

Result<std::filesystem::path> temporary_folder(GetTempPath2Function get_temp_path2) {
    // MAX_PATH + 1 is the documented upper bound of both calls.
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD length = get_temp_path2 != nullptr ? get_temp_path2(MAX_PATH + 1, buffer)
                                                   : GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0) return Error{"cannot find the temporary folder: " + os_error_text(GetLastError())};
    // A length beyond the buffer is the length the path needs; the call sets
    // no error then.
    if (length > MAX_PATH) {
        return Error{"cannot find the temporary folder: its path is " + std::to_string(length) +
                     " characters long, more than " + std::to_string(MAX_PATH)};
    }
    return std::filesystem::path(std::wstring(buffer, length));
}

Result<bool> process_is_elevated() {
    // The usbflags preparation's own query of the token.
    switch (UsbFlagsSystem{}.query()) {
        case registry::Elevation::elevated:
            return true;
        case registry::Elevation::not_elevated:
            return false;
        case registry::Elevation::token_open_failed:
            return Error{"cannot open the process token"};
        case registry::Elevation::token_query_failed:
            break;
    }
    return Error{"cannot read the token's elevation"};
}

Result<std::filesystem::path> plain_folder(const std::filesystem::path& path) {
    Handle folder(open_folder_itself(path));
    if (!folder.valid()) return failure("cannot open " + path.string(), GetLastError());
    if (auto plain = check_plain_folder(folder.get(), path); !plain) return plain.error();
    return path;
}

Result<bool> owned_by_administrators(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                         nullptr, &descriptor);
    if (status != ERROR_SUCCESS) return failure("cannot read the owner", status);
    const bool trusted = owner != nullptr && (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) != 0 ||
                                              IsWellKnownSid(owner, WinLocalSystemSid) != 0);
    LocalFree(descriptor);
    return trusted;
}

Result<std::filesystem::path> administrators_folder(const std::filesystem::path& path, const OwnerCheck& owner_check) {
    // What an earlier run left under the name is taken down first: a plain
    // folder holding at most tmp.dll, owned by the administrators or SYSTEM.
    // Standard users may make folders in the system's Temp folder and own
    // what they make: such a folder's owner could turn it into a mount point
    // between any check and the delete, which the elevated delete would
    // follow. So the owner is read through the handle held open, without
    // delete sharing (the folder cannot be swapped meanwhile), before its
    // tmp.dll is deleted. A reparse point, a file, a folder of anybody else's
    // or with anything else in it is refused and left alone.
    {
        Handle existing(open_folder_itself(path));
        if (existing.valid()) {
            if (auto plain = check_plain_folder(existing.get(), path); !plain) return plain.error();
            Result<bool> trusted = owner_check(existing.get());
            if (!trusted) return Error{"cannot read the owner of " + path.string() + ": " + trusted.error().message};
            if (!*trusted) {
                return Error{path.string() + " is owned by neither the administrators nor SYSTEM: refused, left as it is"};
            }
            const std::filesystem::path left = path / L"tmp.dll";
            if (!DeleteFileW(left.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
                return failure("cannot delete " + left.string(), GetLastError());
            }
            existing.close();
            // A link put in its place meanwhile is removed itself, never followed.
            if (!RemoveDirectoryW(path.c_str())) return failure("cannot remove " + path.string(), GetLastError());
        } else if (const DWORD code = GetLastError(); code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            return failure("cannot open " + path.string(), code);
        }
    }
    return make_administrators_folder(path);
}

Result<std::filesystem::path> unpredictable_folder(const std::filesystem::path& path) {
    std::array<std::uint8_t, 16> random{};
    if (auto filled = fill_random(random); !filled) {
        return Error{"cannot draw a folder name: " + filled.error().message};
    }
    std::wstring name = path.filename().wstring() + L"-";
    for (const std::uint8_t byte : random) {
        constexpr wchar_t kDigits[] = L"0123456789abcdef";
        name += kDigits[byte >> 4];
        name += kDigits[byte & 0xF];
    }
    // A folder that stands under the name already is refused, never taken.
    return make_administrators_folder(path.parent_path() / name);
}


Result<std::filesystem::path> system_temporary_folder() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const UINT length = GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
    if (length == 0) return failure("cannot find the Windows folder", GetLastError());
    if (length > MAX_PATH) return Error{"the Windows folder's path is " + std::to_string(length) + " characters long"};
    return std::filesystem::path(std::wstring(buffer, length)) / L"Temp";
}

std::unique_ptr<LibraryFiles> make_library_files(std::function<Result<bool>()> elevated,
                                                 Result<std::filesystem::path> administrators_folder,
                                                 OwnerCheck owner_check) {
    return std::make_unique<Win32LibraryFiles>(std::move(elevated), std::move(administrators_folder),
                                               std::move(owner_check));
}

}  // namespace win32

std::unique_ptr<LibraryFiles> make_library_files() {
    Result<std::filesystem::path> folder = win32::system_temporary_folder();
    if (folder) folder = *folder / L"tolk-updater";
    return win32::make_library_files(&win32::process_is_elevated, std::move(folder), &win32::owned_by_administrators);
}

}  // namespace tolk::platform
