// Links go to xdg-open as one argument, without a shell; a stand-in xdg-open
// on PATH records what it was given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/platform.hpp"
#include "temp_folder.hpp"

namespace tolk::platform_testing {
namespace {

// Each test gets a script named xdg-open placed first on PATH, so open_link starts the script
// instead of the real program.
class OpenLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::path script = temp.path() / "xdg-open";
        // The script writes the argument count and then each argument on its own line to a ".new"
        // file, then renames it. The rename makes the record appear whole, so recorded() never
        // reads half of it.
        write_file(script,
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$#\" \"$@\" > \"$TOLK_OPEN_LINK_RECORD.new\"\n"
                   "mv \"$TOLK_OPEN_LINK_RECORD.new\" \"$TOLK_OPEN_LINK_RECORD\"\n");
        ::chmod(script.c_str(), 0755);
    }

    // What the stand-in received, once it has run (it is not waited for).
    std::string recorded() const
    {
        // Waits up to 500 times 20 ms, about 10 s, for the record file to appear.
        for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return read_file(record);
    }

    TempFolder temp;
    std::filesystem::path record = temp.path() / "record.txt";
    // /usr/bin and /bin stay on PATH so the script can still find printf and mv.
    ScopedEnv path{"PATH", temp.path().string() + ":/usr/bin:/bin"};
    ScopedEnv record_env{"TOLK_OPEN_LINK_RECORD", record.string()};
};

TEST_F(OpenLink, PassesTheLinkAsOneUninterpretedArgument)
{
    // The link holds a space, $(...), backquotes and a pipe. If a shell read it, the file "pwned"
    // would appear and the record would hold more than one argument.
    const std::string link = "https://example.com/a b?x=1&y=$(touch pwned);`id`|cat";
    ASSERT_TRUE(platform::open_link(link));
    EXPECT_EQ(recorded(), "1\n" + link + "\n");
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(OpenLink, RefusesWhatXdgOpenWouldTakeForAnOption)
{
    // After 100 ms with no record, the test takes it that the script never ran for any of these
    // links.
    for (const char* link : {"--help", "-x", ""}) EXPECT_FALSE(platform::open_link(link)) << link;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(OpenLink, MissingProgramIsAnError)
{
    // PATH names a folder that does not exist, so xdg-open cannot be found.
    ScopedEnv empty_path("PATH", (temp.path() / "nowhere").string());
    Result<void> opened = platform::open_link("https://example.com/");
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find("xdg-open"), std::string::npos) << opened.error().message;
}

TEST(UsbPreparation, DoesNothingOnLinux)
{
    // On Linux the preparation is a non-empty callable that does nothing.
    std::function<void()> prepare = platform::make_usb_preparation();
    ASSERT_TRUE(prepare);
    prepare();  // must return, touching nothing
}

}  // namespace
}  // namespace tolk::platform_testing
