// What tolk-updater-cli prints: on a terminal one progress line redrawn in
// place, elsewhere one line per ten percent; or, with --json, one JSON object
// per line (the same on every system). Results go to standard output;
// notices (interruption, errors) to standard error.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/backend.hpp"
#include "ipc/dispatcher.hpp"

namespace tolk::cli {

// How one device's update ended.
struct FlashOutcome {
    char drive = 'A';
    ipc::Family family = ipc::Family::guitar_body;
    bool updated = false;
    // The last status the update sent: UPDATED, FAILED_DEVICE_DISCONNECTED,
    // or UPDATING when the flash ended short of 100 % without a status.
    std::string status;
    int percent = 0;                     // the last percentage heard
    std::chrono::milliseconds took{0};   // from UPDATING to the end
    std::string finished_at;             // UTC, RFC 3339 to the second
};

class Output {
public:
    virtual ~Output() = default;
    virtual void waiting(ipc::Family family, std::optional<char> drive) = 0;
    virtual void status(char drive, ipc::Family family, std::string_view status) = 0;
    // `left`: the time left once it can be estimated.
    virtual void progress(char drive, ipc::Family family, int percent, std::optional<std::chrono::seconds> left) = 0;
    virtual void outcome(const FlashOutcome& outcome) = 0;
    virtual void summary(const std::vector<FlashOutcome>& outcomes) = 0;
    virtual void devices(const std::vector<devices::DeviceSeen>& seen) = 0;
    // A message for the person on standard error (after ending a redrawn line).
    virtual void notice(std::string_view text) = 0;
};

struct OutputStyle {
    bool json = false;
    bool quiet = false;
    bool terminal = false;  // redraw one line in place
    int columns = 0;        // the terminal's width; 0: unknown (80)
    bool colour = false;
};

std::unique_ptr<Output> make_output(const OutputStyle& style, std::FILE* results, std::FILE* notices);

// The words for a family in sentences ("guitar body", "receiver").
std::string_view family_words(ipc::Family family);

}  // namespace tolk::cli
