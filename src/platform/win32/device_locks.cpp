// Locks between processes, process ids and flushing, on Windows.
//
// Why a named mutex and not a locked file in the state folder: the flash
// runs in the elevated copy, which may run as another account than the
// desktop user (Administrator Protection, or an administrator's password
// typed by a standard user), and a console run as administrator may too.
// Each account's %LOCALAPPDATA% is its own, so locked files there would
// not meet; finding the desktop user's folder needs its shell's token
// (SeDebugPrivilege, platform/process_user.hpp) and still misses a second
// desktop session. A mutex named in the Global namespace is one object for
// every account and session of the machine, needs no privilege to create
// (unlike Global file mappings), and is released by the system when its
// holder ends, however it ends (the next taker sees WAIT_ABANDONED, which
// counts as free). Its explicit security descriptor lets any authenticated
// user wait on it and release it (SYNCHRONIZE | MUTEX_MODIFY_STATE), and
// nothing else: whoever made it first (a standard user or an elevated
// administrator) cannot shut the other out.
//
// A mutex belongs to the thread that took it: the update takes and lets go
// of its lock on its own thread, and so does each turn at the journal.
//
// The holder's process id is written to <folder>\<name>.pid (best effort);
// a copy of another account, whose folder that is not, reads none and
// names the holder as 0 (unknown).
#include <windows.h>

#include <sddl.h>

#include <fstream>
#include <string>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace tolk::platform {
namespace {

// Authenticated users may wait on and release it; administrators and SYSTEM all.
constexpr wchar_t kMutexSecurity[] = L"D:(A;;0x00100001;;;AU)(A;;GA;;;BA)(A;;GA;;;SY)";

class HeldMutex final : public DeviceLocks::Held {
public:
    HeldMutex(HANDLE mutex, std::filesystem::path id_file) : mutex_(mutex), id_file_(std::move(id_file)) {}
    ~HeldMutex() override {
        std::error_code ignored;
        std::filesystem::remove(id_file_, ignored);
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
    }
    HeldMutex(const HeldMutex&) = delete;
    HeldMutex& operator=(const HeldMutex&) = delete;

private:
    HANDLE mutex_;
    std::filesystem::path id_file_;
};

class MutexLocks final : public DeviceLocks {
public:
    explicit MutexLocks(std::filesystem::path folder) : folder_(std::move(folder)) {}

    Result<Attempt> try_lock(std::string_view name) override {
        Result<HANDLE> mutex = open(name);
        if (!mutex) return mutex.error();
        const DWORD waited = WaitForSingleObject(*mutex, 0);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return Attempt{hold(*mutex, name), 0};
        const DWORD error = GetLastError();
        CloseHandle(*mutex);
        if (waited != WAIT_TIMEOUT) return Error{"cannot take the lock " + std::string(name) + ": " + win32::os_error_text(error)};
        return Attempt{nullptr, read_holder(name)};
    }

    Result<std::unique_ptr<Held>> lock(std::string_view name, std::chrono::milliseconds wait) override {
        Result<HANDLE> mutex = open(name);
        if (!mutex) return mutex.error();
        const DWORD waited = WaitForSingleObject(*mutex, static_cast<DWORD>(wait.count()));
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return hold(*mutex, name);
        const DWORD error = GetLastError();
        CloseHandle(*mutex);
        return Error{"cannot take the lock " + std::string(name) + ": " +
                     (waited == WAIT_TIMEOUT ? std::string("another process holds it") : win32::os_error_text(error))};
    }

private:
    std::filesystem::path id_file(std::string_view name) const { return folder_ / (std::string(name) + ".pid"); }

    static Result<HANDLE> open(std::string_view name) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kMutexSecurity, SDDL_REVISION_1, &descriptor, nullptr)) {
            return Error{"cannot make the lock's security descriptor: " + win32::os_error_text(GetLastError())};
        }
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
        const std::wstring full = L"Global\\com.tolk.ui." + win32::to_wide(name);
        HANDLE mutex = CreateMutexExW(&attributes, full.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
        const DWORD error = GetLastError();
        LocalFree(descriptor);
        if (mutex == nullptr) return Error{"cannot open the lock " + std::string(name) + ": " + win32::os_error_text(error)};
        return mutex;
    }

    std::unique_ptr<Held> hold(HANDLE mutex, std::string_view name) {
        std::error_code ignored;
        std::filesystem::create_directories(folder_, ignored);
        std::ofstream(id_file(name), std::ios::trunc) << GetCurrentProcessId();
        return std::make_unique<HeldMutex>(mutex, id_file(name));
    }

    std::uint64_t read_holder(std::string_view name) const {
        std::ifstream file(id_file(name));
        std::uint64_t holder = 0;
        if (!(file >> holder)) return 0;
        return holder;
    }

    std::filesystem::path folder_;
};

class Win32Processes final : public Processes {
public:
    std::uint64_t own_id() override { return GetCurrentProcessId(); }
    bool alive(std::uint64_t id) override {
        if (id == 0 || id > 0xFFFFFFFFu) return false;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
        if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // it runs, as somebody else
        const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
        CloseHandle(process);
        return running;
    }
};

}  // namespace

std::unique_ptr<DeviceLocks> make_device_locks(std::filesystem::path folder) {
    return std::make_unique<MutexLocks>(std::move(folder));
}

std::unique_ptr<Processes> make_processes() { return std::make_unique<Win32Processes>(); }

Result<void> flush_to_disk(const std::filesystem::path& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return success();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return Error{"cannot open " + win32::to_utf8(path.wstring()) + ": " + win32::os_error_text(GetLastError())};
    }
    const BOOL flushed = FlushFileBuffers(file);
    const DWORD flush_error = GetLastError();
    CloseHandle(file);
    if (!flushed) return Error{"cannot write " + win32::to_utf8(path.wstring()) + " to the disk: " + win32::os_error_text(flush_error)};
    return success();
}

}  // namespace tolk::platform
