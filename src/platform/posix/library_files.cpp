// The temporary library file on Linux, in a checked folder of the user's own
// (private_folder.hpp: tolk-<uid>, 0700, under the first of $TMPDIR,
// $XDG_RUNTIME_DIR and /tmp that is set and not refused), and inside it in a
// folder of this process's own under a name nobody can predict
// (tolk-<uid>/<32 hex digits>/tmp.dll): two programs running at once never
// write, load or remove each other's file. The process holds an exclusive
// lock (flock) on its folder for as long as it runs; a folder whose lock can
// be taken belongs to no running program and is taken down (its tmp.dll and
// the staging files, then the folder) when the next program makes its own.
// The file is written and loaded safely even where the base is shared with
// others:
//  - the bytes go to a fresh file of a random name, created exclusively and
//    owner-only (mkostemp), so no planted file or symbolic link is written
//    through;
//  - that file is renamed over the library path, which replaces a link or a
//    stale file instead of following or truncating it: a library still loaded
//    from an earlier file keeps its own, unchanged file;
//  - the library is loaded through the descriptor still held
//    (/proc/self/fd/N), so the module is exactly the bytes written, whatever
//    happens to the path meanwhile. The descriptor stays open while the
//    module is loaded, which keeps that name unique among loaded libraries.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/posix/private_folder.hpp"

namespace tolk::platform {
namespace {

std::string system_text(int error) { return std::strerror(error); }

bool is_set(const char* value) { return value != nullptr && value[0] != '\0'; }

class LoadedLibrary final : public Module {
public:
    LoadedLibrary(void* handle, int descriptor) : handle_(handle), descriptor_(descriptor) {}
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    ~LoadedLibrary() override
    {
        ::dlclose(handle_);
        ::close(descriptor_);
    }

