/*
 * Keeps a small JSON journal of flashes that several programs share. Each public call goes through
 * update, which takes the in-process mutex and the cross-program lock and reads the whole file
 * with read_locked. The first call of this object then sweeps dead processes' running entries, the
 * caller's change runs, and write_locked writes the list back only when something changed.
 * entry_from and json_of convert single entries. A flash is found again by the Key that begin
 * returns (start time, pid, drive). Readers such as entries and last take the same path with a
 * change that reports nothing, so they too may sweep or set aside a damaged file.
 */
#include "devices/flash_journal.hpp"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "ipc/bounded_json.hpp"
#include "log/log.hpp"

namespace tolk::devices {
namespace {

// The name every program uses for its turn at the file; a program locking under another name would
// not wait for this one.
constexpr std::string_view kLockName = "flash-journal";
// How long a change waits for another program's turn at the file (a turn
// is one small read and write).
constexpr std::chrono::seconds kLockWait{2};
// Texts longer than this are no entry of ours.
constexpr std::size_t kMaxText = 128;

// u8string yields char8_t text under C++20, so its code units are copied into a std::string for
// log lines and error messages.
std::string path_text(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Rejects a field that is not a string or is longer than kMaxText. An absent required field is
// also rejected, while an absent optional one reads as an empty string, so a missing firmware and
// an empty one look the same.
std::optional<std::string> text_field(const ipc::Json& entry, const char* name, bool required = true) {
    const auto found = entry.find(name);
    if (found == entry.end()) return required ? std::nullopt : std::optional<std::string>(std::string());
    if (!found->is_string()) return std::nullopt;
    std::string text = found->get<std::string>();
    if (text.size() > kMaxText) return std::nullopt;
    return text;
}

// One entry of the file, or none when it is not one of ours.
std::optional<FlashEntry> entry_from(const ipc::Json& json) {
    // Any field that fails its check rejects the whole entry, and read_locked then treats the
    // whole file as damaged.
    if (!json.is_object()) return std::nullopt;
    FlashEntry entry;
    auto family = text_field(json, "family");
    auto identity = text_field(json, "identity");
    auto drive = text_field(json, "drive");
    auto firmware = text_field(json, "firmware", false);
    auto started = text_field(json, "started");
    auto outcome = text_field(json, "outcome");
    auto cause = text_field(json, "cause", false);
    if (!family || !identity || !drive || !firmware || !started || !outcome || !cause) return std::nullopt;
    // The drive must be exactly one capital letter: "E" passes, while "e" or "EF" reject the
    // entry.
    if (drive->size() != 1 || (*drive)[0] < 'A' || (*drive)[0] > 'Z') return std::nullopt;
    const auto pid = json.find("pid");
    const auto percent = json.find("percent");
    // pid and percent must be non-negative integers; a negative number, a fraction or a string
    // rejects the entry.
    if (pid == json.end() || !pid->is_number_unsigned()) return std::nullopt;
    if (percent == json.end() || !percent->is_number_unsigned()) return std::nullopt;
    entry.family = std::move(*family);
    entry.identity = std::move(*identity);
    entry.drive = (*drive)[0];
    entry.firmware = std::move(*firmware);
    entry.started = std::move(*started);
    entry.pid = pid->get<std::uint64_t>();
    // A percent above 100 is clamped, not rejected: 250 reads back as 100.
    entry.percent = static_cast<std::uint32_t>(std::min<std::uint64_t>(percent->get<std::uint64_t>(), 100));
    entry.outcome = std::move(*outcome);
    entry.cause = std::move(*cause);
    return entry;
}

// An empty cause is left out, and entry_from reads a missing cause back as empty, so an empty
// cause survives a write and a read.
ipc::Json json_of(const FlashEntry& entry) {
    ipc::Json json{{"family", entry.family},   {"identity", entry.identity}, {"drive", std::string(1, entry.drive)},
                   {"firmware", entry.firmware}, {"started", entry.started},   {"pid", entry.pid},
                   {"percent", entry.percent},  {"outcome", entry.outcome}};
    if (!entry.cause.empty()) json["cause"] = entry.cause;
    return json;
}

// progress and finish search from the newest entry, so where two entries share these three values
// only the later one is changed.
bool same_flash(const FlashEntry& entry, const FlashJournal::Key& key) {
    return entry.pid == key.pid && entry.drive == key.drive && entry.started == key.started;
}

}  // namespace

FlashJournal::FlashJournal(std::filesystem::path file, std::shared_ptr<platform::DeviceLocks> locks,
                           std::shared_ptr<platform::Processes> processes)
    : file_(std::move(file)), locks_(std::move(locks)), processes_(std::move(processes)) {}

std::string FlashJournal::utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    // tm_year counts from 1900 and tm_mon from 0, hence the added 1900 and 1; the fixed
    // zero-padded widths keep every timestamp the same length.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                       parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// Answers the entries oldest first. A file that is missing, or whose existence cannot be checked,
// gives an empty list, and so does a damaged one once it has been set aside.
std::vector<FlashEntry> FlashJournal::read_locked() {
    std::error_code error;
    const bool exists = std::filesystem::exists(file_, error);
    if (!exists) return {};
    std::string problem;
    std::vector<FlashEntry> entries;
    // The size is checked before reading, so a file above kMaxBytes is never loaded into memory.
    const std::uintmax_t size = std::filesystem::file_size(file_, error);
    if (error) {
        problem = "its size cannot be read: " + error.message();
    } else if (size > kMaxBytes) {
        problem = fmt::format("it is larger than {} bytes", kMaxBytes);
    } else {
        std::ifstream in(file_, std::ios::binary);
        // Reads exactly the size found above; a file that shrank in between makes the read fail
        // and counts as damaged.
        std::string text(static_cast<std::size_t>(size), '\0');
        if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
            problem = "it cannot be read";
        } else {
            Result<ipc::Json> parsed = ipc::parse_bounded_json(text);
            if (!parsed) {
                problem = parsed.error().message;
            } else if (!parsed->is_object() || !parsed->contains("flashes") || !(*parsed)["flashes"].is_array()) {
                problem = "it holds no list of flashes";
            } else {
                // One bad entry condemns the whole file instead of being skipped, so nothing is
                // silently lost from it.
                for (const ipc::Json& item : (*parsed)["flashes"]) {
                    std::optional<FlashEntry> entry = entry_from(item);
                    if (!entry) {
                        problem = "an entry is damaged";
                        break;
                    }
                    entries.push_back(std::move(*entry));
                }
            }
        }
    }
    if (problem.empty()) {
        // Only the newest kMaxEntries are kept: of 53 entries, the first 3 are dropped.
        if (entries.size() > kMaxEntries) entries.erase(entries.begin(), entries.end() - kMaxEntries);
        return entries;
    }
    // Set aside, never deleted: whoever looks into a fault may want it.
    std::filesystem::path aside = file_;
    // The suffix is the current time in seconds since the epoch, as decimal text.
    aside += ".damaged-" + std::to_string(std::time(nullptr));
    // This rename reports failure through `error` instead of throwing. If it fails, the damaged
    // file stays in place and the next read finds it damaged again.
    std::filesystem::rename(file_, aside, error);
    if (error) {
        log::error(kLogTarget, "The flash journal {} is damaged ({}) and cannot be set aside: {}", path_text(file_),
                   problem, error.message());
    } else {
        log::error(kLogTarget, "The flash journal {} is damaged ({}); set aside as {}", path_text(file_), problem,
                   path_text(aside));
    }
    // The caller sees no entries either way, so a following write starts the journal afresh and
    // replaces the file.
    return {};
}

Result<void> FlashJournal::write_locked(const std::vector<FlashEntry>& entries) {
    ipc::Json list = ipc::Json::array();
    // begin may push one entry past kMaxEntries, so the list is trimmed again here: with 51
    // entries, writing starts at index 1.
    const std::size_t first = entries.size() > kMaxEntries ? entries.size() - kMaxEntries : 0;
    for (std::size_t index = first; index < entries.size(); ++index) list.push_back(json_of(entries[index]));
    const std::string text = ipc::Json{{"flashes", std::move(list)}}.dump(1) + "\n";

    const std::filesystem::path folder = file_.parent_path();
    std::error_code error;
    // Creating a folder that already exists is no error, so only a real failure stops the write.
    std::filesystem::create_directories(folder, error);
    if (error) return Error{"cannot make the folder " + path_text(folder) + ": " + error.message()};
    // Of this process: two programs never write one temporary file.
    std::filesystem::path temporary = file_;
    temporary += "." + std::to_string(processes_->own_id()) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Flushing before the state check makes a failed write, such as a full disk, show in `out`
        // before anything is renamed.
        out.flush();
        if (!out) {
            out.close();
            // The temporary file is removed on every failure path, so a failed write leaves only
            // the old journal behind.
            std::filesystem::remove(temporary, error);
            return Error{"cannot write " + path_text(temporary)};
        }
    }
    // The data must reach the disk before the rename, or a crash could leave a renamed journal
    // whose contents were never written.
    if (Result<void> flushed = platform::flush_to_disk(temporary); !flushed) {
        std::filesystem::remove(temporary, error);
        return flushed;
    }
    std::filesystem::rename(temporary, file_, error);
    if (error) {
        // The message is saved first because the remove below reuses `error` and overwrites it.
        const std::string why = error.message();
        std::filesystem::remove(temporary, error);
        return Error{"cannot rename " + path_text(temporary) + " to the journal: " + why};
    }
    (void)platform::flush_to_disk(folder);
    return success();
}

