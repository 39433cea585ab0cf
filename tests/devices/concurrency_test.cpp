// A library release racing the scans and updates that call into the library.
// Run in the ThreadSanitizer build as well (label "concurrency").
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "fixture.hpp"

namespace tolk::testing {
namespace {

class ReleaseRace : public DevicesTest {};

TEST_F(ReleaseRace, ReleaseDuringAnUpdateUnloadsOnlyWhenTheUpdateLetsGo) {
    jl().plug('E', "R75_W382_245K");
    jl().script_upgrades({{{0, 50, 100}, 0}});
    std::latch flashing(1);
    std::promise<void> finish;
    std::shared_future<void> finished = finish.get_future().share();
    jl().on_upgrade([&] {
        flashing.count_down();
        finished.wait();
    });
    auto window = make_fake_window();
    auto update = std::async(std::launch::async, [&] { backend().firmware_upgrade(Family::guitar_body, window); });
    flashing.wait();

    backend().release_library(Family::guitar_body);  // what the receiver monitor's start does
    EXPECT_FALSE(std::filesystem::exists(library_file()));
    EXPECT_EQ(jl().loaded_modules(), 1) << "not unloaded under a running call";

    finish.set_value();
    update.get();
    EXPECT_EQ(jl().loaded_modules(), 0) << "unloaded when the update let go";
    EXPECT_EQ(jl().calls_without_module(), 0);
    EXPECT_EQ(window->events().back(), status("guitar_korvel", "UPDATED"));
}

TEST_F(ReleaseRace, ReleaseDuringAScanUnloadsWhenTheQueryHasReturned) {
    jl().plug('E', "KRW_7QM42_318F");
    std::latch querying(1);
    std::promise<void> finish;
    std::shared_future<void> finished = finish.get_future().share();
    std::atomic<bool> first{true};
    jl().on_query([&] {
        if (first.exchange(false)) {
            querying.count_down();
            finished.wait();
        }
    });
    auto scan = std::async(std::launch::async, [&] { return backend().identify(Family::receiver); });
    querying.wait();
    backend().monitor_start(Family::guitar_body, make_fake_window());  // releases the receiver's library
    // The body monitor prepares its own library meanwhile; the receiver's stays
    // loaded beside it until its scan has returned.
    while (files_->removals < 1) std::this_thread::sleep_for(1ms);
    EXPECT_GE(jl().loaded_modules(), 1);
    finish.set_value();
    auto found = scan.get();
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.value(), std::optional<char>('E'));
    EXPECT_EQ(jl().calls_without_module(), 0);
    // The body monitor's scans run the query hook, which refers to this test's
    // locals: end the monitor before they go.
    EXPECT_TRUE(stop_all_monitors(backend()));
}

TEST_F(ReleaseRace, ScansUpdatesAndReleasesInterleaved) {
    jl().plug('E', "R75_W382_245K");
    jl().plug('F', "KRW_7QM42_318F");
    jl().plain_drive('C');
    std::vector<UpgradeAttempt> attempts(400, UpgradeAttempt{{0, 50, 100}, 0});
    jl().script_upgrades(attempts);
    auto& body = backend();
    std::atomic<bool> failed_scan{false};

    std::vector<std::thread> threads;
    for (int scanner = 0; scanner < 2; ++scanner) {
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                if (!body.identify(Family::guitar_body).ok()) failed_scan = true;
            }
        });
    }
    threads.emplace_back([&] {
        auto window = make_fake_window();
        for (int round = 0; round < 100; ++round) body.firmware_upgrade(Family::guitar_body, window);
    });
    threads.emplace_back([&] {
        auto window = make_fake_window();
        for (int round = 0; round < 100; ++round) body.firmware_upgrade(Family::receiver, window);
    });
    threads.emplace_back([&] {
        for (int round = 0; round < 200; ++round) {
            body.release_library(Family::guitar_body);
            body.release_library(Family::receiver);
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        for (int round = 0; round < 20; ++round) {
            body.monitor_start(round % 2 == 0 ? Family::guitar_body : Family::receiver, make_fake_window());
            std::this_thread::sleep_for(1ms);
        }
    });
    for (auto& thread : threads) thread.join();

    EXPECT_FALSE(failed_scan);
    EXPECT_EQ(jl().calls_without_module(), 0) << "a call ran into an unloaded library";
    EXPECT_FALSE(body.state(Family::guitar_body).updating.get());
    EXPECT_TRUE(stop_all_monitors(body));
    body.release_library(Family::guitar_body);
    body.release_library(Family::receiver);
    EXPECT_EQ(jl().loaded_modules(), 0) << "every library is unloaded once its last user let go";
}

}  // namespace
}  // namespace tolk::testing
