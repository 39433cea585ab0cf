// The temporary library file and its loading.
//
// The program may run elevated while tmp.dll sits in the user's temporary
// folder, where the user's unelevated programs can write. So that the module
// LoadLibraryExW maps is exactly the bytes written here:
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

#include <algorithm>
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

    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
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

class Win32LibraryFiles final : public LibraryFiles {
public:
    Result<std::filesystem::path> temporary_library_path() override {
        auto folder = win32::temporary_folder(win32::find_get_temp_path2());
        if (!folder) return folder.error();
        return *folder / L"tmp.dll";
    }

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
};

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
    if (length == 0 || length > MAX_PATH) {
        return Error{"cannot find the temporary folder: " + os_error_text(GetLastError())};
    }
    return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace win32

std::unique_ptr<LibraryFiles> make_library_files() { return std::make_unique<Win32LibraryFiles>(); }

}  // namespace tolk::platform
