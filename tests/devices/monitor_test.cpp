// The polling monitor, with short intervals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fixture.hpp"
#include "log/capture.hpp"

namespace tolk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;


class Monitor : public DevicesTest {
protected:
    // A drive that is no device, so that every pass makes one query to count.
    Monitor() { jl().plain_drive('C'); }

    // Waits until the monitors made `passes` more scans.
    void wait_for_passes(int passes) {
        const int target = jl().count("JL_queryDevicePidVid(C)") + passes;
        ASSERT_TRUE(eventually([&] { return jl().count("JL_queryDevicePidVid(C)") >= target; }))
            << "the monitor stopped scanning";
    }

    std::vector<RecordedEvent> expect_events(const std::shared_ptr<FakeWindow>& window, std::size_t count) {
        EXPECT_TRUE(window->wait_for(count)) << "only " << window->events().size() << " events";
        return window->events();
    }
};

TEST_F(Monitor, NothingUntilPluggedThenConnectedAndNotConnected) {
    auto window = make_fake_window();
    backend().monitor_start(Family::guitar_body, window);
    wait_for_passes(3);
    EXPECT_THAT(window->events(), IsEmpty());

    jl().plug('E', "R75_W382_245K");
    EXPECT_THAT(expect_events(window, 1), ElementsAre(status(kBody, "CONNECTED")));
    jl().unplug('E');
    EXPECT_THAT(expect_events(window, 2), ElementsAre(status(kBody, "CONNECTED"), status(kBody, "NOT CONNECTED")));
    jl().plug('E', "R75_W382_245K");
    expect_events(window, 3);
    wait_for_passes(3);
    EXPECT_THAT(window->events(), ElementsAre(status(kBody, "CONNECTED"), status(kBody, "NOT CONNECTED"),
                                              status(kBody, "CONNECTED")))
        << "a device that stays is announced once";
}

TEST_F(Monitor, DeviceMovingToAnotherLetterIsTheSamePresence) {
    jl().plug('E', "KRW_7QM42_318F");
    auto window = make_fake_window();
    backend().monitor_start(Family::receiver, window);
    expect_events(window, 1);
    jl().plug('F', "KRW_7QM42_318F");
    jl().unplug('E');
    wait_for_passes(3);
    EXPECT_THAT(window->events(), ElementsAre(status(kReceiver, "CONNECTED")));
}

TEST_F(Monitor, FailedUpdateGivesTheFailedVariantsUntilAnUpdateSucceeds) {
    jl().plug('E', "R73_9E16_245K");
    auto monitor_window = make_fake_window();
    backend().monitor_start(Family::guitar_body, monitor_window);
    expect_events(monitor_window, 1);

    jl().script_upgrades({{{0, 20}, -3}});
    auto update_window = make_fake_window();
    backend().firmware_upgrade(Family::guitar_body, update_window);
    EXPECT_EQ(update_window->events().back(), status(kBody, "FAILED_DEVICE_DISCONNECTED"));

    expect_events(monitor_window, 2);
    jl().unplug('E');
    expect_events(monitor_window, 3);
    jl().plug('E', "R73_9E16_245K");
    expect_events(monitor_window, 4);

    jl().script_upgrades({{{100}, 0}});
    backend().firmware_upgrade(Family::guitar_body, update_window);
    EXPECT_EQ(update_window->events().back(), status(kBody, "UPDATED"));
    expect_events(monitor_window, 5);
    EXPECT_THAT(monitor_window->events(),
                ElementsAre(status(kBody, "CONNECTED"), status(kBody, "FAILED_DEVICE_CONNECTED"),
                            status(kBody, "FAILED_DEVICE_DISCONNECTED"), status(kBody, "FAILED_DEVICE_CONNECTED"),
                            status(kBody, "CONNECTED")));
}

TEST_F(Monitor, DeviceThatLeftDuringTheUpdateIsAnnouncedWhenItReturns) {
    jl().plug('E', "KRW_7QM42_318F");
    auto window = make_fake_window();
    backend().monitor_start(Family::receiver, window);
    expect_events(window, 1);
    jl().script_upgrades({{{100}, 0}});
    jl().on_upgrade([&] { jl().unplug('E'); });  // the device restarts out of update mode
    backend().firmware_upgrade(Family::receiver, make_fake_window());
    wait_for_passes(3);
    EXPECT_THAT(window->events(), ElementsAre(status(kReceiver, "CONNECTED"))) << "no NOT CONNECTED after an update";
    jl().plug('E', "KRW_7QM42_318F");
    EXPECT_THAT(expect_events(window, 2), ElementsAre(status(kReceiver, "CONNECTED"), status(kReceiver, "CONNECTED")));
}

