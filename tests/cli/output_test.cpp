// What the command line prints as a flash goes on, with the flash's clock
// given by the test (no waiting): the redrawn line, the lines on a pipe after
// a quiet spell, the JSON heartbeats, the --log file's stamps.
#include "cli/output.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tolk::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A stream whose bytes the test reads back.
class Captured {
public:
    Captured() : file_(std::tmpfile()) {}
    ~Captured() { std::fclose(file_); }
    Captured(const Captured&) = delete;
    Captured& operator=(const Captured&) = delete;

    std::FILE* file() const { return file_; }
    std::string text() const {
        std::fflush(file_);
        std::rewind(file_);
        std::string text;
        char buffer[4096];
        while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, file_)) text.append(buffer, got);
        return text;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> lines;
        std::string all = text();
        for (std::size_t at = 0; at < all.size();) {
            const std::size_t end = all.find('\n', at);
            if (end == std::string::npos) {
                lines.push_back(all.substr(at));
                break;
            }
            lines.push_back(all.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }

private:
    std::FILE* file_;
};

OutputStyle style(bool json, bool terminal, std::function<int()> columns, bool stamped,
                  std::function<std::chrono::system_clock::time_point()> wall_clock) {
    OutputStyle style;
    style.json = json;
    style.terminal = terminal;
    style.columns = std::move(columns);
    style.stamped = stamped;
    style.wall_clock = std::move(wall_clock);
    return style;
}

FlashOutcome outcome(const Device& device, bool updated) {
    FlashOutcome outcome;
    outcome.device = device;
    outcome.updated = updated;
    return outcome;
}

const Device kBody{.drive = 'E', .family = ipc::Family::guitar_body, .identity = "R73_9E16_245K", .firmware = "3.3.0"};

FlashTime at(std::chrono::milliseconds elapsed, int percent, std::chrono::milliseconds still_for = 0ms) {
    return FlashTime{.elapsed = elapsed, .still_for = still_for, .percent = percent, .left = std::nullopt};
}

// Not on a terminal: nothing while tenths come, a line after 10 s without
// one, then one every 30 s.
TEST(PipeOutput, SaysTheFlashGoesOnAfterTenQuietSecondsThenEveryThirty) {
    Captured out;
    Captured err;
    auto output = make_output({}, out.file(), err.file());
    output->status(kBody, "UPDATING");
    output->progress(kBody, at(0ms, 0));
    output->progress(kBody, at(400ms, 10));
    output->progress(kBody, at(800ms, 20));
    for (int second = 1; second <= 60; ++second) {
        output->tick(kBody, at(std::chrono::seconds(second), 20, std::chrono::seconds(second) - 800ms));
    }
    EXPECT_THAT(out.lines(),
                ElementsAre("Flashing the guitar body on drive E (R73_9E16_245K) to firmware 3.3.0; keep it plugged in.",
                            "E: 0 %", "E: 10 %", "E: 20 %",
                            "E: 20 %, no progress for 10 s: still flashing, keep it plugged in",
                            "E: 20 %, no progress for 40 s: still flashing, keep it plugged in"));
    EXPECT_EQ(err.text(), "");
}

