#include "cli/output.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/options.hpp"
#include "devices/family.hpp"

namespace tolk::cli {
namespace {

// Keys in the order written: "event" first.
using Json = nlohmann::ordered_json;

constexpr int kDefaultColumns = 80;
constexpr int kBarWidth = 20;

std::string drive_text(char drive) { return std::string(1, drive); }

std::string seconds_text(std::chrono::milliseconds took) { return fmt::format("{:.1f} s", std::chrono::duration<double>(took).count()); }

std::string left_text(std::chrono::seconds left) {
    if (left.count() < 60) return fmt::format("about {} s left", std::max<long long>(1, left.count()));
    return fmt::format("about {} min left", (left.count() + 59) / 60);
}

std::string failure_words(const FlashOutcome& outcome) {
    if (outcome.status == devices::device_state::kUpdating) {
        return fmt::format("the flash ended at {} % without finishing", outcome.percent);
    }
    return fmt::format("{} at {} %", outcome.status, outcome.percent);
}

void write(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

class JsonOutput final : public Output {
public:
    JsonOutput(std::FILE* results, std::FILE* notices, bool quiet)
        : results_(results), notices_(notices), quiet_(quiet) {}

    void waiting(ipc::Family, std::optional<char>) override {}
    void status(char drive, ipc::Family family, std::string_view status) override {
        if (quiet_) return;
        line({{"event", "status"}, {"drive", drive_text(drive)}, {"family", family_name(family)}, {"status", status}});
    }
    void progress(char drive, ipc::Family family, int percent, std::optional<std::chrono::seconds>) override {
        if (quiet_) return;
        line({{"event", "progress"}, {"drive", drive_text(drive)}, {"family", family_name(family)}, {"percent", percent}});
    }
    void outcome(const FlashOutcome& outcome) override { line(describe(outcome, "outcome")); }
    void summary(const std::vector<FlashOutcome>& outcomes) override {
        Json updated = Json::array();
        Json failed = Json::array();
        for (const FlashOutcome& outcome : outcomes) {
            Json entry = describe(outcome, nullptr);
            (outcome.updated ? updated : failed).push_back(std::move(entry));
        }
        line({{"event", "summary"}, {"updated", std::move(updated)}, {"failed", std::move(failed)}});
    }
    void devices(const std::vector<devices::DeviceSeen>& seen) override {
        for (const devices::DeviceSeen& device : seen) {
            Json described = {{"event", "device"},
                              {"drive", drive_text(device.drive)},
                              {"family", device.family ? Json(family_name(*device.family)) : Json(nullptr)},
                              {"identity", device.identity}};
            if (device.last_flash) {
                described["last_flash"] = {{"outcome", device.last_flash->outcome},
                                           {"percent", device.last_flash->percent}};
            }
            line(described);
        }
    }
    void notice(std::string_view text) override { write(notices_, fmt::format("{}\n", text)); }

private:
    static Json describe(const FlashOutcome& outcome, const char* event) {
        Json described = {{"drive", drive_text(outcome.drive)},
                          {"family", family_name(outcome.family)},
                          {"result", outcome.updated ? "updated" : "failed"},
                          {"status", outcome.status},
                          {"percent", outcome.percent},
                          {"seconds", std::chrono::duration<double>(outcome.took).count()},
                          {"finished", outcome.finished_at}};
        if (event == nullptr) return described;
        Json tagged = {{"event", event}};
        tagged.update(described);
        return tagged;
    }
    void line(const Json& object) {
        // Non-ASCII escaped: the same bytes whatever the console's code page.
        write(results_, object.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n");
    }

    std::FILE* results_;
    std::FILE* notices_;
    bool quiet_;
};

// Words for people: a redrawn line on a terminal, plain lines elsewhere.
class TextOutput final : public Output {
public:
    TextOutput(const OutputStyle& style, std::FILE* results, std::FILE* notices)
        : style_(style), results_(results), notices_(notices) {}

    void waiting(ipc::Family family, std::optional<char> drive) override {
        if (style_.quiet) return;
        say(drive ? fmt::format("Waiting for a {} in update mode on drive {}...", family_words(family), *drive)
                  : fmt::format("Waiting for a {} in update mode...", family_words(family)));
    }
    void status(char drive, ipc::Family family, std::string_view status) override {
        if (style_.quiet) return;
        held_zero_ = false;
        reached_ = 0;
        if (status == devices::device_state::kUpdating) {
            last_tenth_ = -1;
            say(fmt::format("Flashing the {} on drive {}; keep it plugged in.", family_words(family), drive));
        } else if (status == devices::device_state::kConnected || status == devices::device_state::kFailedDeviceConnected) {
            say(fmt::format("Found a {} on drive {}.", family_words(family), drive));
        }
    }
    void progress(char drive, ipc::Family family, int percent, std::optional<std::chrono::seconds> left) override {
        if (style_.quiet) return;
        // A fall to 0 is either the failure's reset of the bar (the outcome
        // follows and says how far the flash came) or a new attempt (more
        // progress follows): held until the next report tells which.
        if (percent == 0 && reached_ > 0) {
            held_zero_ = true;
            reached_ = 0;
            return;
        }
        if (held_zero_) {
            held_zero_ = false;
            progress(drive, family, 0, std::nullopt);
        }
        reached_ = std::max(reached_, percent);
        if (style_.terminal) {
            redraw(drive, percent, left);
            return;
        }
        const int tenth = percent / 10;
        if (tenth == last_tenth_) return;
        last_tenth_ = tenth;
        say(left ? fmt::format("{}: {} % ({})", drive, tenth * 10, left_text(*left))
                 : fmt::format("{}: {} %", drive, tenth * 10));
    }
    void outcome(const FlashOutcome& outcome) override {
        end_line();
        const std::string word = outcome.updated ? coloured("Updated", "32") : coloured("Failed", "31");
        if (outcome.updated) {
            write(results_, fmt::format("{}: the {} on drive {} was updated in {}.\n", word,
                                        family_words(outcome.family), outcome.drive, seconds_text(outcome.took)));
        } else {
            write(results_, fmt::format("{}: the update of the {} on drive {} failed ({}); the device needs another "
                                        "update.\n",
                                        word, family_words(outcome.family), outcome.drive, failure_words(outcome)));
        }
    }
    void summary(const std::vector<FlashOutcome>& outcomes) override {
        end_line();
        const auto updated = std::ranges::count_if(outcomes, [](const FlashOutcome& o) { return o.updated; });
        std::string text = fmt::format("Summary: {} updated, {} failed.\n", updated,
                                       static_cast<long>(outcomes.size()) - updated);
        for (const FlashOutcome& outcome : outcomes) {
            text += fmt::format("  {} {}  {}  {}  {}\n", outcome.drive, family_name(outcome.family),
                                outcome.updated ? "updated" : "failed ", outcome.finished_at,
                                seconds_text(outcome.took));
        }
        write(results_, text);
    }
    void devices(const std::vector<devices::DeviceSeen>& seen) override {
        if (seen.empty()) {
            say("No device in update mode.");
            return;
        }
        std::string text;
        for (const devices::DeviceSeen& device : seen) {
            text += fmt::format("{}  {:<8}  {}", device.drive,
                                device.family ? family_name(*device.family) : std::string_view("-"), device.identity);
            if (device.last_flash) text += fmt::format("  last update stopped at {} %", device.last_flash->percent);
            text += '\n';
        }
        write(results_, text);
    }
    void notice(std::string_view text) override {
        end_line();
        write(notices_, fmt::format("{}\n", text));
    }

private:
    std::string coloured(std::string_view text, std::string_view code) const {
        if (!style_.colour) return std::string(text);
        return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
    }
    void say(std::string_view text) {
        end_line();
        write(results_, fmt::format("{}\n", text));
    }
    // One line, never wider than the terminal, drawn over the last one.
    void redraw(char drive, int percent, std::optional<std::chrono::seconds> left) {
        const int filled = std::clamp(percent, 0, 100) * kBarWidth / 100;
        std::string text = fmt::format("{}: {:>3} % [{}{}]", drive, percent, std::string(filled, '#'),
                                       std::string(kBarWidth - filled, '-'));
        if (left) text += "  " + left_text(*left);
        const std::size_t width = static_cast<std::size_t>((style_.columns > 0 ? style_.columns : kDefaultColumns) - 1);
        if (text.size() > width) text.resize(width);
        const std::size_t drawn = text.size();
        // Spaces over whatever the last drawing left beyond this one.
        if (drawn_ > drawn) text.append(drawn_ - drawn, ' ');
        write(results_, "\r" + text);
        drawn_ = drawn;
        line_open_ = true;
    }
    void end_line() {
        if (!line_open_) return;
        write(results_, "\n");
        line_open_ = false;
        drawn_ = 0;
    }

    OutputStyle style_;
    std::FILE* results_;
    std::FILE* notices_;
    int last_tenth_ = -1;
    int reached_ = 0;         // the highest percentage since the last fall to 0
    bool held_zero_ = false;  // a fall to 0 not shown yet
    bool line_open_ = false;
    std::size_t drawn_ = 0;
};

}  // namespace

std::string_view family_words(ipc::Family family) {
    return family == ipc::Family::guitar_body ? "guitar body" : "receiver";
}

std::unique_ptr<Output> make_output(const OutputStyle& style, std::FILE* results, std::FILE* notices) {
    if (style.json) return std::make_unique<JsonOutput>(results, notices, style.quiet);
    return std::make_unique<TextOutput>(style, results, notices);
}

}  // namespace tolk::cli