TEST_F(Monitor, PausesItsScansWhileUpdating) {
    // Scans begin by reading the drive mask and end with the query of C, the
    // only drive: count both to know when no scan is running.
    auto begun = std::make_shared<std::atomic<int>>(0);  // the hook outlives the test's locals
    jl().on_mask([begun] { ++*begun; });
    auto window = make_fake_window();
    backend().monitor_start(Family::guitar_body, window);
    wait_for_passes(1);
    auto& state = backend().state(Family::guitar_body);
    state.updating.set(true);
    // A scan already running may finish; none begins afterwards.
    ASSERT_TRUE(eventually([&] { return jl().count("JL_queryDevicePidVid(C)") == begun->load(); }));
    const int before = jl().count("JL_queryDevicePidVid");
    jl().plug('E', "R75_69C7_245K");
    // Fifty paused passes, each of which would have scanned and found E.
    const int paused = paused_passes();
    ASSERT_TRUE(eventually([&] { return paused_passes() >= paused + 50; })) << "the monitor does not pause";
    EXPECT_EQ(jl().count("JL_queryDevicePidVid"), before);
    EXPECT_EQ(begun->load(), jl().count("JL_queryDevicePidVid(C)"));
    EXPECT_THAT(window->events(), IsEmpty());
    state.updating.set(false);
    EXPECT_THAT(expect_events(window, 1), ElementsAre(status(kBody, "CONNECTED")));
}

// The body page opened again while the body flashes: the new monitor leaves
// `updating` set and asks the flashing device nothing, then reports the
// device once the update has ended.
TEST_F(Monitor, StartDuringItsFamilysUpdateLeavesTheFlashingDeviceAlone) {
    jl().plug('E', "R75_W382_245K");
    auto first_window = make_fake_window();
    backend().monitor_start(Family::guitar_body, first_window);
    expect_events(first_window, 1);

    jl().script_upgrades({{{0, 100}, 0}});
    std::future<void> update;  // declared before the gate, which opens before the update is waited for
    Gate flashing;
    jl().on_upgrade([&] { flashing.enter(); });
    auto update_window = make_fake_window();
    update = std::async(std::launch::async,
                             [&] { backend().firmware_upgrade(Family::guitar_body, update_window); });
    flashing.wait_entered();
    const int queries = jl().count("JL_queryDevicePidVid");
    // Loaded, so that the start's release of it shows when the start ran.
    ASSERT_TRUE(backend().library(Family::receiver));
    const int removals = files_->removals;

    auto reopened_window = make_fake_window();
    backend().monitor_start(Family::guitar_body, reopened_window);
    ASSERT_TRUE(eventually([&] { return files_->removals == removals + 1; })) << "the start released the receiver";
    const int paused = paused_passes();
    ASSERT_TRUE(eventually([&] { return paused_passes() >= paused + 50; })) << "the monitors stopped pausing";
    EXPECT_TRUE(backend().state(Family::guitar_body).updating.get());
    EXPECT_EQ(jl().count("JL_queryDevicePidVid"), queries) << "a monitor asked the flashing device";
    // The reopened page hears that the flash runs, and how far it is.
    EXPECT_THAT(reopened_window->events(), ElementsAre(status(kBody, "UPDATING"), progress(kBody, 0)));

    flashing.open();
    update.get();
    EXPECT_EQ(update_window->events().back(), status(kBody, "UPDATED"));
    EXPECT_THAT(expect_events(reopened_window, 3),
                ElementsAre(status(kBody, "UPDATING"), progress(kBody, 0), status(kBody, "CONNECTED")));
}

TEST_F(Monitor, StopEndsTheThreadWithoutAnEvent) {
    jl().plug('E', "R75_W382_245K");
    auto window = make_fake_window();
    backend().monitor_start(Family::guitar_body, window);
    expect_events(window, 1);
    backend().monitor_stop(Family::guitar_body);
    ASSERT_TRUE(backend().wait_until_monitors_end(10s));
    EXPECT_THAT(window->events(), ElementsAre(status(kBody, "CONNECTED"))) << "nothing on stopping";
    EXPECT_TRUE(backend().state(Family::guitar_body).stop.get());
}

