// Drive arrivals from inotify on the drive root: what a plug does to the
// folders (jlsim's steps) is reported, whether or not the root existed when
// the watch started; what is no drive arriving is not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "temp_folder.hpp"

namespace tolk::platform_testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs `change` and tells whether the watch reported an arrival for it (a
// report that is due comes within milliseconds; 10 s is only a deadline).
bool reported(platform::DriveArrivals& arrivals, const std::function<void()>& change,
              std::chrono::milliseconds deadline = 10s)
{
    // Reports of earlier changes (a re-armed watch reports one) settle first.
    std::uint64_t seen = arrivals.count();
    while (arrivals.wait(seen, 100ms) != seen) seen = arrivals.count();
    change();
    return arrivals.wait(seen, deadline) != seen;
}

// jlsim's plug: the drive's folder, then the descriptor written aside and moved in.
void plug(const fs::path& root, const char* letter)
{
    fs::create_directories(root / letter);
    write_file(root / letter / "jlsim-device.txt.new", "identity=R73_9E16_245K\n");
    fs::rename(root / letter / "jlsim-device.txt.new", root / letter / "jlsim-device.txt");
}

std::unique_ptr<platform::DriveArrivals> watch()
{
    auto arrivals = platform::watch_drive_arrivals();
    if (!arrivals) ADD_FAILURE() << arrivals.error().message;
    return arrivals ? std::move(arrivals).value() : nullptr;
}

TEST(DriveArrivals, EachStepOfAPlugIsReported)
{
    TempFolder temp;
    const fs::path root = temp.path() / "drives";
    fs::create_directory(root);
    fs::create_directory(root / "C");
    ScopedEnv drives("TOLK_DRIVES", root.string());
    auto arrivals = watch();
    ASSERT_TRUE(arrivals);

    EXPECT_TRUE(reported(*arrivals, [&] { fs::create_directory(root / "E"); })) << "a new drive folder";
    EXPECT_TRUE(reported(*arrivals, [&] {
        write_file(root / "E" / "jlsim-device.txt.new", "identity=R73_9E16_245K\n");
    })) << "a file written in the new drive";
    EXPECT_TRUE(reported(*arrivals, [&] {
        fs::rename(root / "E" / "jlsim-device.txt.new", root / "E" / "jlsim-device.txt");
    })) << "a file moved into the new drive";
    EXPECT_TRUE(reported(*arrivals, [&] {
        write_file(temp.path() / "descriptor", "identity=R73_9E16_245K\n");
        fs::rename(temp.path() / "descriptor", root / "C" / "jlsim-device.txt");
    })) << "a file moved into a drive that was there before the watch";
    EXPECT_TRUE(reported(*arrivals, [&] {
        fs::create_directory(temp.path() / "F");
        fs::rename(temp.path() / "F", root / "F");
    })) << "a drive folder moved into the root";
}

TEST(DriveArrivals, WhatIsNoDriveArrivingIsNotReported)
{
    TempFolder temp;
    const fs::path root = temp.path() / "drives";
    fs::create_directories(root / "E");
    write_file(root / "E" / "jlsim-device.txt", "identity=R73_9E16_245K\n");
    ScopedEnv drives("TOLK_DRIVES", root.string());
    auto arrivals = watch();
    ASSERT_TRUE(arrivals);

    const std::pair<const char*, std::function<void()>> changes[] = {
        {"a lower-case folder", [&] { fs::create_directory(root / "e"); }},
        {"a two-letter folder", [&] { fs::create_directory(root / "EE"); }},
        {"a file in the root", [&] { write_file(root / "F", "not a drive"); }},
        {"a file removed from a drive", [&] { fs::remove(root / "E" / "jlsim-device.txt"); }},
        {"a drive removed", [&] { fs::remove(root / "E"); }},
    };
    for (const auto& [name, change] : changes) EXPECT_FALSE(reported(*arrivals, change, 300ms)) << name;
}

TEST(DriveArrivals, ARootThatAppearsLaterIsWatched)
{
    TempFolder temp;
    const fs::path root = temp.path() / "runtime" / "tolk-drives";
    ScopedEnv drives("TOLK_DRIVES", root.string());
    auto arrivals = watch();
    ASSERT_TRUE(arrivals) << "a missing root is watched for from the folder above it";

    EXPECT_TRUE(reported(*arrivals, [&] { fs::create_directories(root); })) << "the root appears";
    EXPECT_TRUE(reported(*arrivals, [&] { plug(root, "E"); })) << "a plug in the new root";

    // The root goes away and comes back (a cleaned-up runtime folder).
    EXPECT_TRUE(reported(*arrivals, [&] { fs::remove_all(temp.path() / "runtime"); }))
        << "a root that goes is reported once, as its watch moves up";
    EXPECT_TRUE(reported(*arrivals, [&] { plug(root, "G"); })) << "a plug that makes the root again";
    EXPECT_TRUE(reported(*arrivals, [&] { plug(root, "H"); })) << "a plug in the root made again";
}

TEST(DriveArrivals, EveryWaiterWakesAndAnArrivalBetweenWaitsIsKept)
{
    platform::DriveArrivals arrivals;
    const std::uint64_t before = arrivals.count();
    arrivals.arrived();
    EXPECT_EQ(arrivals.wait(before, 10s), before + 1) << "an arrival before the wait ends it at once";

    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, seen = arrivals.count()] {
            if (arrivals.wait(seen, 10s) != seen) ++woken;
        });
    }
    std::this_thread::sleep_for(50ms);
    arrivals.arrived();
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(woken.load(), 3);
}

}  // namespace
}  // namespace tolk::platform_testing
