#include "cli/options.hpp"

#include <cctype>
#include <cmath>
#include <sstream>

#include <CLI/CLI.hpp>

#include "log/log.hpp"

namespace tolk::cli {
namespace {

constexpr std::string_view kDescription =
    "Updates TOLK guitar bodies and receivers in update mode from the command line.";

constexpr std::string_view kFooter = R"(Examples:
  tolk-updater-cli list
  tolk-updater-cli update body --wait 60
  tolk-updater-cli update receiver --drive F --json
  tolk-updater-cli watch body

Exit status: 0 updated (watch: every flashed device updated), 1 an update
failed, 2 usage error, 3 no device within --wait, 4 the device is being
updated by another program, 130 update interrupted while no flash ran, 740
(Windows) the guitar body's preparation needs an administrator console.)";

// A family's name, in any case.
std::optional<ipc::Family> find_family(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text == "body") return ipc::Family::guitar_body;
    if (text == "receiver") return ipc::Family::receiver;
    return std::nullopt;
}

}  // namespace

std::string_view family_name(ipc::Family family) { return family == ipc::Family::guitar_body ? "body" : "receiver"; }

Parsed parse_options(int argc, const char* const* argv, std::string_view version) {
    CLI::App app{std::string(kDescription), "tolk-updater-cli"};
    app.footer(std::string(kFooter));
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string(version));

    Options options;
    bool json = false;
    bool quiet = false;
    std::string log_level;
    auto add_common = [&](CLI::App& command) {
        command.add_flag("--json", json, "one JSON object per line on standard output");
        command.add_flag("-q,--quiet", quiet, "only the outcome of each device and the summary");
        command.add_option("--log-level", log_level,
                           "what the log writes on standard error: off, error, warn, info, debug, trace "
                           "(or a TOLK_LOG filter); default error")
            ->check([](const std::string& text) -> std::string {
                const Result<log::Filter> filter = log::Filter::parse(text);
                return filter ? std::string() : filter.error().message;
            });
    };
    add_common(app);

    std::string family;
    auto add_family = [&](CLI::App& command) {
        command.add_option("family", family, "body (the guitar body) or receiver")
            ->required()
            ->check([](const std::string& text) -> std::string {
                if (find_family(text)) return {};
                return "unknown family '" + text + "': use body or receiver";
            });
    };

    CLI::App* list = app.add_subcommand("list", "devices in update mode now: drive, family, identity code");
    add_common(*list);

    CLI::App* update = app.add_subcommand("update", "wait for one device of the family, flash it, end");
    add_family(*update);
    std::string drive;
    update->add_option("--drive", drive, "only the device on this drive letter (A to Z)")
        ->check([](const std::string& text) -> std::string {
            if (text.size() == 1 && std::isalpha(static_cast<unsigned char>(text[0]))) return {};
            return "a drive is one letter, A to Z";
        });
    double seconds = -1;
    update->add_option("--wait", seconds, "give up after this many seconds without a device (default: no limit)")
        ->check(CLI::Range(0.0, 1e6));
    add_common(*update);

    CLI::App* watch = app.add_subcommand(
        "watch", "flash every device of the family that is plugged in, one after another, until interrupted");
    add_family(*watch);
    add_common(*watch);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        std::ostringstream out;
        std::ostringstream err;
        const int status = app.exit(error, out, err);
        if (status == 0) return Finished{0, out.str()};
        return Finished{exit_status::kUsage, err.str()};
    }

    if (*list) options.command = Command::list;
    if (*update) options.command = Command::update;
    if (*watch) options.command = Command::watch;
    if (!family.empty()) options.family = *find_family(family);
    if (!drive.empty()) options.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
    if (seconds >= 0) options.wait = std::chrono::milliseconds(std::llround(seconds * 1000));
    options.json = json;
    options.quiet = quiet;
    if (!log_level.empty()) options.log_level = log_level;
    return options;
}

}  // namespace tolk::cli
