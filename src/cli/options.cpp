/*
 * Turns the command line into either Options to run with or a Finished text and status. Before
 * CLI11 sees anything, words() picks out the non-option words, so that `help [COMMAND]` is
 * answered here and a mistyped command gets its own message with a suggestion from nearest().
 * CLI11 then parses the list, update and watch subcommands. Each one, and the app itself, gets the
 * common options, and update and watch also get the family and --drive. Values are checked by
 * CLI11 check callbacks during the parse, and only afterwards are the kept strings turned into
 * typed fields.
 */
#include "cli/options.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <sstream>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "log/log.hpp"

namespace tolk::cli {
namespace {

// The CLI11 app name, and both the prefix and the help hint of every usage_error() message.
constexpr std::string_view kProgram = "tolk-updater-cli";

constexpr std::string_view kDescription =
    "Updates TOLK guitar bodies and receivers in update mode from the command line.";

// Printed with status 2 when the program is run with no arguments at all.
constexpr std::string_view kShortUsage = R"(Usage: tolk-updater-cli list
       tolk-updater-cli update body|receiver [--drive E] [--wait SECONDS]
       tolk-updater-cli watch body|receiver [--drive E]
Run 'tolk-updater-cli help' for the options and the exit statuses.
)";

// Appended by CLI11 below the option list of the top-level help.
constexpr std::string_view kFooter = R"(Examples:
  tolk-updater-cli list
  tolk-updater-cli update body --wait 60
  tolk-updater-cli update receiver --drive F --json
  tolk-updater-cli watch body
  tolk-updater-cli help update

Exit status:
  0    update: the device was updated; watch: every device it flashed was
       updated (or none was flashed); list: listed
  1    an update failed (watch: any of them), or the drives could not be read
  2    usage error (unknown command, option or family; no arguments)
  3    update: no device of the family within --wait
  4    the device is being updated by another program (watch: a device was
       refused and none failed)
  129  update: ended by SIGHUP (the terminal closed) while no flash ran
  130  update: interrupted (Ctrl+C) while no flash ran; a second Ctrl+C
       during a flash, at least 2 s after the first
  143  update: ended by SIGTERM while no flash ran
  740  (Windows) the guitar body's preparation needs an administrator console
An interruption during a flash lets the flash end first; the status is then
the flash's.)";

// Command words accepted before CLI11 parses, and the candidates for "did you mean". The check at
// the find is exact, so "LIST" is refused, but the suggestion is case-blind and offers 'list'.
constexpr std::array<std::string_view, 4> kCommands = {"list", "update", "watch", "help"};
constexpr std::array<std::string_view, 2> kFamilies = {"body", "receiver"};

// Each byte goes through unsigned char, because std::tolower on a negative char is undefined.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Edits (insertion, deletion, change, swap of two neighbours) from a to b,
// in any case. Bounded: only short words are compared.
std::size_t edits(std::string_view a_text, std::string_view b_text) {
    // Both words are cut to 64 characters, so the table is at most 65 by 65.
    const std::string a = lower(a_text.substr(0, 64));
    const std::string b = lower(b_text.substr(0, 64));
    // d[i][j] holds the edits between the first i characters of a and the first j of b, so the
    // answer sits at the bottom-right corner.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // A swap of neighbours counts as one edit. For "lsit" against "list", at i = j = 3 the
            // 'i' and 's' cross, and d[3][3] becomes d[1][1] + 1 = 1, so the total is 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The word of `known` nearest to `word` (at most 2 edits, or a start of it),
// if any.
template <std::size_t N>
std::optional<std::string_view> nearest(std::string_view word, const std::array<std::string_view, N>& known) {
    std::optional<std::string_view> best;
    // Starting at 3 lets only a candidate within 2 edits win. The strict < keeps the earliest word
    // of `known` when two candidates tie.
    std::size_t best_edits = 3;
    for (std::string_view candidate : known) {
        std::size_t distance = edits(word, candidate);
        // A typed start of at least two letters counts as one edit. "up" is 4 insertions from
        // "update", but it scores 1 and is offered.
        if (word.size() >= 2 && lower(candidate).starts_with(lower(word))) distance = std::min<std::size_t>(distance, 1);
        if (distance < best_edits) {
            best = candidate;
            best_edits = distance;
        }
    }
    return best;
}

template <std::size_t N>
std::string unknown_word(std::string_view what, std::string_view word, const std::array<std::string_view, N>& known,
                         std::string_view choices) {
    // With a near word the message offers it; otherwise it lists all the choices.
    if (const auto near = nearest(word, known)) return fmt::format("unknown {} '{}'; did you mean '{}'?", what, word, *near);
    return fmt::format("unknown {} '{}': use {}", what, word, choices);
}

// A family's name, in any case.
std::optional<ipc::Family> find_family(std::string_view text) {
    // Used both by the family check and by the later conversion, so "Body" and "RECEIVER" are
    // accepted.
    const std::string name = lower(text);
    if (name == "body") return ipc::Family::guitar_body;
    if (name == "receiver") return ipc::Family::receiver;
    return std::nullopt;
}

// Seconds for --wait: a finite number from 0 to a week.
std::optional<double> wait_seconds(std::string_view text) {
    double value = 0;
    // from_chars must consume the whole text, so "10s" and " 10" are refused. "inf" and "nan" do
    // parse, but the next line refuses them.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!std::isfinite(value) || value < 0 || value > kLongestWaitSeconds) return std::nullopt;
    return value;
}

// The options that take a value (which is no command word).
bool takes_value(std::string_view argument) {
    // Must list every option that takes a separate value, or words() would take that value for a
    // command. "--drive=E" carries its value inside, is not matched, and rightly skips nothing.
    return argument == "--log-level" || argument == "--drive" || argument == "--wait" || argument == "--log";
}

// The words of the command line that are not options or their values.
std::vector<std::string_view> words(int argc, const char* const* argv) {
    // For "--wait 60 update body" this yields "update" and "body": the 60 is skipped as the value
    // of --wait.
    std::vector<std::string_view> found;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("-")) {
            if (takes_value(argument)) ++i;
            continue;
        }
        found.push_back(argument);
    }
    return found;
}

