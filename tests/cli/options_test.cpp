// The command line's words: what they run with, and what they are refused for.
#include "cli/options.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolk::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Prepends a program name as the first word, as a real argument list would have, so each test
// passes only the words after it; "1.2.3" is the version handed to the parser.
Parsed parse(std::vector<const char*> words) {
    words.insert(words.begin(), "tolk-updater-cli");
    return parse_options(static_cast<int>(words.size()), words.data(), "1.2.3");
}

struct WaitCase {
    const char* given;
    std::optional<std::chrono::milliseconds> wait;  // none: refused with 2
};

TEST(Options, WaitIsAFiniteNumberOfSecondsUpToAWeek) {
    // The upper bound is inclusive: 604800 s is 604,800,000 ms, while 604800.1 is refused.
    // "0.0004" is 0.4 ms, which becomes 0ms; a unit suffix such as "5s" is refused.
    for (const WaitCase& test : {WaitCase{"0", 0ms}, WaitCase{"1.5", 1500ms}, WaitCase{"0.0004", 0ms},
                                 WaitCase{"604800", 604'800'000ms}, WaitCase{"604800.1", std::nullopt},
                                 WaitCase{"nan", std::nullopt}, WaitCase{"inf", std::nullopt},
                                 WaitCase{"-inf", std::nullopt}, WaitCase{"-0.5", std::nullopt},
                                 WaitCase{"1e300", std::nullopt}, WaitCase{"5s", std::nullopt}}) {
        SCOPED_TRACE(test.given);
        const Parsed parsed = parse({"update", "body", "--wait", test.given});
        if (test.wait) {
            // An ASSERT inside the loop ends the whole test, so the cases after a failing one are
            // not run.
            ASSERT_TRUE(std::holds_alternative<Options>(parsed));
            EXPECT_EQ(std::get<Options>(parsed).wait, test.wait);
        } else {
            ASSERT_TRUE(std::holds_alternative<Finished>(parsed));
            EXPECT_EQ(std::get<Finished>(parsed).status, exit_status::kUsage);
            // The refusal quotes the word exactly as it was given.
            EXPECT_THAT(std::get<Finished>(parsed).text,
                        HasSubstr(std::string("'") + test.given + "' is not a number of seconds from 0 to 604800"));
        }
    }
}

TEST(Options, WatchTakesADriveAndEveryCommandALogFile) {
    const Parsed parsed = parse({"watch", "Receiver", "--drive", "f", "--log", "shop.log"});
    ASSERT_TRUE(std::holds_alternative<Options>(parsed));
    const Options& options = std::get<Options>(parsed);
    EXPECT_EQ(options.command, Command::watch);
    // The family word matches without regard to case here ("Receiver"), while the command word
    // "Update" below is refused.
    EXPECT_EQ(options.family, ipc::Family::receiver);
    // A lowercase drive letter is stored in upper case.
    EXPECT_EQ(options.drive, 'F');
    EXPECT_EQ(options.log_file, "shop.log");
}

struct WordCase {
    std::vector<const char*> words;
    int status;
    const char* text;
};

TEST(Options, UnknownWordsAreNamedWithTheNearestAndHelpIsNoError) {
    for (const WordCase& test : {
             // A close misspelling is named with its nearest command. An option before the command
             // ("--log-level info") is skipped when the command is looked for. A word with no near
             // match lists every command instead. No words at all prints the usage with status 2,
             // and only a valid help request ends with status 0.
             WordCase{{"updaet", "body"}, 2, "unknown command 'updaet'; did you mean 'update'?"},
             WordCase{{"lst"}, 2, "unknown command 'lst'; did you mean 'list'?"},
             WordCase{{"Update", "body"}, 2, "unknown command 'Update'; did you mean 'update'?"},
             WordCase{{"--log-level", "info", "wach", "body"}, 2, "unknown command 'wach'; did you mean 'watch'?"},
             WordCase{{"xyzzy"}, 2, "unknown command 'xyzzy': use list, update, watch or help"},
             WordCase{{"update", "recever"}, 2, "unknown family 'recever'; did you mean 'receiver'?"},
             WordCase{{}, 2, "Usage: tolk-updater-cli list\n"},
             WordCase{{"help"}, 0, "Exit status:"},
             WordCase{{"help", "watch"}, 0, "--drive"},
             WordCase{{"help", "lits"}, 2, "unknown command 'lits'; did you mean 'list'?"},
         }) {
        // The trace is keyed by the expected text, because the word list cannot be printed
        // directly.
        SCOPED_TRACE(test.text);
        const Parsed parsed = parse(test.words);
        ASSERT_TRUE(std::holds_alternative<Finished>(parsed));
        EXPECT_EQ(std::get<Finished>(parsed).status, test.status);
        EXPECT_THAT(std::get<Finished>(parsed).text, HasSubstr(test.text));
    }
}

}  // namespace
}  // namespace tolk::cli
