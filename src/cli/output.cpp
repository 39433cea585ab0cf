/*
 * Turns the updater's events into what the command line prints: one JSON object per line, or
 * sentences for people, with BothOutputs handing every event to two outputs in turn. make_output()
 * picks the JSON or the text form from the style. Every piece goes through Output::write(), which
 * drops all text once the output is silenced and flushes after each piece. TextOutput keeps
 * per-flash state that status(kUpdating) and retry() reset: the last tenth said, the highest
 * percentage, a held fall to 0, and whether a redrawn bar line is open. That state is shared by
 * all calls, so it follows one flash at a time.
 */
#include "cli/output.hpp"

#include <algorithm>
#include <ctime>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devices/family.hpp"

namespace tolk::cli {
namespace {

namespace state = devices::device_state;
using namespace std::chrono_literals;

// Keys in the order written: "event" first.
using Json = nlohmann::ordered_json;

// Used when no columns callback is set, or when it reports 0 or less.
constexpr int kDefaultColumns = 80;
// Each '#' of the bar stands for 5 %.
constexpr int kBarWidth = 20;
// A flash whose percentage has not moved for this long is said to go on.
constexpr std::chrono::seconds kStillAfter{10};
// Not on a terminal: a line after this much quiet, then after every kQuietRepeat.
constexpr std::chrono::seconds kQuietFirst{10};
// Off a terminal, with the last line at 20 s, quiet lines follow at 30 s, then at 60 s and 90 s.
constexpr std::chrono::seconds kQuietRepeat{30};
// --json: a heartbeat this often during a flash.
constexpr std::chrono::seconds kHeartbeatEvery{5};

std::string drive_text(char drive) { return std::string(1, drive); }

// 12345 ms gives "12.3 s".
std::string seconds_text(std::chrono::milliseconds took) {
    return fmt::format("{:.1f} s", std::chrono::duration<double>(took).count());
}

// Truncates toward zero, so 59999 ms gives 59.
long long whole_seconds(std::chrono::milliseconds time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time).count();
}

// Below a minute it never says less than 1 s, so 0 gives "about 1 s". Longer times round to the
// nearest minute: 89 s gives (89 + 30) / 60 = 1 min, and 90 s gives 2 min.
std::string left_text(std::chrono::seconds left) {
    if (left.count() < 60) return fmt::format("about {} s left", std::max<long long>(1, left.count()));
    return fmt::format("about {} min left", (left.count() + 30) / 60);
}

std::string still_text(std::chrono::milliseconds still_for) {
    return fmt::format("no progress for {} s: still flashing, keep it plugged in", whole_seconds(still_for));
}

// "the guitar body on drive E (R73_9E16_245K)"
std::string device_words(const Device& device) {
    // Uses the words for people ("guitar body"), not the command-line name ("body").
    std::string text = fmt::format("the {} on drive {}", family_words(device.family), device.drive);
    if (!device.identity.empty()) text += fmt::format(" ({})", device.identity);
    return text;
}

// An unknown firmware gives an empty string, so the sentence simply lacks " to firmware ...".
std::string firmware_words(const Device& device) {
    return device.firmware.empty() ? std::string() : fmt::format(" to firmware {}", device.firmware);
}

// Three cases: still in the updating state means it ended unfinished; still in update mode means a
// failure; otherwise the raw status is named with the percentage reached.
std::string failure_words(const FlashOutcome& outcome) {
    if (outcome.status == state::kUpdating) {
        return fmt::format("the flash ended at {} % without finishing", outcome.percent);
    }
    // A device still there was not disconnected, whatever the status says.
    if (outcome.in_update_mode) return fmt::format("the flash failed at {} %", outcome.percent);
    return fmt::format("{} at {} %", outcome.status, outcome.percent);
}

// Every outcome not updated counts as failed.
std::string count_text(const std::vector<FlashOutcome>& outcomes) {
    const auto updated = std::ranges::count_if(outcomes, [](const FlashOutcome& o) { return o.updated; });
    return fmt::format("{} updated, {} failed", updated, static_cast<long>(outcomes.size()) - updated);
}

// A wall_clock in the style replaces the system clock for every time written.
std::chrono::system_clock::time_point wall_now(const OutputStyle& style) {
    return style.wall_clock ? style.wall_clock() : std::chrono::system_clock::now();
}

// Writes the JSON lines to `results` and plain notices to `notices`. Quiet mode drops only the
// status, progress and heartbeat lines.
class JsonOutput final : public Output {
public:
    JsonOutput(const OutputStyle& style, std::FILE* results, std::FILE* notices)
        : style_(style), results_(results), notices_(notices) {}