// Runs once per object, guarded by swept_ under mutex_, and only on entries just read under the
// lock. Entries of this process or of a live process are left alone. `changed` is only ever set,
// never cleared, so update can combine it with the caller's answer.
void FlashJournal::sweep_locked(std::vector<FlashEntry>& entries, bool& changed) {
    if (swept_) return;
    swept_ = true;
    const std::uint64_t own = processes_->own_id();
    for (FlashEntry& entry : entries) {
        if (entry.outcome != flash_outcome::kRunning || entry.pid == own || processes_->alive(entry.pid)) continue;
        entry.outcome = flash_outcome::kInterrupted;
        entry.cause = "ended";
        changed = true;
        log::error(kLogTarget, "The flash of {} drive {} ({}) by process {} started {} ended at {} % without an outcome",
                   entry.family, entry.drive, entry.identity, entry.pid, entry.started, entry.percent);
    }
}

template <class Change>
void FlashJournal::update(Change change) {
    // With an empty path no lock is taken and the change never runs, so writers change nothing and
    // readers get their empty defaults.
    if (file_.empty()) return;
    try {
        // This mutex orders this process's threads, and the DeviceLocks turn below orders
        // programs. The held turn lives to the end of the try block, so it covers the read, the
        // change and the write.
        std::lock_guard lock(mutex_);
        Result<std::unique_ptr<platform::DeviceLocks::Held>> turn =
            locks_ ? locks_->lock(kLockName, kLockWait) : Result<std::unique_ptr<platform::DeviceLocks::Held>>(nullptr);
        // A turn that does not come is logged, and the change still goes ahead.
        if (!turn) log::error(kLogTarget, "Writing the flash journal without its lock: {}", turn.error().message);
        std::vector<FlashEntry> entries = read_locked();
        bool changed = false;
        sweep_locked(entries, changed);
        // change is called first, so it runs even when the sweep already changed something;
        // written the other way round, || would skip it.
        changed = change(entries) || changed;
        if (!changed) return;
        if (Result<void> written = write_locked(entries); !written) {
            log::error(kLogTarget, "The flash journal {} cannot be written: {}", path_text(file_),
                       written.error().message);
        }
    } catch (const std::exception& failure) {
        log::error(kLogTarget, "The flash journal cannot be written: {}", failure.what());
    }
}

