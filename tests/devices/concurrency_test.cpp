// The library handover between the two families, and a release racing the
// scans and updates that call into the library, on both file systems: on
// Windows a loaded file can be neither deleted nor replaced. Run in the
// ThreadSanitizer build as well (label "concurrency").
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "fixture.hpp"
#include "log/capture.hpp"

namespace tolk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Contains;

constexpr std::uint32_t kBodyImage = 482176;
constexpr std::uint32_t kReceiverImage = 961024;

// Holds a library call open until the test lets it go.
// A test that fails before opening it still lets the held call go.
class Gate {
public:
    ~Gate() { open(); }
    void enter() {
        entered_.count_down();
        open_.wait();
    }
    void wait_entered() { entered_.wait(); }
    void open() {
        if (!opened_.exchange(true)) promise_.set_value();
    }

private:
    std::atomic<bool> opened_{false};
    std::latch entered_{1};
    std::promise<void> promise_;
    std::shared_future<void> open_ = promise_.get_future().share();
};

class Handover : public DevicesTest, public ::testing::WithParamInterface<FileSystem> {
protected:
    Handover() { use_file_system(GetParam()); }
};

TEST_P(Handover, ReleaseDuringAnUpdateUnloadsAndDeletesWhenTheUpdateLetsGo) {
    log::Capture capture;
    jl().plug('E', "R75_W382_245K");
    jl().script_upgrades({{{0, 50, 100}, 0}});
    Gate flashing;
    jl().on_upgrade([&] { flashing.enter(); });
    auto window = make_fake_window();
    auto update = std::async(std::launch::async, [&] { backend().firmware_upgrade(Family::guitar_body, window); });
    flashing.wait_entered();

    backend().release_library(Family::guitar_body);  // what the receiver monitor's start does
    EXPECT_EQ(jl().loaded_modules(), 1) << "not unloaded under a running call";
    EXPECT_TRUE(std::filesystem::exists(library_file())) << "a loaded file is not deleted";
    EXPECT_EQ(backend().released_libraries_loaded(), 1);

    flashing.open();
    update.get();
    EXPECT_EQ(jl().loaded_modules(), 0) << "unloaded when the update let go";
    EXPECT_FALSE(std::filesystem::exists(library_file())) << "and its file deleted then";
    EXPECT_EQ(backend().released_libraries_loaded(), 0);
    EXPECT_EQ(files_->refused_removals, 0);
    EXPECT_EQ(jl().calls_without_module(), 0);
    EXPECT_EQ(window->events().back(), status(kBody, "UPDATED"));
    EXPECT_THAT(capture.lines(), IsEmpty());
}

// The other family's monitor starts while this family's scan is inside a
// query: the new family's preparation waits for that scan, then succeeds.
TEST_P(Handover, NewFamilyPreparesOnceTheOldScanHasReturned) {
    log::Capture capture;
    jl().plug('E', "KRW_7QM42_318F");
    jl().plug('F', "R75_W382_245K");
    Gate querying;
    std::atomic<bool> first{true};
    jl().on_query([&] {
        if (first.exchange(false)) querying.enter();
    });
    auto receiver_window = make_fake_window();
    backend().monitor_start(Family::receiver, receiver_window);
    querying.wait_entered();

    auto body_window = make_fake_window();
    backend().monitor_start(Family::guitar_body, body_window);
    ASSERT_TRUE(eventually([&] { return backend().released_libraries_loaded() == 1; }));
    EXPECT_EQ(jl().loaded_images(), (std::vector<std::uint32_t>{kReceiverImage})) << "the body waits";
    querying.open();

    ASSERT_TRUE(body_window->wait_for(1));
    EXPECT_THAT(body_window->events(), ElementsAre(status(kBody, "CONNECTED")));
    EXPECT_EQ(jl().loaded_images(), (std::vector<std::uint32_t>{kBodyImage})) << "one library, the body's";
    EXPECT_EQ(files_->refused_removals, 0);
    EXPECT_EQ(jl().calls_without_module(), 0);
    EXPECT_THAT(capture.lines(), IsEmpty()) << "no failed deletion, no monitor ended";
}

