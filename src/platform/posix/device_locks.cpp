// Locks between processes with flock(2), process ids, and fsync.
//
// A lock is <folder>/<name>.lock, opened anew by every attempt (so two
// attempts of one process exclude each other too: flock belongs to the open
// file description) and locked with LOCK_EX. The system lets go of it when
// the descriptor closes, also when the process is killed: a lock whose
// process is gone is free by itself. The holder writes its process id into
// the file for whoever is refused. The folder is made 0700 (its parents too,
// where missing) and the file 0600, opened without following a link.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.hpp"

namespace tolk::platform {
namespace {

std::string system_text(int error) { return std::strerror(error); }

// Makes `folder` and its missing parents, each 0700.
Result<void> make_folder(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) return success();
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        if (Result<void> parent = make_folder(folder.parent_path()); !parent) return parent;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error{"cannot make the folder " + folder.string() + ": " + system_text(errno)};
    }
    return success();
}

class LockFile final : public DeviceLocks::Held {
public:
    explicit LockFile(int descriptor) : descriptor_(descriptor) {}
    ~LockFile() override { ::close(descriptor_); }  // lets go of the lock
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    int descriptor_;
};

// The process id written in an open lock file; 0 when there is none yet.
std::uint64_t read_holder(int descriptor) {
    char text[32] = {};
    const ssize_t read = ::pread(descriptor, text, sizeof text - 1, 0);
    if (read <= 0) return 0;
    std::uint64_t holder = 0;
    std::from_chars(text, text + read, holder);
    return holder;
}

class FlockLocks final : public DeviceLocks {
public:
    explicit FlockLocks(std::filesystem::path folder) : folder_(std::move(folder)) {}

    Result<Attempt> try_lock(std::string_view name) override {
        Result<int> opened = open(name);
        if (!opened) return opened.error();
        const int descriptor = *opened;
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return Attempt{hold(descriptor), 0};
        const int error = errno;
        if (error != EWOULDBLOCK) {
            ::close(descriptor);
            return Error{"cannot lock " + path(name).string() + ": " + system_text(error)};
        }
        // The holder writes its id just after it took the lock.
        std::uint64_t holder = read_holder(descriptor);
        for (int look = 0; holder == 0 && look < 20; ++look) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            holder = read_holder(descriptor);
        }
        ::close(descriptor);
        return Attempt{nullptr, holder};
    }

    Result<std::unique_ptr<Held>> lock(std::string_view name, std::chrono::milliseconds wait) override {
        Result<int> opened = open(name);
        if (!opened) return opened.error();
        const int descriptor = *opened;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return hold(descriptor);
            const int error = errno;
            if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
                ::close(descriptor);
                return Error{"cannot lock " + path(name).string() + ": " +
                             (error == EWOULDBLOCK ? std::string("another process holds it") : system_text(error))};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    std::filesystem::path path(std::string_view name) const { return folder_ / (std::string(name) + ".lock"); }

    Result<int> open(std::string_view name) {
        if (Result<void> made = make_folder(folder_); !made) return made.error();
        const std::filesystem::path file = path(name);
        const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (descriptor < 0) return Error{"cannot open " + file.string() + ": " + system_text(errno)};
        return descriptor;
    }

    static std::unique_ptr<Held> hold(int descriptor) {
        const std::string id = std::to_string(::getpid());
        // Best effort: the id only names the holder to whoever is refused.
        if (::ftruncate(descriptor, 0) == 0) (void)!::pwrite(descriptor, id.data(), id.size(), 0);
        return std::make_unique<LockFile>(descriptor);
    }

    std::filesystem::path folder_;
};

class PosixProcesses final : public Processes {
public:
    std::uint64_t own_id() override { return static_cast<std::uint64_t>(::getpid()); }
    bool alive(std::uint64_t id) override {
        if (id == 0 || id > static_cast<std::uint64_t>(INT32_MAX)) return false;
        // EPERM: it runs, as somebody else.
        return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM;
    }
};

}  // namespace

std::unique_ptr<DeviceLocks> make_device_locks(std::filesystem::path folder) {
    return std::make_unique<FlockLocks>(std::move(folder));
}

std::unique_ptr<Processes> make_processes() { return std::make_unique<PosixProcesses>(); }

Result<void> flush_to_disk(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return Error{"cannot open " + path.string() + ": " + system_text(errno)};
    const int synced = ::fsync(descriptor);
    const int error = errno;
    ::close(descriptor);
    if (synced != 0) return Error{"cannot write " + path.string() + " to the disk: " + system_text(error)};
    return success();
}

}  // namespace tolk::platform