    void started(Command command, std::optional<ipc::Family> family) override {
        // ordered_json keeps insertion order, so "event", "time" and "schema" lead the line.
        Json line = {{"event", "start"}, {"time", now()}, {"schema", kJsonSchema}};
        line["command"] = command == Command::list ? "list" : command == Command::update ? "update" : "watch";
        line["family"] = family ? Json(family_name(*family)) : Json(nullptr);
        write_line(line);
    }
    // Waiting produces no JSON line.
    void waiting(ipc::Family, std::optional<char>) override {}
    void waiting_next(ipc::Family, const std::vector<FlashOutcome>&) override {}
    void status(const Device& device, std::string_view status) override {
        // The reset happens even in quiet mode, so each flash's first heartbeat waits until 5 s
        // have elapsed.
        if (status == state::kUpdating) last_heartbeat_ = 0ms;
        if (style_.quiet) return;
        Json line = about("status", device);
        line["status"] = status;
        write_line(line);
    }
    void progress(const Device& device, const FlashTime& time) override {
        if (style_.quiet) return;
        Json line = about("progress", device);
        line["percent"] = time.percent;
        write_line(line);
    }
    void tick(const Device& device, const FlashTime& time) override {
        // With the last heartbeat at 0 s, a tick at 4.9 s writes nothing and one at 5 s writes.
        // The next then comes at 10 s or later.
        if (style_.quiet || time.elapsed - last_heartbeat_ < kHeartbeatEvery) return;
        last_heartbeat_ = time.elapsed;
        Json line = about("heartbeat", device);
        line["elapsed_s"] = std::chrono::duration<double>(time.elapsed).count();
        line["percent"] = time.percent;
        write_line(line);
    }
    void retry(const Device& device, int attempt, int percent) override {
        // Back to 0, so after a retry the next heartbeat comes once elapsed reaches 5 s.
        last_heartbeat_ = 0ms;
        Json line = about("retry", device);
        line["attempt"] = attempt;
        line["percent"] = percent;
        write_line(line);
    }
    // Written even in quiet mode, as are the summary, devices, retry and other_family lines.
    void outcome(const FlashOutcome& outcome) override { write_line(describe(outcome, "outcome")); }
    void summary(const std::vector<FlashOutcome>& outcomes) override {
        Json updated = Json::array();
        Json failed = Json::array();
        for (const FlashOutcome& outcome : outcomes) {
            (outcome.updated ? updated : failed).push_back(describe(outcome, nullptr));
        }
        write_line({{"event", "summary"},
                    {"time", now()},
                    {"updated_count", updated.size()},
                    {"failed_count", failed.size()},
                    {"updated", std::move(updated)},
                    {"failed", std::move(failed)}});
    }
    // An empty list writes nothing. The identity is written as given, even when empty, unlike
    // device_fields(), which writes null for it.
    void devices(const std::vector<devices::DeviceSeen>& seen) override {
        for (const devices::DeviceSeen& device : seen) {
            Json described = {{"event", "device"},
                              {"time", now()},
                              {"drive", drive_text(device.drive)},
                              {"family", device.family ? Json(family_name(*device.family)) : Json(nullptr)},
                              {"identity", device.identity}};
            if (device.last_flash) {
                described["last_flash"] = {{"outcome", device.last_flash->outcome},
                                           {"percent", device.last_flash->percent}};
            }
            write_line(described);
        }
    }
    void other_family(char drive, ipc::Family found, ipc::Family wanted) override {
        write_line({{"event", "other_family"},
                    {"time", now()},
                    {"drive", drive_text(drive)},
                    {"family", family_name(found)},
                    {"wanted", family_name(wanted)}});
    }
    // Notices are plain text, not JSON, and go to the notices stream.
    void notice(std::string_view text) override { write(notices_, fmt::format("{}\n", text)); }

private:
    std::string now() const { return utc_text(wall_now(style_), true); }
    // An empty identity or firmware becomes JSON null.
    static Json device_fields(const Device& device) {
        return {{"drive", drive_text(device.drive)},
                {"family", family_name(device.family)},
                {"identity", device.identity.empty() ? Json(nullptr) : Json(device.identity)},
                {"firmware", device.firmware.empty() ? Json(nullptr) : Json(device.firmware)}};
    }
    // The event and time come first, then the device's keys merged after them.
    Json about(const char* event, const Device& device) const {
        Json line = {{"event", event}, {"time", now()}};
        line.update(device_fields(device));
        return line;
    }
    // With an event this is a full line; with nullptr it is only the device and result fields, for
    // nesting in the summary.
    Json describe(const FlashOutcome& outcome, const char* event) const {
        Json described = event != nullptr ? about(event, outcome.device) : device_fields(outcome.device);
        described["result"] = outcome.updated ? "updated" : "failed";
        described["status"] = outcome.status;
        described["in_update_mode"] = outcome.in_update_mode;
        described["percent"] = outcome.percent;
        described["seconds"] = std::chrono::duration<double>(outcome.took).count();
        described["finished"] = outcome.finished_at;
        return described;
    }
    // Compact, with non-ASCII characters escaped. The replace handler puts U+FFFD in place of
    // invalid UTF-8 instead of letting dump() throw.
    void write_line(const Json& object) {
        // Non-ASCII escaped: the same bytes whatever the console's code page.
        write(results_, object.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n");
    }

    OutputStyle style_;
    std::FILE* results_;
    std::FILE* notices_;
    // The elapsed time of the flash at the last heartbeat written.
    std::chrono::milliseconds last_heartbeat_{0};
};

// Words for people: a redrawn line on a terminal, plain lines elsewhere.
class TextOutput final : public Output {
public:
    TextOutput(const OutputStyle& style, std::FILE* results, std::FILE* notices)
        : style_(style), results_(results), notices_(notices) {}