// The other family's start stops this monitor and releases its library in
// the middle of a scan: the scan does not prepare the released library again.
TEST_P(Handover, ScanToldToStopPreparesNothing) {
    jl().plug('E', "KRW_7QM42_318F");
    auto window = make_fake_window();
    backend().monitor_start(Family::receiver, window);
    ASSERT_TRUE(window->wait_for(1));
    auto& receiver = backend().state(Family::receiver);
    std::atomic<bool> once{true};
    jl().on_mask([&] {
        if (once.exchange(false)) {
            receiver.stop.set(true);  // the body monitor's start, steps 1 and 2
            backend().release_library(Family::receiver);
        }
    });
    ASSERT_TRUE(backend().wait_until_monitors_end(10s));
    EXPECT_EQ(jl().count("JL_loadUfwData"), 1) << "prepared once, not again after the release";
    EXPECT_EQ(jl().loaded_modules(), 0);
    EXPECT_FALSE(std::filesystem::exists(library_file()));
}

// A monitor whose preparation finds the other family's library still in use
// (its update is flashing) does not end: it reports once the update is over.
TEST_P(Handover, MonitorWaitsForTheOtherFamilysUpdateInsteadOfEnding) {
    log::Capture capture;
    jl().plug('E', "R75_W382_245K");
    jl().plug('F', "KRW_7QM42_318F");
    jl().script_upgrades({{{100}, 0}});
    Gate flashing;
    jl().on_upgrade([&] { flashing.enter(); });
    auto update = std::async(std::launch::async,
                             [&] { backend().firmware_upgrade(Family::guitar_body, make_fake_window()); });
    flashing.wait_entered();

    auto receiver_window = make_fake_window();
    backend().monitor_start(Family::receiver, receiver_window);
    EXPECT_FALSE(receiver_window->wait_for(1, 1500ms)) << "no library for the receiver while the body flashes";
    EXPECT_EQ(backend().running_monitors(), 1) << "the receiver monitor still runs";
    EXPECT_EQ(jl().loaded_images(), (std::vector<std::uint32_t>{kBodyImage}));

    flashing.open();
    update.get();
    ASSERT_TRUE(receiver_window->wait_for(1));
    EXPECT_THAT(receiver_window->events(), ElementsAre(status(kReceiver, "CONNECTED")));
    EXPECT_EQ(jl().loaded_images(), (std::vector<std::uint32_t>{kReceiverImage}));
    EXPECT_THAT(capture.lines(), IsEmpty());
}

// Switching between the two families' pages while scans are in flight.
TEST_P(Handover, TwoHundredSwitchesEachEndWithOneLibraryAndConnected) {
    log::Capture capture;
    jl().plug('E', "R75_W382_245K");
    jl().plug('F', "KRW_7QM42_318F");
    jl().plain_drive('C');
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const Family family = round % 2 == 0 ? Family::guitar_body : Family::receiver;
        auto window = make_fake_window();
        backend().monitor_start(family, window);
        ASSERT_TRUE(window->wait_for(1)) << "the new monitor reports its plugged device";
        EXPECT_EQ(window->events().front(), status(family == Family::guitar_body ? kBody : kReceiver, "CONNECTED"));
        EXPECT_EQ(jl().loaded_images(),
                  (std::vector<std::uint32_t>{family == Family::guitar_body ? kBodyImage : kReceiverImage}));
    }
    EXPECT_EQ(files_->refused_removals, 0);
    EXPECT_EQ(jl().calls_without_module(), 0);
    EXPECT_THAT(capture.lines(), Not(Contains(HasSubstr("Failed to remove"))));
    EXPECT_THAT(capture.lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Handover, ::testing::Values(FileSystem::posix, FileSystem::windows),
                         [](const auto& test_info) { return std::string(to_string(test_info.param)); });

class ReleaseRace : public DevicesTest {};

// POSIX only: both families flash at once, which needs two libraries loaded
// from one file.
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
    EXPECT_EQ(body.released_libraries_loaded(), 0);
}

}  // namespace
}  // namespace tolk::testing
