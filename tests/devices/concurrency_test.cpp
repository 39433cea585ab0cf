// The library handover between the two families, and a release racing the
// scans and updates that call into the library, on both file systems: on
// Windows a loaded file can be neither deleted nor replaced. Run in the
// ThreadSanitizer build as well (label "concurrency").
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "log/capture.hpp"
#include "support/latch.hpp"

namespace tolk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Contains;

constexpr std::uint32_t kBodyImage = 482176;
constexpr std::uint32_t kReceiverImage = 961024;

class Handover : public DevicesTest, public ::testing::WithParamInterface<FileSystem> {
protected:
    Handover() { use_file_system(GetParam()); }
};

TEST_P(Handover, ReleaseDuringAnUpdateUnloadsAndDeletesWhenTheUpdateLetsGo) {
    log::Capture capture(*log::Filter::parse("warn"));  // failures only: not the flash's course nor the polling path's notes
    jl().plug('E', "R75_W382_245K");
    jl().script_upgrades({{{0, 50, 100}, 0}});
    std::future<void> update;  // declared before the gate, which opens before the update is waited for
    Gate flashing;
    jl().on_upgrade([&] { flashing.enter(); });
    auto window = make_fake_window();
    update = std::async(std::launch::async, [&] { backend().firmware_upgrade(Family::guitar_body, window); });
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
    log::Capture capture(*log::Filter::parse("warn"));  // failures only: not the flash's course nor the polling path's notes
    jl().plug('E', "KRW_7QM42_318F");
    jl().plug('F', "R75_W382_245K");
    Gate querying;
    jl().on_query(querying.hold_first_call());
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

// The monitors have ended once no monitor thread holds anything of the
// backend: destroying the backend then unloads its libraries at once, on the
// destroying thread, even while the system has not yet ended a thread that
// told its end (here: one that lingers until the test is over). A library
// unloaded later would be counted against whatever runs next.
TEST_P(Handover, BackendDestroyedOnceItsMonitorsEndedUnloadsItsLibrariesAtOnce) {
    jl().plug('F', "KRW_7QM42_318F");
    std::promise<void> test_over;  // broken at the end of the test, which lets the threads go
    start_thread_ = [lingering = test_over.get_future().share()](std::function<void()> body) {
        std::thread([lingering, body = std::move(body)] {
            body();
            lingering.wait();
        }).detach();
    };
    auto window = make_fake_window();
    backend().monitor_start(Family::receiver, window);
    ASSERT_TRUE(window->wait_for(1));
    ASSERT_EQ(jl().loaded_modules(), 1);

    ASSERT_TRUE(stop_all_monitors(backend()));
    backend_.reset();
    EXPECT_EQ(jl().loaded_modules(), 0) << "a monitor thread that told its end still held the library";
    EXPECT_EQ(files_->loaded_from(library_file()), 0);
}

// The other family's start stops this monitor and releases its library in
// the middle of a scan: the scan does not prepare the released library again.
TEST_P(Handover, ScanToldToStopPreparesNothing) {
    jl().plug('E', "KRW_7QM42_318F");
    auto window = make_fake_window();
    backend().monitor_start(Family::receiver, window);
    ASSERT_TRUE(window->wait_for(1));
    // Nothing of the test body's by reference: a monitor that fails to end
    // scans on after it, until the fixture stops it.
    jl().on_mask([this, once = std::make_shared<std::atomic<bool>>(true)] {
        if (once->exchange(false)) {
            backend().state(Family::receiver).stop.set(true);  // the body monitor's start, steps 1 and 2
            backend().release_library(Family::receiver);
        }
    });
    ASSERT_TRUE(backend().wait_until_monitors_end(10s));
    EXPECT_EQ(jl().count("JL_loadUfwData"), 1) << "prepared once, not again after the release";
    EXPECT_EQ(jl().loaded_modules(), 0);
    EXPECT_FALSE(std::filesystem::exists(library_file()));
}

// The other family's start stops this monitor while its scan waits for the
// slot's lock: the scan reads `stop` under that lock, and prepares nothing.
TEST_P(Handover, ScanToldToStopWhileWaitingForTheSlotPreparesNothing) {
    auto& receiver = backend().state(Family::receiver);
    std::unique_lock slot(receiver.library.mutex);  // a preparation or release in progress
    Latch scanning(1);
    jl().plain_drive('C');
    on_next_scan(scanning);
    backend().monitor_start(Family::receiver, make_fake_window());
    scanning.wait();
    std::this_thread::sleep_for(20ms);  // the scan reaches the slot's lock meanwhile
    receiver.stop.set(true);            // the body monitor's start, step 1
    slot.unlock();
    ASSERT_TRUE(backend().wait_until_monitors_end(10s));
    EXPECT_EQ(jl().count("JL_loadUfwData"), 0) << "nothing prepared for a stopped monitor";
    EXPECT_EQ(jl().loaded_modules(), 0);
}

// A scan that waited for the other family's released library looks at
// `stop` again once it is unloaded: the other family's page opened meanwhile.
TEST_P(Handover, ScanThatWaitedForTheHandoverLooksAtStopAgain) {
    std::future<void> update;  // declared before the gate, which opens before the update is waited for
    Gate flashing;
    backend({.pass_interval = 5ms, .paused_interval = 2ms, .usb_event_wait = 5ms, .library_handover_wait = 30s});
    hold_a_body_flash(flashing, update);
    Latch scanning(1);
    on_next_scan(scanning);
    backend().monitor_start(Family::receiver, make_fake_window());
    scanning.wait();  // the receiver's scan now waits for the body's released library
    ASSERT_EQ(backend().released_libraries_loaded(), 1);
    backend().state(Family::receiver).stop.set(true);  // the body page opens again
    flashing.open();
    update.get();
    ASSERT_TRUE(backend().wait_until_monitors_end(10s));
    EXPECT_EQ(jl().count("JL_loadUfwData(961024)"), 0) << "the stopped receiver prepared its library";
    EXPECT_EQ(jl().loaded_modules(), 0);
}

// The release of a family whose scan waits for the handover does not wait
// behind that wait: the slot's lock is not held across it.
TEST_P(Handover, ReleaseDoesNotWaitBehindAScanThatWaitsForTheHandover) {
    log::Capture capture(*log::Filter::parse("warn"));  // failures only: not the flash's course nor the polling path's notes
    std::future<void> update;  // declared before the gate, which opens before the update is waited for
    Gate flashing;
    backend({.pass_interval = 5ms, .paused_interval = 2ms, .usb_event_wait = 5ms, .library_handover_wait = 30s});
    hold_a_body_flash(flashing, update);
    Latch scanning(1);
    on_next_scan(scanning);
    auto receiver_window = make_fake_window();
    backend().monitor_start(Family::receiver, receiver_window);
    scanning.wait();
    std::this_thread::sleep_for(20ms);  // the scan is inside its wait

    auto release = std::async(std::launch::async, [&] { backend().release_library(Family::receiver); });
    EXPECT_EQ(release.wait_for(10s), std::future_status::ready) << "the release waited behind the handover";
    flashing.open();
    update.get();
    release.get();
    ASSERT_TRUE(receiver_window->wait_for(1));
    EXPECT_THAT(receiver_window->events(), ElementsAre(status(kReceiver, "CONNECTED")));
    EXPECT_THAT(capture.lines(), IsEmpty());
}

// Three page switches 50 ms apart while the body flashes: receiver, body,
// receiver. The body start's release may wait for the receiver's preparation;
// the page opened last wins all the same: the flash runs to its end, the
// receiver's monitor reports once it has, and the body stays stopped.
TEST_P(Handover, OverlappingStartsDuringAFlashLeaveThePageOpenedLast) {
    log::Capture capture(*log::Filter::parse("warn"));  // failures only: not the flash's course nor the polling path's notes
    jl().plug('E', "R75_W382_245K");
    jl().plug('F', "KRW_7QM42_318F");
    jl().script_upgrades({{{0, 50, 100}, 0}});
    std::future<void> update;  // declared before the gate, which opens before the update is waited for
    Gate flashing;
    jl().on_upgrade([&] { flashing.enter(); });
    backend({.pass_interval = 5ms, .paused_interval = 2ms, .usb_event_wait = 5ms, .library_handover_wait = 5s});
    auto body_window = make_fake_window();
    backend().monitor_start(Family::guitar_body, body_window);
    ASSERT_TRUE(body_window->wait_for(1));
    update = std::async(std::launch::async, [&] { backend().firmware_upgrade(Family::guitar_body, body_window); });
    flashing.wait_entered();

    auto first_receiver = make_fake_window();
    auto body_again = make_fake_window();
    auto last_receiver = make_fake_window();
    backend().monitor_start(Family::receiver, first_receiver);
    std::this_thread::sleep_for(50ms);
    backend().monitor_start(Family::guitar_body, body_again);
    std::this_thread::sleep_for(50ms);
    backend().monitor_start(Family::receiver, last_receiver);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(jl().loaded_images(), (std::vector<std::uint32_t>{kBodyImage})) << "only the flashing library";

    flashing.open();
    update.get();
    EXPECT_EQ(body_window->events().back(), status(kBody, "UPDATED")) << "the flash ran to its end";
    ASSERT_TRUE(last_receiver->wait_for(1)) << "the open page's monitor reported nothing";
    EXPECT_EQ(last_receiver->events().front(), status(kReceiver, "CONNECTED"));
    // Some more passes of every monitor still running.
    const int queries = jl().count("JL_queryDevicePidVid");
    ASSERT_TRUE(eventually([&] { return jl().count("JL_queryDevicePidVid") >= queries + 20; }));
    EXPECT_TRUE(backend().state(Family::guitar_body).stop.get()) << "the body's monitor was revived";
    // Its start, if it ran before the receiver's overtook it, told the page of
    // the body's running flash; its monitor reported nothing after that.
    EXPECT_THAT(body_again->events(),
                AnyOf(IsEmpty(), ElementsAre(status(kBody, "UPDATING"), progress(kBody, 0))));
    EXPECT_EQ(jl().loaded_images(), (std::vector<std::uint32_t>{kReceiverImage}));
    EXPECT_EQ(files_->most_loaded_at_once(), 1) << "two families' libraries were loaded at once";
    EXPECT_EQ(files_->refused_removals, 0);
    EXPECT_EQ(jl().calls_without_module(), 0);
    EXPECT_THAT(capture.lines(), IsEmpty()) << "no monitor ended, nothing failed";
}

// The monitor starts' bodies as the backend hands them to its start-thread
// hook, run when the test says: the system may run the start threads in any
// order, whatever order the page made the starts in.
class QueuedStarts {
public:
    QueuedStarts() = default;
    QueuedStarts(const QueuedStarts&) = delete;
    QueuedStarts& operator=(const QueuedStarts&) = delete;
    // A test that failed early still lets every start end.
    ~QueuedStarts() {
        for (std::size_t index = 0; index < bodies_.size(); ++index) run(index);
    }

    devices::ThreadStarter starter() {
        return [this](std::function<void()> body) {
            std::lock_guard lock(mutex_);
            bodies_.push_back(std::move(body));
        };
    }
    // Runs the body of start `index` (0: the first start made) on a thread of its own.
    void run(std::size_t index) {
        std::function<void()> body;
        {
            std::lock_guard lock(mutex_);
            if (index >= bodies_.size()) return;
            body = std::exchange(bodies_[index], nullptr);
        }
        if (body) std::thread(std::move(body)).detach();
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> bodies_;  // guarded by mutex_
};

// Three page switches while the body flashes (receiver, body, receiver)
// whose start threads run last to first: the last receiver's start takes
// over, and the two it overtook neither stop it nor revive their families,
// whenever they run.
TEST_P(Handover, StartsThatRunInReverseOrderLeaveThePageOpenedLast) {
    log::Capture capture(*log::Filter::parse("warn"));  // failures only: not the flash's course nor the polling path's notes
    jl().plug('E', "R75_W382_245K");
    jl().plug('F', "KRW_7QM42_318F");
    jl().script_upgrades({{{0, 50, 100}, 0}});
    std::future<void> update;  // declared before the gate, which opens before the update is waited for
    Gate flashing;
    jl().on_upgrade([&] { flashing.enter(); });
    QueuedStarts starts;
    start_thread_ = starts.starter();
    backend({.pass_interval = 5ms, .paused_interval = 2ms, .usb_event_wait = 5ms, .library_handover_wait = 5s});
    auto body_window = make_fake_window();
    backend().monitor_start(Family::guitar_body, body_window);
    starts.run(0);
    ASSERT_TRUE(body_window->wait_for(1));
    update = std::async(std::launch::async, [&] { backend().firmware_upgrade(Family::guitar_body, body_window); });
    flashing.wait_entered();

    auto first_receiver = make_fake_window();
    auto body_again = make_fake_window();
    auto last_receiver = make_fake_window();
    backend().monitor_start(Family::receiver, first_receiver);
    backend().monitor_start(Family::guitar_body, body_again);
    backend().monitor_start(Family::receiver, last_receiver);

    starts.run(3);
    // Its take-over: the body's monitor stopped, the body's library released
    // (unloaded once the flash lets go of it).
    ASSERT_TRUE(eventually([&] {
        return backend().released_libraries_loaded() == 1 && backend().running_monitors() == 3;
    })) << "the last start did not take over";
    starts.run(2);
    ASSERT_TRUE(eventually([&] { return backend().running_monitors() == 2; })) << "the overtaken body start ran on";
    starts.run(1);
    ASSERT_TRUE(eventually([&] { return backend().running_monitors() == 1; }))
        << "the overtaken receiver start ran on";
    EXPECT_TRUE(backend().state(Family::guitar_body).stop.get()) << "an overtaken start revived the body's monitor";
    EXPECT_FALSE(backend().state(Family::receiver).stop.get()) << "an overtaken start stopped the open page's monitor";

    flashing.open();
    update.get();
    EXPECT_EQ(body_window->events().back(), status(kBody, "UPDATED")) << "the flash ran to its end";
    ASSERT_TRUE(last_receiver->wait_for(1)) << "the open page's monitor reported nothing";
    EXPECT_THAT(last_receiver->events(), ElementsAre(status(kReceiver, "CONNECTED")));
    const int queries = jl().count("JL_queryDevicePidVid");
    ASSERT_TRUE(eventually([&] { return jl().count("JL_queryDevicePidVid") >= queries + 20; }));
    EXPECT_EQ(backend().running_monitors(), 1);
    EXPECT_TRUE(backend().state(Family::guitar_body).stop.get());
    EXPECT_THAT(body_again->events(), IsEmpty()) << "an overtaken start told its page of the flash";
    EXPECT_THAT(first_receiver->events(), IsEmpty());
    EXPECT_EQ(jl().loaded_images(), (std::vector<std::uint32_t>{kReceiverImage}));
    EXPECT_EQ(files_->most_loaded_at_once(), 1) << "two families' libraries were loaded at once";
    EXPECT_EQ(files_->refused_removals, 0);
    EXPECT_EQ(jl().calls_without_module(), 0);
    EXPECT_THAT(capture.lines(), IsEmpty()) << "no monitor ended, nothing failed";
}

// A monitor whose preparation finds the other family's library still in use
// (its update is flashing) does not end: it reports once the update is over.
TEST_P(Handover, MonitorWaitsForTheOtherFamilysUpdateInsteadOfEnding) {
    log::Capture capture(*log::Filter::parse("warn"));  // failures only: not the flash's course nor the polling path's notes
    jl().plug('E', "R75_W382_245K");
    jl().plug('F', "KRW_7QM42_318F");
    jl().script_upgrades({{{100}, 0}});
    std::future<void> update;  // declared before the gate, which opens before the update is waited for
    Gate flashing;
    jl().on_upgrade([&] { flashing.enter(); });
    update = std::async(std::launch::async,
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
    log::Capture capture(*log::Filter::parse("warn"));  // failures only: not the flash's course nor the polling path's notes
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

// A number from the environment (to replay or lengthen a run), else `fallback`.
unsigned from_environment(const char* name, unsigned fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

// A person switching pages quickly while flashes run: every round the open
// page's device is flashed (held inside the library) while one to three page
// switches, 0 to 3 ms apart, open either family's page. Once the flash ends,
// the page opened last shows its device and exactly one library is loaded,
// and never were two loaded at once. TOLK_SWITCH_SEED replays a run,
// TOLK_SWITCHES lengthens it (scripts/soak-handover.sh).
TEST_P(Handover, ThousandRandomSwitchesDuringFlashes) {
    log::Capture capture(*log::Filter::parse("warn"));  // failures only: not the flash's course nor the polling path's notes
    jl().plug('E', "R75_W382_245K");
    jl().plug('F', "KRW_7QM42_318F");
    jl().plain_drive('C');
    const unsigned seed = from_environment("TOLK_SWITCH_SEED", std::random_device{}());
    const unsigned switches = from_environment("TOLK_SWITCHES", 1000);
    SCOPED_TRACE("TOLK_SWITCH_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    backend({.pass_interval = 1ms, .paused_interval = 1ms, .usb_event_wait = 5ms, .library_handover_wait = 2s});

    std::mutex gate_mutex;
    std::shared_ptr<Gate> gate;  // the flash of the current round
    jl().on_upgrade([&] {
        std::shared_ptr<Gate> flash;
        {
            std::lock_guard lock(gate_mutex);
            flash = gate;
        }
        flash->enter();
    });
    auto key = [](Family family) { return family == Family::guitar_body ? kBody : kReceiver; };
    auto image = [](Family family) { return family == Family::guitar_body ? kBodyImage : kReceiverImage; };

    // The open page shows its device: first CONNECTED, or, for a page opened
    // during its own family's flash, that flash (UPDATING and its progress)
    // and then CONNECTED.
    auto shows_its_device = [&](const std::shared_ptr<FakeWindow>& page, Family family) {
        const RecordedEvent connected = status(key(family), "CONNECTED");
        const auto heard = [&] {
            const std::vector<RecordedEvent> events = page->events();
            return std::find(events.begin(), events.end(), connected) != events.end();
        };
        if (!eventually(heard)) return false;
        const std::vector<RecordedEvent> events = page->events();
        const auto before = std::find(events.begin(), events.end(), connected);
        return std::all_of(events.begin(), before, [&](const RecordedEvent& event) {
            return event == status(key(family), "UPDATING") || event.name == std::string(key(family)) + ":update_progress";
        });
    };

    Family open = Family::guitar_body;
    auto window = make_fake_window();
    backend().monitor_start(open, window);
    for (unsigned done = 0; done < switches;) {
        SCOPED_TRACE("after switch " + std::to_string(done));
        ASSERT_TRUE(shows_its_device(window, open)) << "the open page does not show its device";
        ASSERT_TRUE(eventually([&] {
            return jl().loaded_images() == std::vector<std::uint32_t>{image(open)} &&
                   backend().released_libraries_loaded() == 0;
        })) << "not exactly the open family's library loaded";

        jl().script_upgrades({{{0, 50, 100}, 0}});
        std::future<void> update;  // declared before the gate, which opens before the update is waited for
        auto flash = std::make_shared<Gate>();
        {
            std::lock_guard lock(gate_mutex);
            gate = flash;
        }
        const Family flashed = open;
        auto update_window = window;
        update = std::async(std::launch::async, [&] { backend().firmware_upgrade(flashed, update_window); });
        flash->wait_entered();
        for (auto count = 1 + random() % 3; count > 0 && done < switches; --count, ++done) {
            open = random() % 2 == 0 ? Family::guitar_body : Family::receiver;
            window = make_fake_window();
            backend().monitor_start(open, window);
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 4));
        }
        flash->open();
        update.get();
        // The page of the flashed family may hear its monitor after UPDATED.
        ASSERT_THAT(update_window->events(), Contains(status(key(flashed), "UPDATED")))
            << "the flash did not run to its end";
    }
    EXPECT_TRUE(shows_its_device(window, open)) << "the open page does not show its device";
    EXPECT_EQ(files_->most_loaded_at_once(), 1) << "two libraries were loaded at once";
    EXPECT_EQ(files_->refused_removals, 0);
    EXPECT_EQ(jl().calls_without_module(), 0);
    EXPECT_THAT(capture.lines(), IsEmpty()) << "no monitor ended, nothing failed";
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