    // Nothing is printed when a command starts.
    void started(Command, std::optional<ipc::Family>) override {}
    void waiting(ipc::Family family, std::optional<char> drive) override {
        if (style_.quiet) return;
        say(drive ? fmt::format("Waiting for a {} in update mode on drive {}...", family_words(family), *drive)
                  : fmt::format("Waiting for a {} in update mode...", family_words(family)));
    }
    void waiting_next(ipc::Family family, const std::vector<FlashOutcome>& so_far) override {
        if (style_.quiet) return;
        say(fmt::format("{}; waiting for the next {}...", count_text(so_far), family_words(family)));
    }
    void status(const Device& device, std::string_view status) override {
        if (style_.quiet) return;
        // Any status ends the held fall to 0 and the highest percentage. Only kUpdating restarts
        // the throttles and announces a flash; a found device gets one line, and other statuses
        // print nothing.
        held_zero_ = false;
        reached_ = 0;
        if (status == state::kUpdating) {
            start_flash();
            say(fmt::format("Flashing {}{}; keep it plugged in.", device_words(device), firmware_words(device)));
        } else if (status == state::kConnected || status == state::kFailedDeviceConnected) {
            say(fmt::format("Found a {} on drive {}{}.", family_words(device.family), device.drive,
                            device.identity.empty() ? std::string() : fmt::format(" ({})", device.identity)));
        }
    }
    void progress(const Device& device, const FlashTime& time) override {
        if (style_.quiet) return;
        // A fall to 0 is the failure's reset of the bar (the outcome follows
        // and says how far the flash came): held until the next report.
        if (time.percent == 0 && reached_ > 0) {
            held_zero_ = true;
            reached_ = 0;
            return;
        }
        // After 45 and then a 0, nothing is shown. If the next report is 3, a 0 is drawn first,
        // with no time left, and then the 3.
        if (held_zero_) {
            held_zero_ = false;
            FlashTime zero = time;
            zero.percent = 0;
            zero.left.reset();
            progress(device, zero);
        }
        reached_ = std::max(reached_, time.percent);
        if (style_.terminal) {
            redraw(device, time);
            return;
        }
        // Off a terminal one line is written per tenth: 37 gives "30 %", and 38 says nothing.
        // start_flash() sets last_tenth_ to -1, so the first report of a flash, even 0 %, is
        // printed.
        const int tenth = time.percent / 10;
        if (tenth == last_tenth_) return;
        last_tenth_ = tenth;
        // The quiet timer in tick() counts from this line.
        said_at_ = time.elapsed;
        said_still_ = false;
        say(time.left ? fmt::format("{}: {} % ({})", device.drive, tenth * 10, left_text(*time.left))
                      : fmt::format("{}: {} %", device.drive, tenth * 10));
    }
    void tick(const Device& device, const FlashTime& time) override {
        if (style_.quiet) return;
        if (style_.terminal) {
            redraw(device, time);
            return;
        }
        // Not on a terminal: a line only after a quiet spell.
        if (time.elapsed - said_at_ < (said_still_ ? kQuietRepeat : kQuietFirst)) return;
        said_at_ = time.elapsed;
        said_still_ = true;
        // After 10 s without movement the quiet line says so; otherwise it only gives the elapsed
        // time.
        if (time.still_for >= kStillAfter) {
            say(fmt::format("{}: {} %, {}", device.drive, time.percent, still_text(time.still_for)));
        } else {
            say(fmt::format("{}: {} % after {} s, still flashing", device.drive, time.percent,
                            whole_seconds(time.elapsed)));
        }
    }
    // The attempt number is not shown in the text.
    void retry(const Device& device, int, int percent) override {
        if (style_.quiet) return;
        start_flash();
        reached_ = 0;
        held_zero_ = false;
        say(fmt::format("{}: stopped at {} %; trying once more", device.drive, percent));
    }
    void outcome(const FlashOutcome& outcome) override {
        // Closes an open bar line so the result starts on its own line.
        end_line();
        // ANSI colours: 32 is green and 31 is red, used only when the style allows colour.
        const std::string word = outcome.updated ? coloured("Updated", "32") : coloured("Failed", "31");
        if (outcome.updated) {
            say_result(fmt::format("{}: {} was updated{} in {}.", word, device_words(outcome.device),
                                   firmware_words(outcome.device), seconds_text(outcome.took)));
        } else {
            say_result(fmt::format("{}: the update of {}{} failed ({}); {}.", word, device_words(outcome.device),
                                   firmware_words(outcome.device), failure_words(outcome),
                                   outcome.in_update_mode ? "it is still in update mode: update it again"
                                                          : "the device needs another update"));
        }
    }
    void summary(const std::vector<FlashOutcome>& outcomes) override {
        end_line();
        say_result(fmt::format("Summary: {}.", count_text(outcomes)));
        for (const FlashOutcome& outcome : outcomes) {
            // "failed " is padded to the width of "updated" so the following columns line up.
            say_result(fmt::format("  {}  {:<8}  {}  {}  {}  {}  {}", outcome.device.drive,
                                   family_name(outcome.device.family),
                                   outcome.device.identity.empty() ? "-" : outcome.device.identity,
                                   outcome.device.firmware.empty() ? "-" : outcome.device.firmware,
                                   outcome.updated ? "updated" : "failed ", outcome.finished_at,
                                   seconds_text(outcome.took)));
        }
    }
    void devices(const std::vector<devices::DeviceSeen>& seen) override {
        // Unlike JSON, an empty list is said in words.
        if (seen.empty()) {
            say("No device in update mode.");
            return;
        }
        for (const devices::DeviceSeen& device : seen) {
            std::string text = fmt::format("{}  {:<8}  {}", device.drive,
                                           device.family ? family_name(*device.family) : std::string_view("-"),
                                           device.identity);
            if (device.last_flash) text += fmt::format("  last update stopped at {} %", device.last_flash->percent);
            say_result(text);
        }
    }
    void other_family(char drive, ipc::Family found, ipc::Family wanted) override {
        // Goes through notice(), so it lands on the notices stream, stamped like the other lines.
        notice(fmt::format("A {} is on drive {}; this command updates {}.", family_words(found), drive,
                           wanted == ipc::Family::guitar_body ? "guitar bodies" : "receivers"));
    }
    void notice(std::string_view text) override {
        end_line();
        write(notices_, stamp(text));
    }

private:
    std::string coloured(std::string_view text, std::string_view code) const {
        if (!style_.colour) return std::string(text);
        return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
    }
    // The line as written: its time first in the --log file.
    std::string stamp(std::string_view text) const {
        // Unstamped text is the line and its newline only.
        if (!style_.stamped) return fmt::format("{}\n", text);
        return fmt::format("{} {}\n", utc_text(wall_now(style_), false), text);
    }
    // say() first closes a redrawn bar line; say_result() does not, and its callers call
    // end_line() themselves where needed.
    void say(std::string_view text) {
        end_line();
        write(results_, stamp(text));
    }
    void say_result(std::string_view text) { write(results_, stamp(text)); }
    // Resets the throttles for plain lines so a new flash, or a retry, says its first tenth at
    // once.
    void start_flash() {
        last_tenth_ = -1;
        said_at_ = 0ms;
        said_still_ = false;
    }
    int columns() const {
        const int columns = style_.columns ? style_.columns() : 0;
        return columns > 0 ? columns : kDefaultColumns;
    }
    // One line, never wider than the terminal now, drawn over the last one.
    void redraw(const Device& device, const FlashTime& time) {
        // The clamp bounds only the bar; the number shows the raw percentage. 47 % fills 47 * 20 /
        // 100 = 9 marks and leaves 11 dashes.
        const int percent = std::clamp(time.percent, 0, 100);
        const int filled = percent * kBarWidth / 100;
        std::string text = fmt::format("{}: {:>3} % [{}{}]  {} s", device.drive, time.percent,
                                       std::string(filled, '#'), std::string(kBarWidth - filled, '-'),
                                       whole_seconds(time.elapsed));
        // The "no progress" text only appears below 100 %; otherwise the time left is shown if
        // known.
        if (time.still_for >= kStillAfter && time.percent < 100) {
            text += "  " + still_text(time.still_for);
        } else if (time.left) {
            text += "  " + left_text(*time.left);
        }
        // One column less than the terminal, cut again on each drawing because the terminal may
        // have narrowed.
        const std::size_t width = static_cast<std::size_t>(columns() - 1);
        if (text.size() > width) text.resize(width);
        const std::size_t drawn = text.size();
        // Spaces over whatever the last drawing left beyond this one, never
        // past the width (a narrowed terminal would wrap them).
        const std::size_t cover = std::min(drawn_, width);
        // A previous drawing of 60 characters, a new one of 50 and a width of 79 give 10 spaces.
        // If the terminal has narrowed to 40, the width is 39 and nothing is padded past it.
        if (cover > drawn) text.append(cover - drawn, ' ');
        // "\r" returns to the start of the line so this drawing overwrites the last one.
        write(results_, "\r" + text);
        drawn_ = drawn;
        line_open_ = true;
    }
    // Writes the newline only when a bar line is open, and forgets its length so the next bar adds
    // no padding.
    void end_line() {
        if (!line_open_) return;
        write(results_, "\n");
        line_open_ = false;
        drawn_ = 0;
    }