TEST_F(Monitor, StartClearsItsFlagsButKeepsFailed) {
    auto& state = backend().state(Family::receiver);
    state.stop.set(true);
    state.updating.set(true);
    state.reannounce.set(true);
    state.failed.set(true);
    jl().plug('E', "KRW_7QM42_318F");
    auto window = make_fake_window();
    backend().monitor_start(Family::receiver, window);
    EXPECT_THAT(expect_events(window, 1), ElementsAre(status(kReceiver, "FAILED_DEVICE_CONNECTED")));
    EXPECT_FALSE(state.stop.get());
    EXPECT_FALSE(state.updating.get());
    EXPECT_TRUE(state.failed.get());
}

TEST_F(Monitor, OtherFamilysStartEndsThisMonitorAndReleasesItsLibrary) {
    log::Capture capture(*log::Filter::parse("info"));  // not the debug note of the polling path
    auto body_window = make_fake_window();
    backend().monitor_start(Family::guitar_body, body_window);
    wait_for_passes(1);
    ASSERT_TRUE(std::filesystem::exists(library_file()));
    ASSERT_EQ(files_->removals, 0);

    auto receiver_window = make_fake_window();
    backend().monitor_start(Family::receiver, receiver_window);
    // The body monitor may end before the receiver's start has released the
    // body's library, or after: wait for both.
    EXPECT_TRUE(eventually([&] { return backend().running_monitors() == 1; })) << "the body monitor has ended";
    EXPECT_TRUE(eventually([&] { return files_->removals == 1; })) << "the body's library file was deleted";
    EXPECT_TRUE(backend().state(Family::guitar_body).stop.get());
    EXPECT_THAT(capture.lines(), IsEmpty()) << "the deletion succeeded";

    // The receiver monitor now scans with a library of its own.
    jl().plug('E', "KRW_7QM42_318F");
    expect_events(receiver_window, 1);
    EXPECT_EQ(jl().count("JL_loadUfwData(961024)"), 1);
    EXPECT_EQ(jl().loaded_images(), (std::vector<std::uint32_t>{961024})) << "the body's library is unloaded";
    EXPECT_THAT(body_window->events(), IsEmpty());
}

TEST_F(Monitor, TwoStartsOfOneFamilyGiveTwoThreads) {
    auto first = make_fake_window();
    auto second = make_fake_window();
    backend().monitor_start(Family::guitar_body, first);
    backend().monitor_start(Family::guitar_body, second);
    wait_for_passes(2);
    EXPECT_EQ(backend().running_monitors(), 2);
    jl().plug('E', "R75_W382_245K");
    expect_events(first, 1);
    expect_events(second, 1);
    EXPECT_THAT(first->events(), ElementsAre(status(kBody, "CONNECTED")));
    EXPECT_THAT(second->events(), ElementsAre(status(kBody, "CONNECTED")));
}

TEST_F(Monitor, EndsWithOneLogLineWhenTheLibraryCannotBePrepared) {
    log::Capture capture(*log::Filter::parse("info"));  // not the debug note of the polling path
    files_->fail_load = true;
    auto window = make_fake_window();
    backend().monitor_start(Family::receiver, window);
    EXPECT_TRUE(backend().wait_until_monitors_end(10s));
    EXPECT_THAT(window->events(), IsEmpty());
    EXPECT_THAT(capture.lines(), ElementsAre(HasSubstr("ERROR ui::guitar_korvel_dongle::device: Device monitor "
                                                       "stopped: cannot write and load the library file")));
}

TEST_F(Monitor, EndsWithOneLogLineWhenAnEventCannotBeSent) {
    log::Capture capture(*log::Filter::parse("info"));  // not the debug note of the polling path
    jl().plug('E', "R75_W382_245K");
    auto window = make_fake_window();
    window->fail_from_now_on();
    backend().monitor_start(Family::guitar_body, window);
    EXPECT_TRUE(backend().wait_until_monitors_end(10s));
    EXPECT_THAT(capture.lines(),
                ElementsAre(HasSubstr("ERROR ui::guitar_korvel::device: Device monitor stopped: cannot send CONNECTED: "
                                      "window is gone")));
}

