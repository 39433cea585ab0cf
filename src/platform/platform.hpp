// The operating-system layer that the device code needs, as small interfaces.
//
// The portable core never includes an OS header: it gets these objects passed
// in. Each OS has one implementation under platform/<os>/ (posix, win32);
// tests pass fakes. Errors carry the system's own error text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tolk::platform {

// Which drive letters exist: bit 0 stands for 'A', bit 25 for 'Z'.
class Drives {
public:
    virtual ~Drives() = default;
    virtual std::uint32_t mask() = 0;
};

// Drive arrivals as the system reports them: a volume that Windows mounts, a
// drive folder that appears under the drive root (or a file that arrives in
// one). It only tells that something arrived; what arrived is still found by
// looking at the drives. A report may come early (a drive whose device cannot
// be read yet: a later report or the next regular look finds it) or not at
// all (a system that sends none), so whoever waits on it keeps its regular
// looks.
//
// The arrivals are counted: a waiter remembers the count it has seen, so an
// arrival between two waits (during a scan) is not lost. Any number of
// threads may wait at once; every arrival wakes all of them.
//
// The watch of the OS (watch_drive_arrivals) reports from a thread of its
// own and ends when the object is destroyed. Tests use this class as it is,
// calling arrived() themselves.
class DriveArrivals {
public:
    DriveArrivals() = default;
    DriveArrivals(const DriveArrivals&) = delete;
    DriveArrivals& operator=(const DriveArrivals&) = delete;
    virtual ~DriveArrivals() = default;

    // Arrivals reported so far.
    std::uint64_t count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // Waits until the count differs from `seen` or `timeout` has passed;
    // returns the count.
    std::uint64_t wait(std::uint64_t seen, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return count_ != seen; });
        return count_;
    }
    // Reports one arrival and wakes every waiter.
    void arrived() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t count_ = 0;  // guarded by mutex_
};

// A loaded shared library. Destroying it unloads the library.
class Module {
public:
    virtual ~Module() = default;
    // The address of an export, or the lookup's error text.
    virtual Result<void*> symbol(const char* name) = 0;
};

// Writes a library file and loads it, and deletes it again.
class LibraryFiles {
public:
    virtual ~LibraryFiles() = default;

    // The temporary library file: tmp.dll in a folder of this process's own
    // under the user's temporary folder (a random name: two programs at once
    // never share the file). The same path at every call, made at the first.
    virtual Result<std::filesystem::path> temporary_library_path() = 0;

    // Replaces `path` with `bytes` and loads that file. The module that is
    // loaded is guaranteed to be the bytes written here: nothing that another
    // process does to `path` in between can substitute another file, and a
    // library still loaded from an earlier copy of `path` is not disturbed.
    virtual Result<std::unique_ptr<Module>> write_and_load(const std::filesystem::path& path,
                                                           std::span<const std::byte> bytes) = 0;

    // Deletes the file; the error is the system's text for the failure.
    virtual Result<void> remove(const std::filesystem::path& path) = 0;

    // Removes the folder of the temporary library file `library_path` when
    // it is this process's own folder and nothing is left in it (on POSIX
    // then tolk-<uid> too when no other program's folder is in it); the
    // user's own temporary folder is never touched. Used by programs that end
    // on their own (the command line), which leave nothing behind. A program
    // that leaves its folder (the window) has it taken down by the next
    // program that makes one, once it has ended.
    virtual void remove_folder_if_empty(const std::filesystem::path& library_path) { (void)library_path; }
};

// The first call of every program's main, before anything else runs. On
// Windows (platform/win32/startup.cpp) it restricts the DLL search of the
// whole process to the system folder and the program's own folder: no DLL is
// ever taken from the current folder or from PATH. On POSIX it does nothing.
// A failure is a start-up failure: the program reports it on standard error
// and ends with status 101.
Result<void> secure_startup();

// The implementations for the OS this program is built for.
std::unique_ptr<Drives> make_drives();
std::unique_ptr<LibraryFiles> make_library_files();

// Starts watching for drive arrivals: on Windows a hidden window of its own
// thread that gets the volume arrivals (DBT_DEVICEARRIVAL), on Linux inotify
// on the drive root and its drive folders (a root that does not exist yet is
// watched for from its nearest existing parent). The error says why nothing
// can be watched; the caller then only has its regular looks.
Result<std::unique_ptr<DriveArrivals>> watch_drive_arrivals();

// Fills `bytes` from the system's cryptographic random source (getrandom on
// Linux, BCryptGenRandom on Windows).
Result<void> fill_random(std::span<std::uint8_t> bytes);

// Opens a link with the system's default handler (the browser for web links).
// Callers check the link first; this never goes through a shell.
Result<void> open_link(const std::string& url);

// The user's folder for the state that applications keep: the local
// application-data folder (%LOCALAPPDATA%) on Windows; elsewhere
// $XDG_STATE_HOME when it is an absolute path, else ~/.local/state.
Result<std::filesystem::path> user_state_folder();

