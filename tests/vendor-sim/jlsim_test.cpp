// The device tool: what it plugs is what the simulator sees.
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

#include "sim_support.hpp"

namespace tolk::sim_testing {
namespace {

// What the tool gave back: its exit code and everything it printed.
struct ToolRun {
    int status;
    std::string output;
};

// Runs the tool through the shell with the arguments exactly as given, so callers add their own
// quotes, as "\"R73 9E16\"" does. The child inherits this process's environment, including the
// TOLK_DRIVES that TempDrives sets.
ToolRun jlsim(const std::string& arguments)
{
    // The tool's path is quoted in case it holds spaces. "2>&1" folds error messages into the
    // output, which the refusal test needs to be non-empty.
    std::string command = std::string("\"") + JLSIM_TOOL + "\" " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    std::string output;
    char chunk[512];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    int status = ::pclose(pipe);
    // A tool ended by a signal counts as status -1, like a failed popen, so it can never pass as
    // success.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class Jlsim : public ::testing::Test {
protected:
    // Taking the log clears ProgressLog's static values and hook, which would otherwise carry over
    // into the next test.
    void TearDown() override { ProgressLog::take(); }

    // Declared before the library, so TOLK_DRIVES is set before the library is opened and is
    // removed only after it is closed.
    TempDrives drives;
    SimLibrary jl{JL_SIM_LIBRARY};
};

// A lower-case letter is stored in upper case, so "h" appears as H. "drive K" makes an empty drive
// folder, which the library reports as no device. unplug removes the whole drive folder, whether
// or not a device was in it.
TEST_F(Jlsim, PlugListUnplugRoundTrip)
{
    ASSERT_EQ(jlsim("plug E body").status, 0);
    ASSERT_EQ(jlsim("plug F receiver --fail-at 40 --code 7").status, 0);
    ASSERT_EQ(jlsim("plug G R75_W382_245K --stall-at 99").status, 0);
    ASSERT_EQ(jlsim("plug h body --duration-ms 3000 --stay").status, 0);  // lower case is taken
    ASSERT_EQ(jlsim("plug J receiver --pause-at 40 --pause-ms 5000").status, 0);
    ASSERT_EQ(jlsim("drive K").status, 0);

    // The kinds body and receiver stand for fixed identity codes, while G is given its code
    // written out.
    EXPECT_EQ(jl.identity('E').pid, "R73_9E16_245K");
    EXPECT_EQ(jl.identity('F').pid, "KRW_7QM42_318F");
    EXPECT_EQ(jl.identity('G').pid, "R75_W382_245K");
    EXPECT_EQ(jl.identity('H').pid, "R73_9E16_245K");
    EXPECT_EQ(jl.identity('K').result, JL_SIM_ERR_NO_DEVICE);
    EXPECT_TRUE(std::filesystem::is_directory(drives.drive('K')));

    ToolRun list = jlsim("list");
    EXPECT_EQ(list.status, 0);
    // Each line gives the identity, how a flash ends and its duration. A drive plugged without
    // --duration-ms shows 1500 ms.
    EXPECT_EQ(list.output,
              "E: R73_9E16_245K, succeeds and leaves update mode, 1500 ms\n"
              "F: KRW_7QM42_318F, fails with code 7 at 40%, 1500 ms\n"
              "G: R75_W382_245K, stalls at 99%, 1500 ms\n"
              "H: R73_9E16_245K, succeeds and stays in update mode, 3000 ms\n"
              "J: KRW_7QM42_318F, succeeds and leaves update mode, holds at 40% for 5000 ms, 1500 ms\n"
              "K: no device\n");

    ASSERT_EQ(jlsim("unplug E").status, 0);
    EXPECT_EQ(jl.identity('E').result, JL_SIM_ERR_NO_DEVICE);
    EXPECT_FALSE(std::filesystem::exists(drives.drive('E')));
    ASSERT_EQ(jlsim("unplug K").status, 0);
    EXPECT_FALSE(std::filesystem::exists(drives.drive('K')));
    EXPECT_EQ(jlsim("list").output.find("E:"), std::string::npos);
}

// The tool writes the descriptor the library reads, and plugging F again replaces its behaviour.
// --duration-ms 0 makes each flash instant.
TEST_F(Jlsim, PluggedBehaviourIsWhatTheSimulatorDoes)
{
    const std::vector<std::uint8_t> image = read_bytes(TOLK_RECEIVER_FIRMWARE_FILE);
    ASSERT_EQ(jl.load_image(image), JL_SIM_OK);
    ASSERT_EQ(jlsim("plug F receiver --fail-at 40 --code 7 --duration-ms 0").status, 0);
    // A failing flash returns the code given with --code, and its last report is the failure
    // point.
    EXPECT_EQ(jl.upgrade('F', 0, 1, ProgressLog::record), 7);
    EXPECT_EQ(ProgressLog::take().back(), 40u);

    ASSERT_EQ(jlsim("plug F receiver --stall-at 99 --duration-ms 0").status, 0);
    EXPECT_EQ(jl.upgrade('F', 0, 1, ProgressLog::record), JL_SIM_OK);
    EXPECT_EQ(ProgressLog::take().back(), 99u);

    ASSERT_EQ(jlsim("plug F receiver --duration-ms 0").status, 0);
    EXPECT_EQ(jl.upgrade('F', 0, 1, ProgressLog::record), JL_SIM_OK);
    EXPECT_EQ(ProgressLog::take().back(), 100u);
    // Without --stay, a successful flash takes the device out of update mode, so the query no
    // longer finds it.
    EXPECT_EQ(jl.identity('F').result, JL_SIM_ERR_NO_DEVICE);  // left update mode
}

TEST_F(Jlsim, RawBytesAfterTheCode)
{
    // The hex digits may be in either case and become raw bytes appended to the identity.
    ASSERT_EQ(jlsim("plug G R75_W382_245K --suffix-hex FFfe").status, 0);
    EXPECT_EQ(jl.identity('G').pid, "R75_W382_245K\xFF\xFE");
}

TEST_F(Jlsim, RefusesBadRequestsAndPlugsNothing)
{
    // Refused here: fail-at above 100, stall-at or pause-at at 100, a code without fail-at or a
    // code of 0, and fail and stall together. Also refused: pause-at and pause-ms without each
    // other, a pause above 600000 ms, a negative duration, an unknown option or command, and a
    // missing value. So are an identity with a space, bad hex, and a drive named by a digit or by
    // two letters.
    for (const char* arguments :
         {"plug E body --fail-at 101", "plug E body --stall-at 100", "plug E body --code 7",
          "plug E body --fail-at 40 --code 0", "plug E body --fail-at 5 --stall-at 6",
          "plug E body --pause-at 40", "plug E body --pause-ms 100", "plug E body --pause-at 100 --pause-ms 1",
          "plug E body --pause-at 4 --pause-ms 600001",
          "plug E body --duration-ms -1", "plug E body --colour red", "plug E body --fail-at",
          "plug E \"R73 9E16\"", "plug E body --suffix-hex XYZ", "plug 1 body", "plug EE body",
          "unplug", "frobnicate E"}) {
        ToolRun run = jlsim(arguments);
        EXPECT_NE(run.status, 0) << arguments;
        EXPECT_FALSE(run.output.empty()) << arguments;
        // A refusal leaves nothing half-written: E has no descriptor afterwards.
        EXPECT_FALSE(std::filesystem::exists(drives.descriptor('E'))) << arguments;
    }
}

TEST_F(Jlsim, RootFollowsTheDriveRootRule)
{
    // The tool prints the drive root it uses, and that is the folder TOLK_DRIVES points at.
    EXPECT_EQ(jlsim("root").output, drives.root().string() + "\n");
}

}  // namespace
}  // namespace tolk::sim_testing