// Drive arrivals reported by the OS layer (its own class, called by hand
// here). Scans are a minute apart, so only a wake-up can make a monitor see
// a device within the tests' deadlines.
class MonitorWithArrivals : public Monitor {
protected:
    MonitorWithArrivals() { arrivals_ = std::make_shared<platform::DriveArrivals>(); }
    ~MonitorWithArrivals() override {
        // The monitors sleep a minute between scans: stop them, then wake them.
        if (backend_) {
            for (Family family : {Family::guitar_body, Family::receiver}) backend_->monitor_stop(family);
        }
        arrivals_->arrived();
    }
    devices::Backend& backend_scanning_a_minute_apart() {
        return backend({.pass_interval = 60s, .paused_interval = 2ms, .usb_event_wait = 5ms,
                        .library_handover_wait = 500ms});
    }
    // Scans so far: each scan queries C, the only drive but E.
    int scans() { return jl().count("JL_queryDevicePidVid(C)"); }
    void wait_for_scans(int total) {
        ASSERT_TRUE(eventually([&] { return scans() >= total; })) << "only " << scans() << " scans";
    }
    const char* const kBodyIdentity = "R75_W382_245K";
};

TEST_F(MonitorWithArrivals, AnArrivalStartsTheNextScanAtOnce) {
    auto window = make_fake_window();
    backend_scanning_a_minute_apart().monitor_start(Family::guitar_body, window);
    wait_for_scans(1);
    jl().plug('E', kBodyIdentity);
    arrivals_->arrived();
    EXPECT_THAT(expect_events(window, 1), ElementsAre(status(kBody, "CONNECTED")));

    // An arrival that brings nothing new: one more scan, no event.
    const int before = scans();
    arrivals_->arrived();
    wait_for_scans(before + 1);
    EXPECT_THAT(window->events(), ElementsAre(status(kBody, "CONNECTED")));
}

TEST_F(MonitorWithArrivals, AnArrivalDuringAScanIsNotLost) {
    // The device arrives while the first scan queries C, after that scan read
    // the drive mask: it cannot see the device, the scan after it must start
    // at once.
    auto arrived = std::make_shared<std::atomic<bool>>(false);  // the hook outlives the test's locals
    jl().on_query([this, arrived] {
        if (arrived->exchange(true)) return;
        jl().plug('E', kBodyIdentity);
        arrivals_->arrived();
    });
    auto window = make_fake_window();
    backend_scanning_a_minute_apart().monitor_start(Family::guitar_body, window);
    EXPECT_THAT(expect_events(window, 1), ElementsAre(status(kBody, "CONNECTED")));
}

TEST_F(MonitorWithArrivals, EveryMonitorThreadWakes) {
    auto window = make_fake_window();
    backend_scanning_a_minute_apart().monitor_start(Family::guitar_body, window);
    backend().monitor_start(Family::guitar_body, window);
    wait_for_scans(2);
    jl().plug('E', kBodyIdentity);
    arrivals_->arrived();
    EXPECT_THAT(expect_events(window, 2), ElementsAre(status(kBody, "CONNECTED"), status(kBody, "CONNECTED")));
}

TEST_F(MonitorWithArrivals, WithoutArrivalsTheRegularScansStillFindTheDevice) {
    auto window = make_fake_window();
    backend().monitor_start(Family::guitar_body, window);  // scans 5 ms apart
    wait_for_passes(2);
    jl().plug('E', kBodyIdentity);
    EXPECT_THAT(expect_events(window, 1), ElementsAre(status(kBody, "CONNECTED")));
}

// A page hears UPDATING only for a flash that runs. An update held in its
// identification, which finds no device of its family, has sent nothing: a
// page that opens meanwhile hears nothing of it.
TEST_F(Monitor, StartWhileAnUpdateLooksForItsDeviceInVainHearsNothingOfIt) {
    jl().plug('F', "KRW_7QM42_318F");  // the other family's device only
    std::future<void> update;  // declared before the gate, which opens before the update is waited for
    Gate identifying;
    jl().on_query(identifying.hold_first_call());
    auto update_window = make_fake_window();
    update = std::async(std::launch::async, [&] { backend().firmware_upgrade(Family::guitar_body, update_window); });
    identifying.wait_entered();
    ASSERT_TRUE(backend().state(Family::guitar_body).update_running.load());

    auto window = make_fake_window();
    backend().monitor_start(Family::guitar_body, window);
    wait_for_passes(3);
    EXPECT_THAT(window->events(), IsEmpty()) << "the page heard of a flash that does not run";

    identifying.open();
    update.get();
    EXPECT_THAT(update_window->events(), IsEmpty()) << "no device: no event";
    wait_for_passes(3);
    EXPECT_THAT(window->events(), IsEmpty());
}

