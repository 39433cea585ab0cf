// Drive arrivals on Linux: inotify on the drive root and on its drive folders
// (the drive-root rule of vendor-sim/drive_root.h).
//
// A drive arrives as the folder "X" under the root, and its device becomes
// readable when its descriptor is moved or written into that folder. Both are
// reported: the folder's creation (a scan right after it may come before the
// descriptor) and every file completed or moved into a drive folder. A
// folder's watch is in place before its arrival is reported, so a file that
// lands in between is seen by the scan that the report starts.
//
// The root may not exist yet (nothing was ever plugged in): then its nearest
// existing parent is watched for the next folder on the way to the root, and
// the root is watched as soon as it appears; a root that is removed or moved
// away is looked for in the same way. Every such change is reported as an
// arrival (drives may have come with the root).
//
// Idle, the watch thread sleeps in poll() and costs nothing. At most one
// parent, the root and its 26 drive folders are watched.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "vendor-sim/drive_root.h"

namespace tolk::platform {
namespace {

constexpr std::uint32_t kFolderChanges = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kFilesArriving = IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

class InotifyArrivals final : public DriveArrivals {
public:
    InotifyArrivals(int inotify, int wake, std::filesystem::path root)
        : inotify_(inotify), wake_(wake), root_(std::move(root)) {}

    ~InotifyArrivals() override {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
            thread_.join();
        }
        ::close(inotify_);
        ::close(wake_);
    }

    // Watches what exists now, then reports from the watch thread.
    Result<void> start() {
        arm(false);
        if (root_watch_ < 0 && parent_watch_ < 0) {
            return Error{"cannot watch the drive root " + root_.string() + " nor any folder above it"};
        }
        thread_ = std::thread([this] { run(); });
        return success();
    }

private:
    void run() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd waits[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (waits[1].revents != 0) return;
            const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
            if (length <= 0) continue;  // EAGAIN or EINTR
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                handle(*event);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    void handle(const inotify_event& event) {
        const std::string_view name = event.len > 0 ? std::string_view(event.name) : std::string_view();
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            // Events were lost: start afresh.
            forget_all();
            arm(true);
        } else if (event.wd == root_watch_) {
            if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                forget_all();
                arm(true);
            } else if ((event.mask & IN_ISDIR) != 0 && is_drive_letter(name)) {
                watch_drive(name[0]);
                arrived();
            }
        } else if (event.wd == parent_watch_) {
            if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0 || name == next_below_parent_) {
                forget_all();
                arm(true);
            }
        } else if (auto drive = drive_watches_.find(event.wd); drive != drive_watches_.end()) {
            if ((event.mask & IN_IGNORED) != 0) {
                drive_watches_.erase(drive);
            } else if ((event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0) {
                arrived();
            }
        }
    }

    static bool is_drive_letter(std::string_view name) { return name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z'; }

    void watch_drive(char letter) {
        const int watch = ::inotify_add_watch(inotify_, (root_ / std::string(1, letter)).c_str(), kFilesArriving);
        if (watch >= 0) drive_watches_[watch] = letter;
    }

    void forget_all() {
        for (const auto& [watch, letter] : drive_watches_) ::inotify_rm_watch(inotify_, watch);
        drive_watches_.clear();
        for (int* watch : {&root_watch_, &parent_watch_}) {
            if (*watch >= 0) ::inotify_rm_watch(inotify_, *watch);
            *watch = -1;
        }
    }

    // Watches the root and its drive folders, or else the nearest existing
    // folder above the root. A root that appears while its parent's watch is
    // being set up is caught by trying the root once more afterwards.
    void arm(bool report) {
        for (int attempt = 0; attempt < 2 && root_watch_ < 0; ++attempt) {
            root_watch_ = ::inotify_add_watch(inotify_, root_.c_str(), kFolderChanges);
            if (root_watch_ >= 0) break;
            if (parent_watch_ < 0) watch_nearest_parent();
        }
        if (root_watch_ >= 0) {
            if (parent_watch_ >= 0) ::inotify_rm_watch(inotify_, parent_watch_);
            parent_watch_ = -1;
            for (char letter = 'A'; letter <= 'Z'; ++letter) watch_drive(letter);
        }
        if (report) arrived();
    }

    void watch_nearest_parent() {
        std::filesystem::path below = root_;
        for (int depth = 0; depth < 256; ++depth) {
            std::filesystem::path parent = below.parent_path();
            if (parent.empty()) parent = ".";
            parent_watch_ = ::inotify_add_watch(inotify_, parent.c_str(), kFolderChanges);
            if (parent_watch_ >= 0) {
                next_below_parent_ = below.filename().string();
                return;
            }
            if (parent == below || parent == "." || parent == parent.root_path()) return;
            below = parent;
        }
    }

    int inotify_;
    int wake_;
    std::filesystem::path root_;
    std::thread thread_;
    // Watch descriptors, touched only by start() and then the watch thread.
    int root_watch_ = -1;
    int parent_watch_ = -1;
    std::string next_below_parent_;   // the folder under the parent that leads to the root
    std::map<int, char> drive_watches_;  // watch -> drive letter
};

}  // namespace

Result<std::unique_ptr<DriveArrivals>> watch_drive_arrivals() {
    char root[4096];
    if (tolk_drive_root(root, sizeof root) < 0) return Error{"the drive root's path is too long"};
    const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0) return Error{errno_text("inotify_init1")};
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        Error failure{errno_text("eventfd")};
        ::close(inotify);
        return failure;
    }
    auto arrivals = std::make_unique<InotifyArrivals>(inotify, wake, root);
    if (Result<void> started = arrivals->start(); !started) return started.error();
    return std::unique_ptr<DriveArrivals>(std::move(arrivals));
}

}  // namespace tolk::platform
