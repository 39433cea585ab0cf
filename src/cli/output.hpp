// What tolk-updater-cli prints: on a terminal one progress line redrawn in
// place, elsewhere one line per ten percent; or, with --json, one JSON object
// per line (the same on every system, schema in the README). Results go to
// standard output; notices (interruption, errors) to standard error. With
// --log the lines for people are also appended to a file, each with its time.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.hpp"
#include "devices/backend.hpp"
#include "ipc/dispatcher.hpp"

namespace tolk::cli {

// The version of the JSON lines' layout, on their first line.
inline constexpr int kJsonSchema = 1;

// The device a line is about.
struct Device {
    char drive = 'A';
    ipc::Family family = ipc::Family::guitar_body;
    std::string identity;  // the identity code it reported; empty: not known
    std::string firmware;  // the firmware version the update writes; empty: not known
};

// How one device's update ended.
struct FlashOutcome {
    Device device;
    bool updated = false;
    // The last status the update sent: UPDATED, FAILED_DEVICE_DISCONNECTED,
    // or UPDATING when the flash ended short of 100 % without a status.
    std::string status;
    // Still plugged in and in update mode after the update (a failed device
    // is then not disconnected: it can be flashed again).
    bool in_update_mode = false;
    int percent = 0;                     // the highest percentage reached
    std::chrono::milliseconds took{0};   // from UPDATING (or the second attempt) to the end
    std::string finished_at;             // UTC, ISO 8601 to the second
};

// A running flash, as the session's clock sees it.
struct FlashTime {
    std::chrono::milliseconds elapsed{0};   // since this attempt began
    std::chrono::milliseconds still_for{0};  // since the percentage last moved
    int percent = 0;
    std::optional<std::chrono::seconds> left;  // once it can be estimated
};

class Output {
public:
    virtual ~Output() = default;
    // The command starts (JSON: the first line, with the schema's version).
    virtual void started(Command command, std::optional<ipc::Family> family) = 0;
    virtual void waiting(ipc::Family family, std::optional<char> drive) = 0;
    // watch, between devices: the count so far and the wait for the next.
    virtual void waiting_next(ipc::Family family, const std::vector<FlashOutcome>& so_far) = 0;
    virtual void status(const Device& device, std::string_view status) = 0;
    virtual void progress(const Device& device, const FlashTime& time) = 0;
    // A tick of the clock while a flash runs (every second), moved or not.
    virtual void tick(const Device& device, const FlashTime& time) = 0;
    // The first attempt stopped at `percent` without an error: one more.
    virtual void retry(const Device& device, int attempt, int percent) = 0;
    virtual void outcome(const FlashOutcome& outcome) = 0;
    virtual void summary(const std::vector<FlashOutcome>& outcomes) = 0;
    virtual void devices(const std::vector<devices::DeviceSeen>& seen) = 0;
    // A device of the other family, which this command leaves alone.
    virtual void other_family(char drive, ipc::Family found, ipc::Family wanted) = 0;
    // A message for the person on standard error (after ending a redrawn line).
    virtual void notice(std::string_view text) = 0;

    // The terminal is gone (SIGHUP): nothing more is written there, so that
    // no write can fail loudly (a --log file goes on).
    virtual void silence() { silent_ = true; }

protected:
    // Writes and flushes, unless silenced.
    void write(std::FILE* stream, std::string_view text) const;

private:
    bool silent_ = false;
};

struct OutputStyle {
    bool json = false;
    bool quiet = false;
    bool terminal = false;  // redraw one line in place
    // The terminal's width now (asked at every redraw: it follows a
    // resize); none or 0: unknown (80).
    std::function<int()> columns;
    bool colour = false;
    bool stamped = false;   // every line begins with its UTC time (the --log file)
    // The wall clock of the time stamps (a test sets its own).
    std::function<std::chrono::system_clock::time_point()> wall_clock;
};

std::unique_ptr<Output> make_output(const OutputStyle& style, std::FILE* results, std::FILE* notices);
// Both: every call goes to `first` and to `second` (the --log file's); a
// silence only to `first`.
std::unique_ptr<Output> both_outputs(std::unique_ptr<Output> first, std::unique_ptr<Output> second);

// The words for a family in sentences ("guitar body", "receiver").
std::string_view family_words(ipc::Family family);

// ISO 8601 UTC: "2026-12-14T11:46:05Z", or with milliseconds
// "2026-12-14T11:46:05.123Z".
std::string utc_text(std::chrono::system_clock::time_point time, bool milliseconds);

}  // namespace tolk::cli