// Two attempts that returned 0 below 100 end the update without a final
// status. Its UPDATING is cleared before the update counts as ended, so that
// the next update's start cannot make it current again: a page that opens
// afterwards hears only what its monitor finds.
TEST_F(Monitor, StartAfterAnUpdateEndedWithoutAFinalStatusHearsOnlyTheDevice) {
    jl().plug('E', "R75_W382_245K");
    jl().script_upgrades({{{0, 40}, 0}, {{0, 60}, 0}});
    auto update_window = make_fake_window();
    backend().firmware_upgrade(Family::guitar_body, update_window);
    const RecordedEvent retry{std::string(kBody) + ":flash_retry", ipc::Json{{"attempt", 2}, {"percent", 40}}};
    EXPECT_THAT(update_window->events(), ElementsAre(status(kBody, "UPDATING"), progress(kBody, 0), progress(kBody, 40),
                                                     retry, progress(kBody, 0), progress(kBody, 60)))
        << "no final status";
    auto& state = backend().state(Family::guitar_body);
    {
        std::lock_guard lock(state.update_status_mutex);
        EXPECT_FALSE(state.update_running.load());
        EXPECT_EQ(state.update_status, std::string_view()) << "the ended update left its UPDATING behind";
    }

    auto window = make_fake_window();
    backend().monitor_start(Family::guitar_body, window);
    EXPECT_THAT(expect_events(window, 1), ElementsAre(status(kBody, "CONNECTED")));
    wait_for_passes(3);
    EXPECT_THAT(window->events(), ElementsAre(status(kBody, "CONNECTED")));
}

// The same ending, seen by a page: an update that sent no final status,
// then the next update, held while it identifies its device (it runs, but
// has sent nothing yet), then a page that opens. What the first update
// left must not reach that page as the second one's UPDATING. (An update
// whose UPDATING is never cleared, or is cleared only once the next update
// counts as running, tells the page of a flash that has not begun.)
TEST_F(Monitor, APageOpeningWhileTheNextUpdateIdentifiesHearsNothingLeftByOneWithoutAFinalStatus) {
    jl().plug('E', "R75_W382_245K");
    jl().script_upgrades({{{0, 40}, 0}, {{0, 60}, 0}});
    auto first_window = make_fake_window();
    backend().firmware_upgrade(Family::guitar_body, first_window);
    ASSERT_FALSE(first_window->events().empty());
    ASSERT_EQ(first_window->events().back(), progress(kBody, 60)) << "the first update sent a final status";

    std::future<void> second;  // declared before the gate, which opens before the update is waited for
    Gate identifying;
    jl().on_query(identifying.hold_first_call());
    auto second_window = make_fake_window();
    second = std::async(std::launch::async, [&] { backend().firmware_upgrade(Family::guitar_body, second_window); });
    identifying.wait_entered();
    ASSERT_TRUE(backend().state(Family::guitar_body).update_running.load());

    auto page = make_fake_window();
    backend().monitor_start(Family::guitar_body, page);
    wait_for_passes(3);
    for (const auto& event : page->events()) {
        EXPECT_NE(event, status(kBody, "UPDATING")) << "the page heard of a flash that has not begun";
    }
    EXPECT_THAT(second_window->events(), IsEmpty()) << "the second update sent something while it identified";
    identifying.open();
    second.get();
}

// Pages that open while an update ends without a final status: each hears
// the flash with its progress, or nothing of it. The update's ending clears
// its status under the lock the pages are told under (with ThreadSanitizer,
// an ending that clears it outside that lock is reported here).
TEST_F(Monitor, PagesOpeningWhileAnUpdateEndsHearTheFlashWholeOrNothingOfIt) {
    jl().plug('E', "R75_W382_245K");
    jl().script_upgrades({{{0, 40}, 0}, {{0, 60}, 0}});
    std::future<void> update;  // declared before the gate, which opens before the update is waited for
    Gate last_attempt;
    auto attempts = std::make_shared<std::atomic<int>>(0);
    jl().on_upgrade([&last_attempt, attempts] {
        if (attempts->fetch_add(1) == 1) last_attempt.enter();
    });
    auto update_window = make_fake_window();
    update = std::async(std::launch::async, [&] { backend().firmware_upgrade(Family::guitar_body, update_window); });
    last_attempt.wait_entered();
    std::vector<std::shared_ptr<FakeWindow>> pages;
    for (int i = 0; i < 20; ++i) {
        if (i == 5) last_attempt.open();
        pages.push_back(make_fake_window());
        backend().monitor_start(Family::guitar_body, pages.back());
    }
    update.get();
    for (const auto& page : pages) {
        const auto events = page->events();
        if (!events.empty() && events.front() == status(kBody, "UPDATING")) {
            ASSERT_GE(events.size(), 2u);
            EXPECT_EQ(events[1].name, progress(kBody, 0).name) << "UPDATING without its progress";
        } else {
            for (const auto& event : events) EXPECT_NE(event, status(kBody, "UPDATING")) << "UPDATING out of turn";
        }
    }
}

