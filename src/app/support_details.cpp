/*
 * Builds the text for support and the command that gathers it. make_support_details returns a
 * callable that reads the page's string arguments, asks the backend for the family's facts and its
 * library file, and adds the program, the system and the recent log lines. support_text puts one
 * fact on each line, then withhold replaces every non-empty secret with "[withheld]". It also
 * replaces the home folder's path, in both slash spellings, with its name, but only where a path
 * ends right after it.
 */
#include "app/support_details.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/platform.hpp"

namespace tolk::app {
namespace {

constexpr std::string_view kWithheldText = "[withheld]";
constexpr std::string_view kNotGiven = "(not given)";

// The size check keeps the loop from reading past the end of text; tolower gets unsigned char
// values, so bytes above 0x7F are never passed to it as negative numbers.
bool same_at(std::string_view text, std::size_t at, std::string_view what, bool ignore_case) {
    if (text.size() - at < what.size()) return false;
    for (std::size_t i = 0; i < what.size(); ++i) {
        char a = text[at + i];
        char b = what[i];
        if (ignore_case) {
            a = static_cast<char>(std::tolower(static_cast<unsigned char>(a)));
            b = static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
        }
        if (a != b) return false;
    }
    return true;
}

// Whether the text after a folder's path ends that path there: the end of the
// text, a separator ('\\' on Windows alone), or a character that no path
// holds (control characters and those Windows refuses in names: a quoted path,
// "path: message"). Anything else continues the name: "/home/anabel" is not
// "/home/ana" and "bel".
bool path_ends_at(std::string_view text, std::size_t at, bool windows) {
    if (at == text.size()) return true;
    const char next = text[at];
    if (next == '/' || (windows && next == '\\')) return true;
    if (static_cast<unsigned char>(next) < 0x20 || next == 0x7f) return true;
    // Example: in "C:\Users\ana: denied", the ':' after the home "C:\Users\ana" ends the path, so
    // the home is replaced.
    return std::string_view("<>:\"|?*").find(next) != std::string_view::npos;
}

enum class Match { anywhere, whole_path };

// Scans left to right and resumes after each match, so matches never overlap and inserted text is
// never scanned again: with "aa" in "aaa", only the first two characters are replaced. Callers
// pass a non-empty `what`.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with, bool ignore_case,
                        Match match = Match::anywhere) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (same_at(text, at, what, ignore_case) &&
            (match == Match::anywhere || path_ends_at(text, at + what.size(), ignore_case))) {
            out += with;
            at += what.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

std::string withhold(std::string text, const Withheld& withheld) {
    // Secrets are handled first and match anywhere with case kept, so a token is withheld even
    // inside a URL or a path.
    for (const std::string& secret : withheld.secrets) {
        if (!secret.empty()) text = replace_all(text, secret, kWithheldText, false);
    }
    if (withheld.home.size() >= 2) {
        text = replace_all(text, withheld.home, withheld.home_name, withheld.ignore_case, Match::whole_path);
        // The same folder written with the other slash (Windows takes both).
        std::string other = withheld.home;
        // The home "C:\Users\Ana" also hides "C:/Users/Ana". A POSIX home has no backslash, so the
        // copy equals the home and the second pass is skipped.
        std::ranges::replace(other, '\\', '/');
        if (other != withheld.home) {
            text = replace_all(text, other, withheld.home_name, withheld.ignore_case, Match::whole_path);
        }
    }
    return text;
}

std::string or_none(std::string_view value, std::string_view none) {
    return value.empty() ? std::string(none) : std::string(value);
}

std::string family_name(std::string_view platform) {
    // Any other key, "(not given)" included, reads "no backend".
    if (platform == "guitar_korvel") return "guitar controller";
    if (platform == "guitar_korvel_dongle") return "wireless receiver";
    return "no backend";
}

// A missing key gives "(not given)", a non-string value throws invalid_argument naming the key,
// and a longer string is cut to kMaxArgumentBytes bytes.
std::string argument(const ipc::Json& arguments, const char* key) {
    const auto found = arguments.find(key);
    if (found == arguments.end()) return std::string(kNotGiven);
    if (!found->is_string()) {
        throw std::invalid_argument(ipc::invalid_args_text(key, "support_details", "expected a string"));
    }
    std::string value = found->get<std::string>();
    if (value.size() > kMaxArgumentBytes) value.resize(kMaxArgumentBytes);
    return value;
}

}  // namespace

std::string support_text(const SupportFacts& facts, const Withheld& withheld) {
    std::string text = fmt::format(
        "{}\n"
        "System: {}\n"
        "Device family: {} ({})\n"
        "Device last seen: {}\n"
        "Firmware in the program: {} (the library read: {})\n"
        "Library file: {}\n"
        "Status: {}\n"
        "Failure: {}\n"
        "Last {} log lines:\n",
        facts.program, facts.system, facts.platform, family_name(facts.platform),
        or_none(facts.last_identity, "none seen"), facts.firmware_shown, or_none(facts.firmware_library, "not read yet"),
        or_none(facts.library_file, "unknown"), facts.status, facts.failure, facts.log_lines.size());
    for (const std::string& line : facts.log_lines) {
        text += line;
        text += '\n';
    }
    // Withholding runs over the whole text, so the page's arguments and the log lines are covered
    // too.
    return withhold(std::move(text), withheld);
}

ipc::SupportDetails make_support_details(ipc::DeviceCommands& devices, Secrets secrets) {
    return [&devices, secrets = std::move(secrets)](const ipc::Json& arguments) {
        if (!arguments.is_object()) throw std::invalid_argument("the arguments are not an object");
        SupportFacts facts;
        facts.program = fmt::format("{} {}", TOLK_PROGRAM_NAME, TOLK_PROGRAM_VERSION);
        facts.system = platform::system_description();
        facts.platform = argument(arguments, "platform");
        facts.status = argument(arguments, "status");
        facts.failure = argument(arguments, "failure");
        facts.firmware_shown = argument(arguments, "firmware");
        // Only the two known keys query the backend. For any other key, last_identity and
        // firmware_library stay empty and print as "none seen" and "not read yet".
        if (facts.platform == "guitar_korvel" || facts.platform == "guitar_korvel_dongle") {
            const auto known = devices.facts(facts.platform == "guitar_korvel" ? ipc::Family::guitar_body
                                                                              : ipc::Family::receiver);
            facts.last_identity = known.last_identity;
            facts.firmware_library = known.firmware_version;
        }
        // The backend's own library files: a second one would make (and,
        // run elevated, take down) a folder of its own.
        facts.library_file = devices.library_file();
        facts.log_lines = log::recent_lines();

        Withheld withheld;
        // secrets is called again at each request, so the browser host's token is withheld once
        // the host exists; an empty Secrets leaves the list empty.
        if (secrets) withheld.secrets = secrets();
        withheld.home_name = std::string(platform::home_folder_name());
#ifdef _WIN32
        withheld.ignore_case = true;
#endif
        if (auto home = platform::home_folder(); home) {
            const auto path = home->u8string();
            withheld.home.assign(path.begin(), path.end());
            // Trailing separators go, but one character always stays: "/home/ana/" becomes
            // "/home/ana", so the following '/' can end the match, while "/" stays and, being
            // under 2 characters, is never replaced.
            while (withheld.home.size() > 1 && (withheld.home.back() == '/' || withheld.home.back() == '\\')) {
                withheld.home.pop_back();
            }
        }
        return support_text(facts, withheld);
    };
}

}  // namespace tolk::app