FlashJournal::Key FlashJournal::begin(FlashEntry entry) {
    // Whatever the caller put in pid, started, outcome and cause is overwritten; without a
    // processes_ object the pid is 0.
    entry.pid = processes_ ? processes_->own_id() : 0;
    entry.started = utc_now();
    entry.outcome = std::string(flash_outcome::kRunning);
    entry.cause.clear();
    Key key{entry.started, entry.pid, entry.drive};
    update([&](std::vector<FlashEntry>& entries) {
        entries.push_back(entry);
        return true;
    });
    // The Key is returned even when the journal is disabled or the write fails; progress or finish
    // with it then find nothing to change.
    return key;
}

// Only the newest matching entry changes, and an unknown Key leaves the file unwritten. "not
// responding" turns back into "running", while any other outcome, such as "updated", stays as it
// is.
void FlashJournal::progress(const Key& key, std::uint32_t percent) {
    update([&](std::vector<FlashEntry>& entries) {
        for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
            if (!same_flash(*entry, key)) continue;
            entry->percent = percent;
            if (entry->outcome == flash_outcome::kNotResponding) entry->outcome = std::string(flash_outcome::kRunning);
            return true;
        }
        return false;
    });
}

// Outcome, percent and cause are set as given, so an empty cause clears an earlier one and json_of
// then leaves it out.
void FlashJournal::finish(const Key& key, std::string_view outcome, std::uint32_t percent, std::string_view cause) {
    update([&](std::vector<FlashEntry>& entries) {
        for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
            if (!same_flash(*entry, key)) continue;
            entry->outcome = std::string(outcome);
            entry->percent = percent;
            entry->cause = std::string(cause);
            return true;
        }
        return false;
    });
}

// Counts inside the change and answers that count after update returns: 0 when the journal is
// disabled or empty, and the in-memory count even if the write then fails.
int FlashJournal::abandon(std::string_view cause) {
    int abandoned = 0;
    update([&](std::vector<FlashEntry>& entries) {
        const std::uint64_t own = processes_->own_id();
        for (FlashEntry& entry : entries) {
            if (entry.pid != own || entry.outcome != flash_outcome::kRunning) continue;
            entry.outcome = std::string(flash_outcome::kInterrupted);
            entry.cause = std::string(cause);
            ++abandoned;
        }
        return abandoned > 0;
    });
    return abandoned;
}

// Returns a copy taken under the lock. The change answers false, so the file is written only if
// the sweep changed something.
std::vector<FlashEntry> FlashJournal::entries() {
    std::vector<FlashEntry> found;
    update([&](std::vector<FlashEntry>& entries) {
        found = entries;
        return false;
    });
    return found;
}

// Searches from the newest entry, so the latest flash whose family, drive and identity all match
// exactly wins.
std::optional<FlashEntry> FlashJournal::last(std::string_view family, char drive, std::string_view identity) {
    std::optional<FlashEntry> found;
    update([&](std::vector<FlashEntry>& entries) {
        for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
            if (entry->family == family && entry->drive == drive && entry->identity == identity) {
                found = *entry;
                break;
            }
        }
        return false;
    });
    return found;
}

}  // namespace tolk::devices
