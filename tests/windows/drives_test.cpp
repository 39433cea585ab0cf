// The drive mask and the simulated library against simulated devices on real
// drive letters. wine_drives_test.sh makes the drives (links in the Wine
// prefix's dosdevices folder), plugs a guitar body with jlsim.exe and names
// the letters in the environment:
//   TOLK_TEST_BODY_DRIVE    a drive with a guitar body in update mode
//   TOLK_TEST_EMPTY_DRIVE   a drive without a device
//   TOLK_TEST_ABSENT_DRIVE  a letter with no drive
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/platform.hpp"
#include "resources/resources.hpp"
#include "vendor-sim/jl_sim.h"
#include "windows/test_folder.hpp"

namespace tolk {
namespace {

using ::testing::ElementsAre;

char drive_from_environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] >= 'A' && value[0] <= 'Z' ? value[0] : '\0';
}

struct Drives {
    char body = drive_from_environment("TOLK_TEST_BODY_DRIVE");
    char empty = drive_from_environment("TOLK_TEST_EMPTY_DRIVE");
    char absent = drive_from_environment("TOLK_TEST_ABSENT_DRIVE");
};

bool present(std::uint32_t mask, char letter) { return ((mask >> (letter - 'A')) & 1u) != 0; }

// The stored library loaded through the platform layer with the body image
// handed over, as the program prepares it.
class LoadedLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(drives_.body, '\0') << "run through wine_drives_test.sh";
        auto loaded = files_->write_and_load(folder_.path() / L"tmp.dll", resources::stored_library());
        ASSERT_TRUE(loaded.ok()) << loaded.error().message;
        module_ = std::move(*loaded);
        load_ = function<jl_load_ufw_data_fn>("JL_loadUfwData");
        query_ = function<jl_query_device_pid_vid_fn>("JL_queryDevicePidVid");
        upgrade_ = function<jl_upgrade_device_fn>("JL_upgradeDevice");
        const auto image = resources::guitar_body_firmware();
        ASSERT_EQ(load_(reinterpret_cast<const std::uint8_t*>(image.data()), static_cast<std::uint32_t>(image.size())),
                  0);
    }

    template <class F>
    F function(const char* name) {
        auto address = module_->symbol(name);
        EXPECT_TRUE(address.ok()) << name;
        return address.ok() ? reinterpret_cast<F>(*address) : nullptr;
    }

    // The letters, in ascending order, whose device reports `identity`.
    std::vector<char> letters_reporting(const std::string& identity) {
        std::vector<char> found;
        const std::uint32_t mask = platform::make_drives()->mask();
        for (char letter = 'A'; letter <= 'Z'; ++letter) {
            if (!present(mask, letter)) continue;
            char first[28] = {};
            char second[28] = {};
            if (query_(letter, first, 28, second, 28) != 0) continue;
            if (std::string(first, strnlen(first, 28)) == identity) found.push_back(letter);
        }
        return found;
    }

    Drives drives_;
    test::TestFolder folder_;
    std::unique_ptr<platform::LibraryFiles> files_ = platform::make_library_files();
    std::unique_ptr<platform::Module> module_;
    jl_load_ufw_data_fn load_ = nullptr;
    jl_query_device_pid_vid_fn query_ = nullptr;
    jl_upgrade_device_fn upgrade_ = nullptr;
};

TEST(DriveMask, ShowsTheLinkedDrivesAndNotTheAbsentLetter) {
    const Drives drives;
    ASSERT_NE(drives.body, '\0') << "run through wine_drives_test.sh";
    const std::uint32_t mask = platform::make_drives()->mask();
    EXPECT_EQ(mask, GetLogicalDrives());
    EXPECT_TRUE(present(mask, drives.body));
    EXPECT_TRUE(present(mask, drives.empty));
    EXPECT_FALSE(present(mask, drives.absent));
    EXPECT_EQ(mask & ~((1u << 26) - 1), 0u);  // letters only
}

TEST_F(LoadedLibrary, OnlyTheBodysDriveReportsTheBodysIdentity) {
    EXPECT_THAT(letters_reporting("R73_9E16_245K"), ElementsAre(drives_.body));
    char first[28] = {};
    char second[28] = {};
    EXPECT_NE(query_(drives_.empty, first, 28, second, 28), 0);
    EXPECT_NE(query_(drives_.absent, first, 28, second, 28), 0);
}

std::mutex progress_lock;
std::vector<std::uint32_t> progress_seen;

void record_progress(std::uint32_t percent) {
    std::lock_guard lock(progress_lock);
    progress_seen.push_back(percent);
}

TEST_F(LoadedLibrary, BodyIsFlashedToOneHundredPercent) {
    progress_seen.clear();
    ASSERT_EQ(upgrade_(drives_.body, 0, 1, record_progress), 0);
    std::lock_guard lock(progress_lock);
    ASSERT_FALSE(progress_seen.empty());
    EXPECT_EQ(progress_seen.back(), 100u);
    EXPECT_TRUE(std::is_sorted(progress_seen.begin(), progress_seen.end()));
}

}  // namespace
}  // namespace tolk
