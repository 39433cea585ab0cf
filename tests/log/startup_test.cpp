// Runs the start-up path (install_from_environment) in a child process with a
// chosen environment and checks what reaches standard output and error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tolk::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The captured result of one probe run: each vector holds the lines with their '\n' removed, and
// status is the raw value std::system returns, so 0 means both the shell and the probe exited with
// zero.
struct Output {
    std::vector<std::string> out;  // lines of standard output
    std::vector<std::string> err;  // lines of standard error
    int status;
};

// The value as a shell word that yields exactly these bytes.
std::string shell_bytes(const std::string& value) {
    // Each byte goes out as a backslash and its octal value inside printf's single-quoted format,
    // and the command substitution is double-quoted so the shell passes it as one word. For
    // example, "0" (byte 48) becomes "$(printf '\60')". An empty value gives an empty but present
    // word, so the variable is set to empty rather than left unset.
    std::ostringstream word;
    word << "\"$(printf '";
    for (const unsigned char byte : value) word << '\\' << std::oct << static_cast<int>(byte);
    word << "')\"";
    return word.str();
}

// Binary mode keeps the bytes as written. A file that was never created yields no lines, because
// the first getline fails. A last line without '\n' is still returned.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// Each test gets a fresh folder under the temporary directory, named with a random number;
// TearDown removes it with everything in it.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        folder_ = std::filesystem::temp_directory_path() / ("tolk-log-" + std::to_string(random()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // `env -u` drops both variables inherited from the test's own environment, so an absent
    // optional really is unset in the child. The `>` redirections overwrite the two files, so
    // repeated runs in one test read only the latest run.
    Output run(const std::optional<std::string>& filter, const std::optional<std::string>& no_color) {
        std::string command = "env -u TOLK_LOG -u NO_COLOR";
        if (filter) command += " TOLK_LOG=" + shell_bytes(*filter);
        if (no_color) command += " NO_COLOR=" + shell_bytes(*no_color);
        const auto out = folder_ / "out.txt";
        const auto err = folder_ / "err.txt";
        // TOLK_LOG_PROBE must expand to a string literal, which joins the surrounding literals at
        // compile time; the single quotes keep a path with spaces as one word.
        command += " '" TOLK_LOG_PROBE "' >'" + out.string() + "' 2>'" + err.string() + "'";
        const int status = std::system(command.c_str());
        return {read_lines(out), read_lines(err), status};
    }

    std::filesystem::path folder_;
};

// The level and target of each plain line, checking the layout on the way.
std::vector<std::string> levels_and_targets(const std::vector<std::string>& lines) {
    // The level is padded to five characters (" WARN", " INFO"). Group 1 holds the level and
    // target together, for example " INFO gtk", and that is what the cases compare.
    static const std::regex layout(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z ((ERROR| WARN| INFO|DEBUG|TRACE) [^ ]+): probe \w+$)");
    std::vector<std::string> found;
    for (const auto& line : lines) {
        std::smatch match;
        // A line that breaks the layout fails here and is left out of the result, so the
        // comparison of the lists fails as well.
        EXPECT_TRUE(std::regex_match(line, match, layout)) << line;
        if (!match.empty()) found.push_back(match[1]);
    }
    return found;
}

