// The flash journal: one small JSON file beside the program's log
// (<state folder>/com.tolk.ui/flash-journal.json) that names each recent
// flash of every program of this user, so that a flash cut off (the program
// closed or killed mid-write, a library that stopped answering) is still
// known at the next start:
//
//   {"flashes": [{"family": "guitar_korvel", "identity": "R75_W382_245K",
//     "drive": "E", "firmware": "1.2.3", "started": "2026-12-14T11:46:05Z",
//     "pid": 4242, "percent": 30, "outcome": "interrupted", "cause": "closed"}]}
//
// outcome: "running", "updated", "failed", "interrupted", "not responding";
// cause only for "interrupted" ("closed", "interrupted", "session ended",
// "ended": the process was found gone). The last kMaxEntries are kept.
//
// Every change reads the file, changes it and writes it whole: to a
// temporary file of this process in the same folder, flushed to the disk,
// then renamed over the journal, so a write that is cut off leaves the old
// journal as it was. The read-change-write runs under a lock that other
// programs see (DeviceLocks "flash-journal"); should that lock not come
// within a moment the change is written anyway (one log line). A file that
// cannot be read as a journal (damaged, or larger than kMaxBytes) is set
// aside as flash-journal.json.damaged-<time> with one log line, and a new
// journal begins.
//
// The first use in a process also turns every "running" entry whose process
// has gone into "interrupted" (cause "ended").
//
// Portable code over std::filesystem; the locks, the process ids and the
// flushing come from the platform layer. Thread-safe. Failures are logged
// (target ui::flash_journal) and never thrown: the journal never stops a flash.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/platform.hpp"

namespace tolk::devices {

namespace flash_outcome {
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kUpdated = "updated";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kNotResponding = "not responding";
}  // namespace flash_outcome

struct FlashEntry {
    std::string family;    // the platform key
    std::string identity;  // the identity code the device reported
    char drive = 'A';
    std::string firmware;  // the version of the stored image
    std::string started;   // UTC, 2026-12-14T11:46:05Z
    std::uint64_t pid = 0;
    std::uint32_t percent = 0;
    std::string outcome{flash_outcome::kRunning};
    std::string cause;

    // Did not finish: cut off, or the library stopped answering.
    bool unfinished() const {
        return outcome == flash_outcome::kInterrupted || outcome == flash_outcome::kNotResponding;
    }
    bool operator==(const FlashEntry&) const = default;
};

class FlashJournal {
public:
    static constexpr std::size_t kMaxEntries = 50;
    static constexpr std::uintmax_t kMaxBytes = 256 * 1024;
    static constexpr std::string_view kLogTarget = "ui::flash_journal";

    // An empty `file`: no journal (every call does nothing and finds nothing).
    FlashJournal(std::filesystem::path file, std::shared_ptr<platform::DeviceLocks> locks,
                 std::shared_ptr<platform::Processes> processes);

    bool enabled() const { return !file_.empty(); }

    // One flash's entry, as this process wrote it.
    struct Key {
        std::string started;
        std::uint64_t pid = 0;
        char drive = 'A';
    };
    // Adds a "running" entry (its pid and start time filled in here).
    Key begin(FlashEntry entry);
    // The entry's percent; outcome "running" again after "not responding".
    void progress(const Key& key, std::uint32_t percent);
    // The entry's outcome (and percent).
    void finish(const Key& key, std::string_view outcome, std::uint32_t percent, std::string_view cause = {});
    // This process's entries still "running" become "interrupted" with
    // `cause`; answers how many.
    int abandon(std::string_view cause);

    // The last entry of (family, drive, identity), if any.
    std::optional<FlashEntry> last(std::string_view family, char drive, std::string_view identity);
    std::vector<FlashEntry> entries();

    // The current time as the journal writes it.
    static std::string utc_now();

private:
    // Reads, changes (`change` answers whether anything changed) and writes.
    template <class Change>
    void update(Change change);
    std::vector<FlashEntry> read_locked();
    Result<void> write_locked(const std::vector<FlashEntry>& entries);
    void sweep_locked(std::vector<FlashEntry>& entries, bool& changed);

    std::filesystem::path file_;
    std::shared_ptr<platform::DeviceLocks> locks_;
    std::shared_ptr<platform::Processes> processes_;
    std::mutex mutex_;
    bool swept_ = false;  // guarded by mutex_
};

}  // namespace tolk::devices
