// The rotating log file: the lines that pass the filter, without colour, in
// the file as well as in the first sink; rotation at the size cap with a
// fixed number of files; a folder that cannot be written.
#include "log/log_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "log/log.hpp"

namespace tolk::log {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        folder_ = std::filesystem::temp_directory_path() / ("tolk-log-file-" + std::to_string(random()));
    }
    void TearDown() override {
        uninstall();  // closes the files
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Installs `filter` with colour on, writing to `console_` as the first sink.
    void install_with(std::string_view filter) {
        install(Config{*Filter::parse(filter), /*color=*/true}, std::make_shared<spdlog::sinks::ostream_sink_mt>(console_));
    }

    std::filesystem::path folder_;
    std::ostringstream console_;
};

TEST_F(LogFileTest, TheFileGetsTheFilteredLinesWithoutColourBesideTheFirstSink) {
    install_with("warn,ui::guitar_korvel=debug");
    const auto path = program_log_file(folder_);
    EXPECT_THAT(path.generic_string(), EndsWith("/com.tolk.ui/logs/tolk-updater.log"));
    ASSERT_TRUE(add_rotating_file(path).ok());

    write(Level::error, "ui::utils::registry::windows_impl", "kept: error");
    write(Level::info, "gtk", "dropped: info under the default");
    write(Level::debug, "ui::guitar_korvel::firmware", "kept: debug under its target");
    write(Level::trace, "ui::guitar_korvel::firmware", "dropped: trace");

    // Written through at once (the programs end without clean-up).
    const auto lines = lines_of(read_file(path));
    ASSERT_THAT(lines, SizeIs(2));
    EXPECT_THAT(lines[0], HasSubstr("ERROR ui::utils::registry::windows_impl: kept: error"));
    EXPECT_THAT(lines[1], HasSubstr("DEBUG ui::guitar_korvel::firmware: kept: debug under its target"));
    for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr("\x1b["))) << "no colour escapes in the file";
    // The first sink keeps getting the same lines.
    EXPECT_THAT(lines_of(console_.str()), SizeIs(2));
}

TEST_F(LogFileTest, RotatesAtTheCapKeepingThreeFiles) {
    install_with("info");
    const auto path = folder_ / "logs" / "tolk-updater.log";
    constexpr std::size_t cap = 2000;
    ASSERT_TRUE(add_rotating_file(path, cap, 3).ok());
    const std::string filler(60, 'x');
    for (int i = 0; i < 200; ++i) write(Level::error, "rotation", "line " + std::to_string(i) + " " + filler);

    const auto first = folder_ / "logs" / "tolk-updater.1.log";
    const auto second = folder_ / "logs" / "tolk-updater.2.log";
    ASSERT_TRUE(std::filesystem::exists(first));
    ASSERT_TRUE(std::filesystem::exists(second));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "logs" / "tolk-updater.3.log"));
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder_ / "logs")) {
        ++files;
        EXPECT_LE(entry.file_size(), cap) << entry.path();
    }
    EXPECT_EQ(files, 3u);
    // The newest line is in the current file; the oldest are gone.
    EXPECT_THAT(lines_of(read_file(path)), Contains(HasSubstr("line 199 ")));
    EXPECT_THAT(lines_of(read_file(second)), Not(Contains(HasSubstr("line 0 "))));
    // Older files hold older lines: the first line of .1 follows the last of .2.
    const auto older = lines_of(read_file(second));
    const auto newer = lines_of(read_file(first));
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(newer.empty());
    const auto number = [](const std::string& line) {
        const auto at = line.find("line ");
        return std::stoi(line.substr(at + 5));
    };
    EXPECT_EQ(number(newer.front()), number(older.back()) + 1);
}

TEST_F(LogFileTest, AFolderThatCannotBeWrittenLeavesTheLoggerAsItWas) {
    install_with("info");
    // A regular file where the folder should be: no file can go under it
    // (also for a user who may write anywhere).
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "blocked") << "not a folder";
    const auto added = add_rotating_file(folder_ / "blocked" / "logs" / "tolk-updater.log");
    ASSERT_FALSE(added.ok());
    EXPECT_THAT(added.error().message, HasSubstr("cannot be written"));

    write(Level::error, "after", "still logged");
    EXPECT_THAT(lines_of(console_.str()), Contains(HasSubstr("ERROR after: still logged")));
}

TEST_F(LogFileTest, NeedsAnInstalledLogger) {
    uninstall();
    EXPECT_FALSE(add_rotating_file(folder_ / "tolk-updater.log").ok());
}

}  // namespace
}  // namespace tolk::log