    Result<void*> symbol(const char* name) override
    {
        ::dlerror();
        void* address = ::dlsym(handle_, name);
        if (address == nullptr) {
            const char* text = ::dlerror();
            return Error{text != nullptr ? text : std::string("symbol ") + name + " is null"};
        }
        return address;
    }

private:
    void* handle_;
    int descriptor_;
};

Result<void> write_all(int descriptor, std::span<const std::byte> bytes)
{
    const std::byte* next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(descriptor, next, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return Error{system_text(errno)};
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    return success();
}

constexpr std::size_t kProcessFolderNameLength = 32;  // hex digits of 16 random bytes
constexpr std::string_view kLibraryName = "tmp.dll";
constexpr std::string_view kStagingPrefix = ".tmp.dll.";

bool is_process_folder_name(std::string_view name)
{
    return name.size() == kProcessFolderNameLength &&
           name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Takes down the folders of programs that have ended: those in `base` named
// as a process's folder whose lock can be taken. Only tmp.dll and staging
// files are deleted in them, and the folder only when that empties it.
void take_down_ended_folders(const std::filesystem::path& base)
{
    DIR* listing = ::opendir(base.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> names;
    // Bounded: a folder of the user's own, but never read without end.
    constexpr std::size_t kMostLooked = 256;
    while (const dirent* entry = ::readdir(listing)) {
        if (names.size() == kMostLooked) break;
        if (is_process_folder_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    for (const std::string& name : names) {
        const std::filesystem::path folder = base / name;
        const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) continue;
        struct stat info {};
        if (::fstat(descriptor, &info) != 0 || info.st_uid != ::geteuid() ||
            ::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            ::close(descriptor);  // a running program's, or not ours
            continue;
        }
        const int listed = ::dup(descriptor);
        if (DIR* inside = listed >= 0 ? ::fdopendir(listed) : nullptr) {
            std::vector<std::string> files;
            while (const dirent* entry = ::readdir(inside)) {
                const std::string_view file = entry->d_name;
                if (files.size() < kMostLooked && (file == kLibraryName || file.starts_with(kStagingPrefix))) {
                    files.emplace_back(file);
                }
            }
            ::closedir(inside);
            for (const std::string& file : files) ::unlinkat(descriptor, file.c_str(), 0);
        } else if (listed >= 0) {
            ::close(listed);
        }
        ::rmdir(folder.c_str());
        ::close(descriptor);
    }
}

class TemporaryLibraryFiles final : public LibraryFiles {
public:
    TemporaryLibraryFiles() = default;
    TemporaryLibraryFiles(const TemporaryLibraryFiles&) = delete;
    TemporaryLibraryFiles& operator=(const TemporaryLibraryFiles&) = delete;
    ~TemporaryLibraryFiles() override
    {
        if (lock_ >= 0) ::close(lock_);
    }

    // Made at the first call, then the same path for the process (until
    // remove_folder_if_empty has taken its folder down).
    Result<std::filesystem::path> temporary_library_path() override
    {
        std::lock_guard lock(mutex_);
        if (own_) return *own_ / kLibraryName;
        Result<std::filesystem::path> base =
            posix::library_folder(std::getenv("TMPDIR"), std::getenv("XDG_RUNTIME_DIR"), "/tmp");
        if (!base) return base.error();
        take_down_ended_folders(*base);
        Result<std::filesystem::path> own = make_own_folder(*base);
        if (!own) return own.error();
        own_ = *own;
        return *own_ / kLibraryName;
    }

    Result<std::unique_ptr<Module>> write_and_load(const std::filesystem::path& path,
                                                   std::span<const std::byte> bytes) override
    {
        std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
        std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
        std::vector<char> staging(pattern.begin(), pattern.end());
        staging.push_back('\0');

        int descriptor = ::mkostemp(staging.data(), O_CLOEXEC);
        if (descriptor < 0) {
            return Error{"cannot create a file in " + folder.string() + ": " + system_text(errno)};
        }
        Result<void> written = write_all(descriptor, bytes);
        if (written && ::fchmod(descriptor, 0600) != 0) written = Error{system_text(errno)};
        if (!written) {
            ::unlink(staging.data());
            ::close(descriptor);
            return Error{"cannot write " + path.string() + ": " + written.error().message};
        }
        if (::rename(staging.data(), path.c_str()) != 0) {
            Error failure{"cannot replace " + path.string() + ": " + system_text(errno)};
            ::unlink(staging.data());
            ::close(descriptor);
            return failure;
        }

        std::string own_copy = "/proc/self/fd/" + std::to_string(descriptor);
        void* handle = ::dlopen(own_copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* text = ::dlerror();
            ::close(descriptor);
            return Error{"cannot load " + path.string() + ": " +
                         (text != nullptr ? text : "unknown error")};
        }
        return std::unique_ptr<Module>(std::make_unique<LoadedLibrary>(handle, descriptor));
    }

    Result<void> remove(const std::filesystem::path& path) override
    {
        if (::unlink(path.c_str()) != 0) return Error{system_text(errno)};
        return success();
    }

    // The process's own folder, once empty, and then tolk-<uid> when no other
    // program's folder is left in it (rmdir refuses a folder that is not
    // empty). A later temporary_library_path makes a new folder.
    void remove_folder_if_empty(const std::filesystem::path& library_path) override
    {
        std::lock_guard lock(mutex_);
        if (!own_ || library_path.parent_path() != *own_) return;
        if (::rmdir(own_->c_str()) != 0) return;
        ::rmdir(own_->parent_path().c_str());
        own_.reset();
        ::close(lock_);
        lock_ = -1;
    }

private:
    // A new folder of a random name in `base`, locked by this process.
    Result<std::filesystem::path> make_own_folder(const std::filesystem::path& base)
    {
        std::string last_failure;
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::array<std::uint8_t, kProcessFolderNameLength / 2> random{};
            if (Result<void> filled = fill_random(random); !filled) {
                return Error{"cannot draw a folder name: " + filled.error().message};
            }
            std::string name;
            for (const std::uint8_t byte : random) {
                constexpr char kDigits[] = "0123456789abcdef";
                name += kDigits[byte >> 4];
                name += kDigits[byte & 0xF];
            }
            const std::filesystem::path folder = base / name;
            if (::mkdir(folder.c_str(), 0700) != 0) {
                last_failure = "cannot create the folder " + folder.string() + ": " + system_text(errno);
                if (errno == EEXIST) continue;
                return Error{last_failure};
            }
            const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // Another program taking down ended folders may hold it, or have
            // removed it, between the mkdir and the lock: another name then.
            if (descriptor < 0) {
                last_failure = "cannot open the folder " + folder.string() + ": " + system_text(errno);
                continue;
            }
            struct stat held {};
            struct stat named {};
            if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0 || ::fstat(descriptor, &held) != 0 ||
                ::lstat(folder.c_str(), &named) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino ||
                held.st_uid != ::geteuid() || (held.st_mode & 077) != 0) {
                last_failure = "cannot hold the folder " + folder.string();
                ::close(descriptor);
                continue;
            }
            lock_ = descriptor;
            return folder;
        }
        return Error{last_failure};
    }

    std::mutex mutex_;  // both families' preparations ask for the path
    std::optional<std::filesystem::path> own_;  // this process's folder, once made
    int lock_ = -1;                             // its descriptor, locked
};

}  // namespace

namespace posix {

Result<std::filesystem::path> library_folder(const char* tmpdir, const char* runtime_dir,
                                             const std::filesystem::path& shared_root)
{
    // Whichever base: $TMPDIR may well be /tmp itself, shared with everybody.
    // A base that is refused (a group-writable ~/tmp of a user-private group)
    // is passed over for the next, so that it stops no scan and no update.
    std::vector<std::filesystem::path> bases;
    if (is_set(tmpdir)) bases.emplace_back(tmpdir);
    if (is_set(runtime_dir)) bases.emplace_back(runtime_dir);
    bases.push_back(shared_root);
    const std::string name = "tolk-" + std::to_string(::geteuid());
    std::string refusals;
    for (const std::filesystem::path& base : bases) {
        Result<std::filesystem::path> folder = private_folder(base / name);
        if (folder) return folder;
        refusals += (refusals.empty() ? "" : "; ") + folder.error().message;
    }
    return Error{"no temporary folder of this user's own: " + refusals};
}

Result<std::filesystem::path> private_folder(const std::filesystem::path& path)
{
    // In a folder that others may write without the sticky bit, anybody could
    // rename ours away and put theirs in its place after the checks below.
    const std::filesystem::path base = path.parent_path();
    struct stat base_info {};
    if (::stat(base.c_str(), &base_info) != 0) {
        return Error{"cannot examine the folder " + base.string() + ": " + system_text(errno)};
    }
    if ((base_info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (base_info.st_mode & S_ISVTX) == 0) {
        return Error{base.string() + " lets other users replace what is in it (writable by them, without the sticky bit)"};
    }
    // The owner of a folder may rename or delete anything in it, sticky bit
    // or not: only root (as of /tmp) or this user (as of $XDG_RUNTIME_DIR).
    if (base_info.st_uid != 0 && base_info.st_uid != ::geteuid()) {
        return Error{base.string() + " belongs to another user (uid " + std::to_string(base_info.st_uid) +
                     "), who may replace what is in it"};
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error{"cannot create the folder " + path.string() + ": " + system_text(errno)};
    }
    // Whether made just now or found, the entry must be this user's closed folder.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return Error{"cannot examine the folder " + path.string() + ": " + system_text(errno)};
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        return Error{path.string() + " is not a folder of this user's own, closed to others"};
    }
    return path;
}

}  // namespace posix

std::unique_ptr<LibraryFiles> make_library_files() { return std::make_unique<TemporaryLibraryFiles>(); }

}  // namespace tolk::platform
