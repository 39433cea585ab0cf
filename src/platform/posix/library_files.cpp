// The temporary library file on Linux, in a checked folder of the user's own
// (private_folder.hpp: tolk-<uid>, 0700, under the first of $TMPDIR,
// $XDG_RUNTIME_DIR and /tmp that is set and not refused), written and loaded
// safely even where that folder is shared with others:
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
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

class TemporaryLibraryFiles final : public LibraryFiles {
public:
    Result<std::filesystem::path> temporary_library_path() override
    {
        Result<std::filesystem::path> folder =
            posix::library_folder(std::getenv("TMPDIR"), std::getenv("XDG_RUNTIME_DIR"), "/tmp");
        if (!folder) return folder.error();
        return *folder / "tmp.dll";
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

    // The folder is tolk-<uid>, ours alone; rmdir refuses it while another
    // process of the user still has its tmp.dll there.
    void remove_folder_if_empty(const std::filesystem::path& library_path) override
    {
        if (library_path.has_parent_path()) ::rmdir(library_path.parent_path().c_str());
    }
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