// --json: a heartbeat every 5 s of the flash, the clock starting again with
// a second attempt; every line carries the time and the device.
TEST(JsonOutput, HeartbeatEveryFiveSecondsAndTheDeviceOnEveryLine) {
    Captured out;
    Captured err;
    const auto wall = [] { return std::chrono::system_clock::time_point(1'781'437'565'123ms); };
    auto output = make_output(style(true, false, nullptr, false, wall), out.file(), err.file());
    output->started(Command::update, ipc::Family::guitar_body);
    output->status(kBody, "UPDATING");
    for (int second = 1; second <= 11; ++second) output->tick(kBody, at(std::chrono::seconds(second), 40));
    output->retry(kBody, 2, 99);
    for (int second = 1; second <= 5; ++second) output->tick(kBody, at(std::chrono::seconds(second), 3));

    std::vector<nlohmann::json> lines;
    for (const std::string& line : out.lines()) {
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(lines.size(), 6u) << out.text();
    EXPECT_EQ(lines[0], (nlohmann::json{{"event", "start"}, {"time", "2026-06-14T11:46:05.123Z"}, {"schema", 1},
                                        {"command", "update"}, {"family", "body"}}));
    std::vector<std::string> events;
    for (const auto& line : lines) {
        events.push_back(line["event"]);
        EXPECT_EQ(line["time"], "2026-06-14T11:46:05.123Z");
        if (line["event"] == "start") continue;
        EXPECT_EQ(line["drive"], "E");
        EXPECT_EQ(line["family"], "body");
        EXPECT_EQ(line["identity"], "R73_9E16_245K");
        EXPECT_EQ(line["firmware"], "3.3.0");
    }
    EXPECT_THAT(events, ElementsAre("start", "status", "heartbeat", "heartbeat", "retry", "heartbeat"));
    EXPECT_EQ(lines[2]["elapsed_s"], 5.0);
    EXPECT_EQ(lines[3]["elapsed_s"], 10.0);
    EXPECT_EQ(lines[3]["percent"], 40);
    EXPECT_EQ(lines[4]["attempt"], 2);
    EXPECT_EQ(lines[4]["percent"], 99);
    EXPECT_EQ(lines[5]["elapsed_s"], 5.0) << "the second attempt's own clock";
}

// A terminal: the line shows the elapsed time, then that the flash goes on
// once it has not moved for 10 s; it is cut to the width the terminal has
// at each redraw, spaces included, so a narrowed terminal never wraps it.
TEST(TerminalOutput, RedrawFollowsTheWidthAndSaysTheFlashGoesOn) {
    Captured out;
    Captured err;
    int columns = 120;
    auto output = make_output(style(false, true, [&] { return columns; }, false, nullptr), out.file(), err.file());
    output->progress(kBody, at(2s, 40));
    output->tick(kBody, at(13s, 40, 11s));
    columns = 30;
    output->tick(kBody, at(14s, 40, 12s));
    const std::string text = out.text();
    std::vector<std::string> drawings;
    for (std::size_t at = text.find('\r'); at != std::string::npos;) {
        const std::size_t next = text.find('\r', at + 1);
        drawings.push_back(text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next;
    }
    ASSERT_EQ(drawings.size(), 3u) << text;
    EXPECT_EQ(drawings[0], "E:  40 % [########------------]  2 s");
    EXPECT_EQ(drawings[1],
              "E:  40 % [########------------]  13 s  no progress for 11 s: still flashing, keep it plugged in");
    EXPECT_EQ(drawings[2], "E:  40 % [########-----------");
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line, redrawn";
}

// The --log file: every line after its UTC time; a hang-up silences the
// terminal, not the file.
TEST(LogFileOutput, StampedLinesGoOnAfterTheTerminalIsGone) {
    Captured screen;
    Captured log;
    const auto wall = [] { return std::chrono::system_clock::time_point(1'781'437'565'123ms); };
    auto output = both_outputs(make_output({}, screen.file(), screen.file()),
                               make_output(style(false, false, nullptr, true, wall), log.file(), log.file()));
    output->status(kBody, "CONNECTED");
    output->silence();
    FlashOutcome failed = outcome(kBody, false);
    failed.status = "FAILED_DEVICE_DISCONNECTED";
    failed.in_update_mode = true;
    failed.percent = 40;
    output->outcome(failed);
    output->waiting_next(ipc::Family::guitar_body, {outcome(kBody, true), failed});
    EXPECT_EQ(screen.text(), "Found a guitar body on drive E (R73_9E16_245K).\n");
    EXPECT_THAT(log.lines(),
                ElementsAre("2026-06-14T11:46:05Z Found a guitar body on drive E (R73_9E16_245K).",
                            "2026-06-14T11:46:05Z Failed: the update of the guitar body on drive E (R73_9E16_245K) "
                            "to firmware 3.3.0 failed (the flash failed at 40 %); it is still in update mode: update "
                            "it again.",
                            "2026-06-14T11:46:05Z 1 updated, 1 failed; waiting for the next guitar body..."));
}

}  // namespace
}  // namespace tolk::cli