    OutputStyle style_;
    std::FILE* results_;
    std::FILE* notices_;
    // -1: no tenth said yet in this flash.
    int last_tenth_ = -1;
    int reached_ = 0;         // the highest percentage since the last fall to 0
    bool held_zero_ = false;  // a fall to 0 not shown yet
    bool line_open_ = false;
    // The length of the last bar drawn, without its padding.
    std::size_t drawn_ = 0;
    std::chrono::milliseconds said_at_{0};  // not on a terminal: when the last line about this flash was written
    bool said_still_ = false;               // and it was a line about a quiet spell
};

// Forwards every event to the first output and then to the second.
class BothOutputs final : public Output {
public:
    BothOutputs(std::unique_ptr<Output> first, std::unique_ptr<Output> second)
        : first_(std::move(first)), second_(std::move(second)) {}

    void started(Command command, std::optional<ipc::Family> family) override {
        first_->started(command, family);
        second_->started(command, family);
    }
    void waiting(ipc::Family family, std::optional<char> drive) override {
        first_->waiting(family, drive);
        second_->waiting(family, drive);
    }
    void waiting_next(ipc::Family family, const std::vector<FlashOutcome>& so_far) override {
        first_->waiting_next(family, so_far);
        second_->waiting_next(family, so_far);
    }
    void status(const Device& device, std::string_view status) override {
        first_->status(device, status);
        second_->status(device, status);
    }
    void progress(const Device& device, const FlashTime& time) override {
        first_->progress(device, time);
        second_->progress(device, time);
    }
    void tick(const Device& device, const FlashTime& time) override {
        first_->tick(device, time);
        second_->tick(device, time);
    }
    void retry(const Device& device, int attempt, int percent) override {
        first_->retry(device, attempt, percent);
        second_->retry(device, attempt, percent);
    }
    void outcome(const FlashOutcome& outcome) override {
        first_->outcome(outcome);
        second_->outcome(outcome);
    }
    void summary(const std::vector<FlashOutcome>& outcomes) override {
        first_->summary(outcomes);
        second_->summary(outcomes);
    }
    void devices(const std::vector<devices::DeviceSeen>& seen) override {
        first_->devices(seen);
        second_->devices(seen);
    }
    void other_family(char drive, ipc::Family found, ipc::Family wanted) override {
        first_->other_family(drive, found, wanted);
        second_->other_family(drive, found, wanted);
    }
    void notice(std::string_view text) override {
        first_->notice(text);
        second_->notice(text);
    }
    // Only the first output is silenced; the second keeps writing.
    void silence() override { first_->silence(); }

private:
    std::unique_ptr<Output> first_;
    std::unique_ptr<Output> second_;
};

}  // namespace

// Once silenced, all text is dropped. Each piece is flushed at once, so a redrawn bar shows
// without waiting for a newline and the two streams keep their order.
void Output::write(std::FILE* stream, std::string_view text) const {
    if (silent_) return;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

std::string_view family_words(ipc::Family family) {
    return family == ipc::Family::guitar_body ? "guitar body" : "receiver";
}

// 1.5 s after the epoch gives "1970-01-01T00:00:01.500Z" with milliseconds, and
// "1970-01-01T00:00:01Z" without.
std::string utc_text(std::chrono::system_clock::time_point time, bool milliseconds) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                                   parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (milliseconds) {
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
        // The remainder is made non-negative, so a time before the epoch still shows 0 to 999: for
        // since = -1 this gives 999.
        text += fmt::format(".{:03}", ((since % 1000) + 1000) % 1000);
    }
    return text + "Z";
}

// JSON when the style asks for it; otherwise the text form, whose redrawing depends on
// style.terminal.
std::unique_ptr<Output> make_output(const OutputStyle& style, std::FILE* results, std::FILE* notices) {
    if (style.json) return std::make_unique<JsonOutput>(style, results, notices);
    return std::make_unique<TextOutput>(style, results, notices);
}

std::unique_ptr<Output> both_outputs(std::unique_ptr<Output> first, std::unique_ptr<Output> second) {
    return std::make_unique<BothOutputs>(std::move(first), std::move(second));
}

}  // namespace tolk::cli