TEST_F(Monitor, ThreadThatCannotBeCreatedEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            devices::BackendSetup setup;
            setup.drives = std::make_shared<FakeDrives>();
            setup.library_files = files_;
            setup.start_thread = [](std::function<void()>) {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            };
            devices::Backend refusing(std::move(setup));
            refusing.monitor_start(Family::guitar_body, make_fake_window());
        },
        ::testing::ExitedWithCode(101), "failed to spawn thread");
}

// The drives-seen report: what the monitor saw while its device was not
// there, sent only once the page has asked for it (the page's help after
// 30 s), and again whenever it changes until the device is found.
inline RecordedEvent drives_seen(std::string_view platform, std::vector<std::string> letters, bool other_device) {
    return {std::string(platform) + ":drives_seen", ipc::Json{{"new_drives", letters}, {"other_device", other_device}}};
}

TEST_F(Monitor, DrivesSeenIsSentOnlyOnRequestAndWhenItChanges) {
    auto window = make_fake_window();
    backend().monitor_start(Family::guitar_body, window);
    wait_for_passes(2);
    jl().plain_drive('G');
    wait_for_passes(3);
    EXPECT_THAT(window->events(), IsEmpty()) << "nothing before the page asks";

    backend().monitor_report(Family::guitar_body);
    EXPECT_THAT(expect_events(window, 1), ElementsAre(drives_seen(kBody, {"G"}, false)));
    wait_for_passes(3);
    EXPECT_EQ(window->events().size(), 1u) << "an unchanged report is not sent again";

    jl().plain_drive('H');
    EXPECT_EQ(expect_events(window, 2)[1], drives_seen(kBody, {"G", "H"}, false));
}

TEST_F(Monitor, DrivesSeenTellsNewDrivesAndTheOtherDeviceApart) {
    auto window = make_fake_window();
    backend().monitor_start(Family::guitar_body, window);
    wait_for_passes(2);
    backend().monitor_report(Family::guitar_body);
    EXPECT_THAT(expect_events(window, 1), ElementsAre(drives_seen(kBody, {}, false))) << "C was there from the start";

    jl().plain_drive('K');
    EXPECT_EQ(expect_events(window, 2)[1], drives_seen(kBody, {"K"}, false));
    // The receiver in update mode is the other device, not a new plain drive;
    // a drive that went again still counts as seen.
    jl().plug('F', "KRW_7QM42_318F");
    EXPECT_EQ(expect_events(window, 3)[2], drives_seen(kBody, {"K"}, true));
    jl().unplug('K');
    wait_for_passes(3);
    EXPECT_EQ(window->events().size(), 3u);

    // Found: the report ends, the request with it; once the device has gone
    // the looking starts afresh and the page must ask again.
    jl().plug('E', "R75_W382_245K");
    EXPECT_EQ(expect_events(window, 4)[3], status(kBody, "CONNECTED"));
    jl().unplug('E');
    EXPECT_EQ(expect_events(window, 5)[4], status(kBody, "NOT CONNECTED"));
    jl().plain_drive('L');
    wait_for_passes(3);
    EXPECT_EQ(window->events().size(), 5u);
    backend().monitor_report(Family::guitar_body);
    EXPECT_EQ(expect_events(window, 6)[5], drives_seen(kBody, {"L"}, true)) << "F is still there in update mode";
}

TEST_F(Monitor, FactsForSupportNameTheDeviceLastFoundAndTheImagesVersion) {
    EXPECT_EQ(backend().facts(Family::receiver).last_identity, "");
    jl().plug('F', "KRW_7QM42_318F");
    auto window = make_fake_window();
    backend().monitor_start(Family::receiver, window);
    expect_events(window, 1);
    const auto facts = backend().facts(Family::receiver);
    EXPECT_EQ(facts.last_identity, "KRW_7QM42_318F");
    EXPECT_EQ(facts.firmware_version, "fake-7");
    EXPECT_EQ(backend().facts(Family::guitar_body).last_identity, "") << "the other family saw nothing";
}

}  // namespace
}  // namespace tolk::testing