// Every usage error ends with status kUsage, and its text goes to standard error.
Finished usage_error(std::string_view message) {
    return Finished{exit_status::kUsage, fmt::format("{}: {}\nRun '{} help' for the commands and options.\n", kProgram,
                                                     message, kProgram)};
}

}  // namespace

// Any family other than guitar_body is named "receiver".
std::string_view family_name(ipc::Family family) { return family == ipc::Family::guitar_body ? "body" : "receiver"; }

Parsed parse_options(int argc, const char* const* argv, std::string_view version) {
    if (argc <= 1) return Finished{exit_status::kUsage, std::string(kShortUsage)};

    CLI::App app{std::string(kDescription), std::string(kProgram)};
    app.footer(std::string(kFooter));
    // CLI11 refuses a command line without a subcommand, so after the parse one of list, update or
    // watch is set.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string(version));

    Options options;
    bool json = false;
    bool quiet = false;
    std::string log_level;
    std::string log_file;
    // Added to the app and to every subcommand, so an option works before or after the command
    // word. All copies write the same variables. A check returns an empty string to accept a
    // value, or else the message that CLI11 reports.
    auto add_common = [&](CLI::App& command) {
        command.add_option("--log", log_file,
                           "also append the lines for people, each after its UTC time, to this file");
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
    // The family is a required positional argument. Its check gives the same suggestion-bearing
    // message as for commands.
    auto add_family = [&](CLI::App& command) {
        command.add_option("family", family, "body (the guitar body) or receiver")
            ->required()
            ->check([](const std::string& text) -> std::string {
                if (find_family(text)) return {};
                return unknown_word("family", text, kFamilies, "body or receiver");
            });
    };
    std::string drive;
    auto add_drive = [&](CLI::App& command) {
        command.add_option("--drive", drive, "only the device on this drive letter (A to Z)")
            ->check([](const std::string& text) -> std::string {
                // One ASCII letter in either case is accepted; it is upper-cased after the parse.
                if (text.size() == 1 && std::isalpha(static_cast<unsigned char>(text[0]))) return {};
                return "a drive is one letter, A to Z";
            });
    };

    CLI::App* list = app.add_subcommand("list", "devices in update mode now: drive, family, identity code");
    add_common(*list);

    CLI::App* update = app.add_subcommand("update", "wait for one device of the family, flash it, end");
    add_family(*update);
    add_drive(*update);
    // Kept as text: empty means --wait was not given, which is distinct from "0", one look at the
    // drives.
    std::string seconds;
    update
        ->add_option("--wait", seconds,
                     "give up after this many seconds without a device (0 to 604800, one week; 0: one look at the "
                     "drives; default: no limit); a running flash is never cut")
        ->check([](const std::string& text) -> std::string {
            if (wait_seconds(text)) return {};
            return fmt::format("'{}' is not a number of seconds from 0 to {} (one week)", text,
                               static_cast<long>(kLongestWaitSeconds));
        });
    add_common(*update);

    CLI::App* watch = app.add_subcommand(
        "watch", "flash every device of the family that is plugged in, one after another, until interrupted");
    add_family(*watch);
    add_drive(*watch);
    add_common(*watch);

    // The command word first, so that a mistyped one is named as such.
    const std::vector<std::string_view> given = words(argc, argv);
    if (!given.empty()) {
        const std::string_view command = given.front();
        // `help` is answered here and CLI11 never parses the line. Any word after the topic is
        // ignored, and `help help` prints the top-level help.
        if (command == "help") {
            if (given.size() == 1) return Finished{0, app.help()};
            const std::string_view topic = given[1];
            if (topic == "list" || topic == "update" || topic == "watch" || topic == "help") {
                if (topic == "help") return Finished{0, app.help()};
                return Finished{0, app.get_subcommand(std::string(topic))->help(std::string(kProgram))};
            }
            return usage_error(unknown_word("command", topic, kCommands, "list, update, watch or help"));
        }
        // Only the first non-option word is checked; later words are left to CLI11.
        if (std::ranges::find(kCommands, command) == kCommands.end()) {
            return usage_error(unknown_word("command", command, kCommands, "list, update, watch or help"));
        }
    }

    // CLI11 throws for --help and --version as well. app.exit() writes their text to `out` and
    // returns 0, while real errors go to `err` with a non-zero status that becomes kUsage.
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
    // The family check has already accepted this text, so find_family yields a value.
    if (!family.empty()) options.family = *find_family(family);
    if (!drive.empty()) options.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
    if (!seconds.empty()) {
        // Seconds become rounded milliseconds, so "2.5" becomes 2500 ms.
        options.wait = std::chrono::milliseconds(std::llround(*wait_seconds(seconds) * 1000));
    }
    options.json = json;
    options.quiet = quiet;
    // A given but empty --log-level or --log is treated as not given.
    if (!log_level.empty()) options.log_level = log_level;
    if (!log_file.empty()) options.log_file = log_file;
    return options;
}

}  // namespace tolk::cli
