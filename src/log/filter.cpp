// The TOLK_LOG filter and the start-up settings read from the environment.
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.hpp"

namespace tolk::log {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// Strips spaces, tabs, CR and LF from both ends; all-blank text gives an empty view, which the
// parser skips as an empty entry.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Accepts a digit 0 to 5 or a level word in any case; anything else is nullopt, which the parser
// takes as a target for a bare word and as an error after '='.
std::optional<Level> parse_level(std::string_view text) {
    struct Name {
        std::string_view word;
        std::string_view digit;
        Level level;
    };
    static constexpr std::array<Name, 6> kNames{{
        {"off", "0", Level::off},
        {"error", "1", Level::error},
        {"warn", "2", Level::warn},
        {"info", "3", Level::info},
        {"debug", "4", Level::debug},
        {"trace", "5", Level::trace},
    }};
    for (const auto& name : kNames) {
        if (text == name.digit) return name.level;
        // Only the input is lowered and the table words are lowercase, so "WARN" and "Warn" both
        // match "warn"; the lengths must be equal, so "war" does not.
        const bool same_word = std::equal(text.begin(), text.end(), name.word.begin(), name.word.end(),
                                          [](char a, char b) {
                                              return std::tolower(static_cast<unsigned char>(a)) == b;
                                          });
        if (same_word) return name.level;
    }
    return std::nullopt;
}

// Quotes `value` as a JSON string, so that control characters cannot break
// the warning across lines.
std::string json_quoted(std::string_view value) {
    // The replace handler turns invalid UTF-8 bytes into U+FFFD instead of throwing, so quoting
    // never fails.
    return nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Walks one sequence at a time: the lead byte gives its length and top bits, and each continuation
// byte adds six bits. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, valid; C0 80 gives 0, below
// the 0x80 minimum for two bytes, so it is rejected.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07u;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::array<char32_t, 5> kSmallest{0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

}  // namespace

Filter Filter::off() {
    Filter filter;
    filter.default_level_ = Level::off;
    return filter;
}

Result<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    std::vector<Entry> entries;
    bool has_default = false;
    std::size_t start = 0;
    // Using <= visits the empty piece after a trailing comma and handles empty text in the same
    // loop: for "", end is 0, the entry is empty and start becomes 1.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        const auto entry = trim(text.substr(start, end - start));
        start = end + 1;
        if (entry.empty()) continue;

        // A bracket or brace anywhere in an entry rejects the whole filter instead of being read
        // as part of a target name.
        if (entry.find_first_of("[]{}") != std::string_view::npos) {
            return Error{fmt::format("entry {} uses span or field filters, which are not supported", json_quoted(entry))};
        }
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos) {
            // A bare word is a level if it reads as one, otherwise a target.
            if (const auto level = parse_level(entry)) {
                filter.default_level_ = *level;
                has_default = true;
            } else {
                entries.push_back({std::string(entry), Level::trace});
            }
            continue;
        }
        // Example: "a=b=c" fails here, before its target or level is looked at.
        if (entry.find('=', equals + 1) != std::string_view::npos) {
            return Error{fmt::format("entry {} has more than one '='", json_quoted(entry))};
        }
        const auto target = trim(entry.substr(0, equals));
        const auto level_text = trim(entry.substr(equals + 1));
        if (target.empty()) return Error{fmt::format("entry {} has no target before '='", json_quoted(entry))};
        const auto level = parse_level(level_text);
        if (!level) {
            return Error{fmt::format("{} in entry {} is not a level (off, error, warn, info, debug, trace or 0 to 5)",
                                     json_quoted(level_text), json_quoted(entry))};
        }
        entries.push_back({std::string(target), *level});
    }
    // Only what the filter enables is written: once it names targets, a
    // target that none of them covers is off unless a bare level is given.
    // A filter of blanks and commas alone names nothing and keeps the default.
    if (!has_default && !entries.empty()) filter.default_level_ = Level::off;
    // A later entry for the same target replaces the earlier one.
    std::vector<Entry> unique;
    // Walking backwards keeps the last entry for each target: "ui=debug,ui=warn" leaves only
    // ui=warn.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const bool seen = std::any_of(unique.begin(), unique.end(),
                                      [&](const Entry& kept) { return kept.target == it->target; });
        if (!seen) unique.push_back(*it);
    }
    // Longest first, so that the first match is the most specific.
    std::stable_sort(unique.begin(), unique.end(),
                     [](const Entry& a, const Entry& b) { return a.target.size() > b.target.size(); });
    filter.entries_ = std::move(unique);
    return filter;
}

// A plain prefix test on the text: with entries "ui::guitar" and "ui", the target
// "ui::guitar_korvel::firmware" gets the ui::guitar level, and "uix" gets the ui level.
Level Filter::level_for(std::string_view target) const {
    for (const auto& entry : entries_) {
        if (target.starts_with(entry.target)) return entry.level;
    }
    return default_level_;
}

bool Filter::enabled(std::string_view target, Level level) const {
    // Lower numbers are more severe: under an info (3) level, warn (2) passes and debug (4) does
    // not. An event asking for off is never written.
    return level != Level::off && static_cast<int>(level) <= static_cast<int>(level_for(target));
}

Settings settings_from(const std::optional<std::string>& filter_value,
                       const std::optional<std::string>& no_color_value) {
    Settings settings;
    // NO_COLOR switches colour off only with a non-empty, valid value.
    settings.config.color = !(no_color_value && !no_color_value->empty() && is_valid_utf8(*no_color_value));

    // An unset TOLK_LOG keeps the default filter, info and above for every target, with no
    // warning.
    if (!filter_value) return settings;
    if (!is_valid_utf8(*filter_value)) {
        settings.warnings.push_back(
            fmt::format("warning: {} is not valid UTF-8; using the default log filter (info and above)",
                        kFilterVariable));
        return settings;
    }
    auto parsed = Filter::parse(*filter_value);
    if (!parsed) {
        settings.warnings.push_back(fmt::format("warning: invalid log filter {}={}: {}; logging is off for this run",
                                                kFilterVariable, json_quoted(*filter_value), parsed.error().message));
        // A filter that fails to parse turns logging off entirely instead of falling back to the
        // default.
        settings.config.filter = Filter::off();
        return settings;
    }
    settings.config.filter = std::move(parsed.value());
    return settings;
}

}  // namespace tolk::log