// The program's standard output as a console: whether it is a terminal (a
// console on Windows) where a line may be redrawn in place, its width in
// columns (0: unknown) and whether it takes colour escapes (on Windows: the
// console's virtual-terminal mode, turned on here where it can be).
struct ConsoleOutput {
    bool terminal = false;
    int columns = 0;
    bool takes_colour = false;
};
ConsoleOutput standard_output_console();

// A request to end the program, as the system delivered it.
enum class Interruption {
    interrupt,      // Ctrl+C (SIGINT), Ctrl+Break
    terminate,      // SIGTERM: a service manager, `kill`
    hang_up,        // SIGHUP: the terminal was closed
    console_close,  // Windows: the console window was closed (the system ends the process 5 s later)
};

// The conventional exit status of a program ended by `request`: 128 + the
// signal's number on POSIX (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP).
int interruption_status(Interruption request);

// A watch of the user's requests to end a program: SIGINT, SIGTERM and
// SIGHUP on POSIX (blocked in every thread started after the watch, and
// taken by a thread of its own; SIGPIPE is ignored from then on, so that a
// closed terminal or pipe never ends the program); Ctrl+C, Ctrl+Break and the
// console's close on Windows. Each request calls `interrupted` on the
// watch's thread; the program is not ended by the request itself. Start it
// before any other thread.
class InterruptionWatch {
public:
    virtual ~InterruptionWatch() = default;
};
Result<std::unique_ptr<InterruptionWatch>> watch_interruptions(std::function<void(Interruption)> interrupted);

// Ends the process at once with `status` once the standard streams are
// flushed: no destructors, no other thread's clean-up (on Windows no DLL's
// detach code, which could wait for a lock that a thread ended inside the
// vendor library held). Whoever calls it has left nothing behind first.
[[noreturn]] void end_process(int status);

// The person's home folder as the system names it (HOME, else the user
// database, on POSIX; the profile folder, %USERPROFILE%, on Windows), and
// how the details for support write it instead ("~", "%USERPROFILE%").
Result<std::filesystem::path> home_folder();
std::string_view home_folder_name();

// One line about the system for support: its name, version and processor,
// such as "Linux 6.1.0-18-amd64 x86_64" or "Windows 10.0.19045 x64".
std::string system_description();

// While it lives: the system does not sleep or idle (the display stays on)
// and a shutdown or log-off is asked to wait, with `reason` shown where the
// system shows one ("A firmware update is running"). Linux: a logind
// inhibitor lock (shutdown, sleep, idle, lid switch; mode "block") over the
// system bus; Windows: a power request (system and display required).
// Destroying it releases everything. The error says why nothing could be
// held (no logind in a container or CI): the caller logs it and goes on.
class AwakeHold {
public:
    virtual ~AwakeHold() = default;
};
Result<std::unique_ptr<AwakeHold>> hold_awake(std::string_view reason);

// Locks that other processes see: one flash per device across programs
// ("flash-E" for drive E), and short turns at a shared file ("journal").
// A lock is held while its Held lives; a process that ends (however it
// ends) lets go of its locks, so a holder that has gone never blocks.
//
// POSIX: flock(2) on <folder>/<name>.lock (the folder made 0700), the file
// holding the holder's process id. Windows: a named mutex in the Global
// namespace (see platform/win32/device_locks.cpp for why not a file there).
class DeviceLocks {
public:
    class Held {
    public:
        virtual ~Held() = default;
    };
    struct Attempt {
        std::unique_ptr<Held> held;  // null: another process holds it
        std::uint64_t holder = 0;    // that process's id; 0 when it cannot be told
    };
    virtual ~DeviceLocks() = default;
    // Takes the lock unless another process holds it; never waits.
    virtual Result<Attempt> try_lock(std::string_view name) = 0;
    // Takes the lock, waiting up to `wait` for its holder; an error when the
    // time is up.
    virtual Result<std::unique_ptr<Held>> lock(std::string_view name, std::chrono::milliseconds wait) = 0;
};
// The locks under `folder` (POSIX: the lock files' folder, made on first
// use; Windows: where the holder's process id is written beside the mutex).
std::unique_ptr<DeviceLocks> make_device_locks(std::filesystem::path folder);

// Processes by their ids: this one's, and whether another still runs.
class Processes {
public:
    virtual ~Processes() = default;
    virtual std::uint64_t own_id() = 0;
    // False only when the system says that no process has that id (a process
    // of another user that runs counts as running).
    virtual bool alive(std::uint64_t id) = 0;
};
std::unique_ptr<Processes> make_processes();

// Writes what the system still holds of `path` to the disk: a file's bytes
// (fsync, FlushFileBuffers), or a folder's entries (POSIX only: a rename
// into it then survives a power cut; elsewhere nothing is done for a folder).
Result<void> flush_to_disk(const std::filesystem::path& path);

// The guitar body's preparation before an update: on Windows the removal of
// its usbflags registry keys (which may relaunch the program elevated and end
// this process); nothing where the OS has no such registry.
std::function<void()> make_usb_preparation();

// True when that preparation would need another process's rights: on Windows
// when this process is not elevated (its preparation would then start an
// elevated copy, which a console program must not do); never elsewhere.
bool usb_preparation_needs_elevation();

}  // namespace tolk::platform
