// Drive letters from folders under the drive root, and the root rule itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/platform.hpp"
#include "temp_folder.hpp"
#include "vendor-sim/drive_root.h"

namespace tolk::platform_testing {
namespace {

// Bit n stands for the letter 'A' plus n, so A, C, E and Z give bits 0, 2, 4 and 25. The symbolic
// link E to a folder counts as a drive. Lowercase "b", the two-letter "AA" and the plain file "D"
// add nothing.
TEST(Drives, MaskHasABitPerLetterFolder)
{
    TempFolder temp;
    ScopedEnv drives("TOLK_DRIVES", temp.path().string());
    for (const char* folder : {"A", "C", "Z", "b", "AA"}) std::filesystem::create_directory(temp.path() / folder);
    write_file(temp.path() / "D", "a file is not a drive");
    std::filesystem::create_directory_symlink(temp.path() / "C", temp.path() / "E");

    std::unique_ptr<platform::Drives> mask_source = platform::make_drives();
    EXPECT_EQ(mask_source->mask(), (1u << 0) | (1u << 2) | (1u << 4) | (1u << 25));

    // The same object is asked again after Z goes, so bit 25 drops only if mask() reads the root
    // at every call.
    std::filesystem::remove(temp.path() / "Z");
    EXPECT_EQ(mask_source->mask(), (1u << 0) | (1u << 2) | (1u << 4));  // read afresh each time
}

// A root that does not exist gives an empty mask of 0, not an error.
TEST(Drives, NoRootMeansNoDrives)
{
    TempFolder temp;
    ScopedEnv drives("TOLK_DRIVES", (temp.path() / "missing").string());
    EXPECT_EQ(platform::make_drives()->mask(), 0u);
}

// For each variable, nullopt unsets it and "" sets it to an empty value; the cases treat both as
// unset.
struct RootCase {
    const char* name;
    std::optional<std::string> tolk_drives;
    std::optional<std::string> runtime_dir;
    std::string expected;
};
// Makes gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const RootCase& c, std::ostream* out) { *out << c.name; }

class DriveRoot : public ::testing::TestWithParam<RootCase> {};

TEST_P(DriveRoot, FollowsTheRule)
{
    const RootCase& c = GetParam();
    ScopedEnv drives("TOLK_DRIVES", c.tolk_drives);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime_dir);
    char root[256];
    // The return value is the length of the written path without its terminating zero.
    ASSERT_EQ(tolk_drive_root(root, sizeof root), static_cast<int>(c.expected.size()));
    EXPECT_EQ(std::string(root), c.expected);

    char folder[256];
    // The drive folder is the root plus "/E", two more characters.
    ASSERT_EQ(tolk_drive_folder('E', folder, sizeof folder), static_cast<int>(c.expected.size() + 2));
    EXPECT_EQ(std::string(folder), c.expected + "/E");
}

// The last fallback is keyed by the real uid, so each user gets a different folder in /tmp.
const std::string per_user_root = "/tmp/tolk-drives-" + std::to_string(::getuid());

// In these cases TOLK_DRIVES wins when it is non-empty. Otherwise a non-empty XDG_RUNTIME_DIR
// gives its own "tolk-drives" subfolder, and otherwise the per-user folder in /tmp is used.
INSTANTIATE_TEST_SUITE_P(
    Drives, DriveRoot,
    ::testing::Values(RootCase{"Variable", "/srv/drives", "/run/user/7", "/srv/drives"},
                      RootCase{"RuntimeFolder", std::nullopt, "/run/user/7", "/run/user/7/tolk-drives"},
                      RootCase{"EmptyVariableIsUnset", "", "/run/user/7", "/run/user/7/tolk-drives"},
                      RootCase{"PerUserInTmp", std::nullopt, std::nullopt, per_user_root},
                      RootCase{"EmptyRuntimeFolderIsUnset", std::nullopt, "", per_user_root}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(Drives, FolderRefusesOtherLettersAndSmallBuffers)
{
    ScopedEnv drives("TOLK_DRIVES", "/srv/drives");
    char out[64];
    // Only uppercase letters are accepted; '[' is the character right after 'Z'.
    EXPECT_EQ(tolk_drive_folder('e', out, sizeof out), -1);
    EXPECT_EQ(tolk_drive_folder('[', out, sizeof out), -1);
    EXPECT_EQ(tolk_drive_folder('E', out, 13), -1);  // "/srv/drives/E" needs 14
    // With 14 bytes it succeeds and returns 13, the length without the terminator.
    EXPECT_EQ(tolk_drive_folder('E', out, 14), 13);
    // "/srv/drives" has 11 characters and needs 12 bytes with the terminator, so 11 is refused.
    EXPECT_EQ(tolk_drive_root(out, 11), -1);
}

}  // namespace
}  // namespace tolk::platform_testing