// NO_COLOR=1 keeps the lines plain for the layout check. Unset and empty filters both give the
// three default lines, info and above. The expectations pin further rules: in "ui=off,probe" the
// bare target name enables even trace for probe, while the later bare "warn" in
// "ui=off,probe,warn" still leaves the ui targets off.
TEST_F(StartupTest, FilterDecidesWhatIsWritten) {
    struct Case {
        std::optional<std::string> filter;
        std::vector<std::string> lines;
    };
    const std::vector<std::string> defaults{"ERROR ui::guitar_korvel::firmware",
                                            " WARN ui::utils::registry::windows_impl", " INFO gtk"};
    const std::vector<Case> cases{
        {std::nullopt, defaults},
        {"", defaults},
        {"off", {}},
        {"0", {}},
        {"error", {"ERROR ui::guitar_korvel::firmware"}},
        {"trace",
         {"ERROR ui::guitar_korvel::firmware", " WARN ui::utils::registry::windows_impl", " INFO gtk",
          "DEBUG ui::guitar_korvel_dongle::firmware", "TRACE probe"}},
        {"off,ui::guitar_korvel=debug", {"ERROR ui::guitar_korvel::firmware", "DEBUG ui::guitar_korvel_dongle::firmware"}},
        {"ui::guitar_korvel=debug", {"ERROR ui::guitar_korvel::firmware", "DEBUG ui::guitar_korvel_dongle::firmware"}},
        {"ui=off,probe", {"TRACE probe"}},
        {"ui=off,probe,warn", {"TRACE probe"}},
        {"ui::utils=trace,gtk=info", {" WARN ui::utils::registry::windows_impl", " INFO gtk"}},
        {"info,ui::guitar_korvel=off", {" WARN ui::utils::registry::windows_impl", " INFO gtk"}},
    };
    for (const auto& test : cases) {
        // Labels any failure with the filter under test, shown as "(unset)" when the variable is
        // absent.
        SCOPED_TRACE(test.filter.value_or("(unset)"));
        const auto output = run(test.filter, "1");
        EXPECT_EQ(output.status, 0);
        EXPECT_THAT(output.err, IsEmpty());
        EXPECT_EQ(levels_and_targets(output.out), test.lines);
    }
}

// Each malformed value must give exactly one stderr line that names the variable and quotes the
// value, and nothing on standard output. The last two checks rerun two values to pin the wording
// of their messages.
TEST_F(StartupTest, BadFilterWarnsOnceAndSilencesTheRun) {
    for (const std::string value : {"a=b=c", "foo=loud", "ui::guitar_korvel=trace,x=y=z"}) {
        SCOPED_TRACE(value);
        const auto output = run(value, "1");
        EXPECT_EQ(output.status, 0);
        EXPECT_THAT(output.out, IsEmpty());
        ASSERT_EQ(output.err.size(), 1u);
        EXPECT_THAT(output.err[0], HasSubstr("TOLK_LOG"));
        EXPECT_THAT(output.err[0], HasSubstr("\"" + value + "\""));
    }
    EXPECT_THAT(run("a=b=c", "1").err[0], HasSubstr("more than one '='"));
    EXPECT_THAT(run("foo=loud", "1").err[0], HasSubstr("\"loud\" in entry \"foo=loud\" is not a level"));
}

TEST_F(StartupTest, FilterThatIsNotUtf8WarnsAndKeepsTheDefault) {
    // The filter is "trace" followed by byte 0xff. After the warning the default holds, so three
    // lines are expected, not the five that trace would give.
    const auto output = run(std::string("trace\xff"), "1");
    ASSERT_EQ(output.err.size(), 1u);
    EXPECT_THAT(output.err[0], HasSubstr("TOLK_LOG"));
    EXPECT_THAT(output.err[0], HasSubstr("not valid UTF-8"));
    EXPECT_EQ(levels_and_targets(output.out).size(), 3u) << "info and above";
}

// Runs with the filter unset, so three lines are expected each time. By these cases, only a
// non-empty NO_COLOR turns the escapes off. A value that is not UTF-8 leaves them on, the same as
// unset or empty.
TEST_F(StartupTest, NoColorSwitchesEscapesOffOnlyWhenSetAndNotEmpty) {
    struct Case {
        std::string name;
        std::optional<std::string> no_color;
        bool escapes;
    };
    const std::vector<Case> cases{
        {"unset", std::nullopt, true},
        {"empty", "", true},
        {"not UTF-8", "\xff", true},
        {"1", "1", false},
        {"true", "true", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto output = run(std::nullopt, test.no_color);
        ASSERT_EQ(output.out.size(), 3u);
        for (const auto& line : output.out) {
            const bool has_escape = line.find('\x1b') != std::string::npos;
            EXPECT_EQ(has_escape, test.escapes) << line;
        }
        if (test.escapes) {
            // Only the level is coloured; without the escapes the layout holds.
            EXPECT_THAT(output.out[0], HasSubstr("Z \x1b[31m\x1b[1mERROR\x1b[m ui::guitar_korvel::firmware: "));
            std::vector<std::string> plain;
            // Strips each sequence of the form escape, '[', digits or semicolons, then 'm', so the
            // plain-line layout check applies to the coloured output too.
            for (const auto& line : output.out) plain.push_back(std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), ""));
            EXPECT_EQ(levels_and_targets(plain).size(), 3u);
        }
    }
}

}  // namespace
}  // namespace tolk::log
