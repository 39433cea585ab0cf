// The monitor's libusb hot-plug path: against a fake of its libusb calls, and
// once against the real libusb.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "devices/usb_hotplug.hpp"
#include "fake_usb.hpp"
#include "fixture.hpp"
#include "log/capture.hpp"

namespace tolk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using devices::UsbChange;
using devices::UsbDeviceIds;


// Ids the hot-plug path must match exactly: the first test sends pairs that differ from these in
// only the product or only the vendor, and neither gives an event.
const UsbDeviceIds kUpdateMode{0x4C4A, 0x2342};

// Points the fixture's USB layer at the fake and turns the option on, so that monitor_start takes
// the hot-plug path. HotplugPathChoice shows that both the option and the fake's support are
// needed for that.
class Hotplug : public DevicesTest {
protected:
    Hotplug() {
        usb_ = fake_usb_;
        hotplug_enabled_ = true;
    }
    ~Hotplug() override {
        // The path never ends by `stop`; a failing libusb ends it.
        fake_usb_->fail_event_handling();
    }

    // Shared with the fixture's usb_, so calls made through the backend show up in this fake's
    // counters.
    std::shared_ptr<FakeUsb> fake_usb_ = std::make_shared<FakeUsb>();
};

// Devices attached before start are reported by the registration itself. Later notifications count
// only when both ids match.
TEST_F(Hotplug, SendsConnectedAndNotConnectedForTheUpdateModeIdsOnly) {
    fake_usb_->attach_before_start({UsbChange::arrived, kUpdateMode});
    fake_usb_->attach_before_start({UsbChange::arrived, UsbDeviceIds{0x046D, 0xC52B}});
    auto window = make_fake_window();
    backend().monitor_start(Family::guitar_body, window);
    ASSERT_TRUE(window->wait_for(1));
    EXPECT_EQ(window->events(), (std::vector<RecordedEvent>{status(kBody, "CONNECTED")}))
        << "an attached matching device is reported during registration";

    // Of these four notifications only the fourth is a change: off-by-one product, off-by-one
    // vendor and a left event whose ids are an error give nothing. So wait_for(2) is the first
    // event after the registration's CONNECTED.
    fake_usb_->notify({UsbChange::arrived, UsbDeviceIds{0x4C4A, 0x2343}});
    fake_usb_->notify({UsbChange::arrived, UsbDeviceIds{0x4C4B, 0x2342}});
    fake_usb_->notify({UsbChange::left, Error{"LIBUSB_ERROR_NO_DEVICE"}});
    fake_usb_->notify({UsbChange::left, kUpdateMode});
    ASSERT_TRUE(window->wait_for(2));
    fake_usb_->notify({UsbChange::arrived, kUpdateMode});
    ASSERT_TRUE(window->wait_for(3));
    EXPECT_EQ(window->events(), (std::vector<RecordedEvent>{status(kBody, "CONNECTED"), status(kBody, "NOT CONNECTED"),
                                                            status(kBody, "CONNECTED")}));
    // One context and one registration serve the whole run; the third event reuses them.
    EXPECT_EQ(fake_usb_->opened(), 1);
    EXPECT_EQ(fake_usb_->registrations(), 1);
    EXPECT_EQ(jl().calls().size(), 0u) << "the hot-plug path does not scan drives";
}

// Two starts give two registrations. Events go only to the window of the latest start, even though
// both monitors still run.
TEST_F(Hotplug, ReadsNoFlagAndSendsToTheLatestMonitorWindow) {
    auto& state = backend().state(Family::guitar_body);
    auto first = make_fake_window();
    backend().monitor_start(Family::guitar_body, first);
    // Waiting for each registration before the next start fixes which monitor is the later one.
    ASSERT_TRUE(eventually([&] { return fake_usb_->registrations() == 1; }));
    auto second = make_fake_window();
    backend().monitor_start(Family::guitar_body, second);
    ASSERT_TRUE(eventually([&] { return fake_usb_->registrations() == 2; }));
    // On the polling path these flags give FAILED_ variants and pause the scans. Here the next
    // arrival still gives a plain CONNECTED, even after monitor_stop.
    state.failed.set(true);
    state.updating.set(true);
    backend().monitor_stop(Family::guitar_body);
    fake_usb_->notify({UsbChange::arrived, kUpdateMode});
    ASSERT_TRUE(second->wait_for(1));
    EXPECT_EQ(second->events(), (std::vector<RecordedEvent>{status(kBody, "CONNECTED")}))
        << "no pause, no FAILED_ variant, and `stop` does not end the path";
    fake_usb_->notify({UsbChange::left, kUpdateMode});
    ASSERT_TRUE(second->wait_for(2));
    EXPECT_EQ(second->events().back(), status(kBody, "NOT CONNECTED"));
    EXPECT_TRUE(first->events().empty()) << "the earlier monitor's window gets nothing";
    EXPECT_EQ(backend().running_monitors(), 2);
}

// Failing event handling ends the monitor with exactly one error line, carrying the error text the
// fake returns.
TEST_F(Hotplug, EndsWithOneLogLineWhenEventHandlingFails) {
    log::Capture capture;
    backend().monitor_start(Family::guitar_body, make_fake_window());
    ASSERT_TRUE(eventually([&] { return fake_usb_->registrations() == 1; }));
    fake_usb_->fail_event_handling();
    EXPECT_TRUE(backend().wait_until_monitors_end(10s));
    EXPECT_THAT(capture.lines(),
                ElementsAre(HasSubstr("ERROR ui::guitar_korvel::device: Device monitor stopped: LIBUSB_ERROR_INTERRUPTED")));
}

// When opening the context fails, the monitor ends before registering, again with one line.
TEST_F(Hotplug, EndsWhenNoContextCanBeCreated) {
    log::Capture capture;
    fake_usb_->fail_open();
    backend().monitor_start(Family::receiver, make_fake_window());
    EXPECT_TRUE(backend().wait_until_monitors_end(10s));
    EXPECT_THAT(capture.lines(), ElementsAre(HasSubstr("Device monitor stopped: libusb_init failed")));
}

// option feeds hotplug_enabled_; supported is handed to the FakeUsb constructor.
struct PathChoiceCase {
    const char* name;
    bool option;
    bool supported;
    bool expect_hotplug;
    friend void PrintTo(const PathChoiceCase& test_case, std::ostream* out) { *out << test_case.name; }
};

class HotplugPathChoice : public DevicesTest, public ::testing::WithParamInterface<PathChoiceCase> {};

TEST_P(HotplugPathChoice, TakesTheHotplugPathOnlyWhenEnabledAndSupported) {
    auto fake = std::make_shared<FakeUsb>(GetParam().supported);
    usb_ = fake;
    hotplug_enabled_ = GetParam().option;
    // A body drive for the polling path to find; the hot-plug branch must never query it.
    jl().plug('E', "R75_W382_245K");
    auto window = make_fake_window();
    log::Capture capture;
    ::testing::internal::CaptureStderr();
    backend().monitor_start(Family::guitar_body, window);
    if (GetParam().expect_hotplug) {
        EXPECT_TRUE(eventually([&] { return fake->registrations() == 1; }));
        // Without this the hot-plug monitor never ends and wait_until_monitors_end would time out.
        fake->fail_event_handling();
        EXPECT_TRUE(backend().wait_until_monitors_end(10s));
        EXPECT_EQ(jl().count("JL_queryDevicePidVid"), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    } else {
        EXPECT_TRUE(window->wait_for(1)) << "the polling loop found the drive";
        EXPECT_EQ(fake->opened(), 0);
        // Logged before the first pass, so it is there once the event is;
        // through the log alone: standard error stays quiet.
        EXPECT_THAT(capture.lines(), ::testing::Contains(::testing::HasSubstr(
                                         "DEBUG ui::guitar_korvel::device: libusb hotplug api unsupported")));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

// Only the enabled and supported case expects the hot-plug path; the other two must fall back to
// polling.
INSTANTIATE_TEST_SUITE_P(Options, HotplugPathChoice,
                         ::testing::Values(PathChoiceCase{"enabled_supported", true, true, true},
                                           PathChoiceCase{"enabled_unsupported", true, false, false},
                                           PathChoiceCase{"disabled_supported", false, true, false}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// The real libusb: a context of its own, a registration that enumerates the
// attached devices, one short round of event handling, and no device of ours.
TEST(LibusbHotplug, RegistersAndHandlesEventsWithoutAMatchingDevice) {
    // When no context opens the test is skipped, not failed. Without hot-plug support,
    // registration must report failure and the test ends there.
    auto usb = devices::make_libusb_hotplug();
    auto session = usb->open();
    if (!session) GTEST_SKIP() << "no libusb context on this machine: " << session.error().message;
    int matching = 0;
    // Captures matching by reference. The registration's enumeration and the 10 ms round may both
    // call it; error-valued ids are skipped by the ids check.
    auto handler = [&](UsbChange, const Result<UsbDeviceIds>& ids) {
        if (ids && ids->vendor == 0x4C4A && ids->product == 0x2342) ++matching;
    };
    auto registered = session.value()->register_callback(handler);
    if (!usb->has_hotplug()) {
        EXPECT_FALSE(registered.ok());
        return;
    }
    ASSERT_TRUE(registered.ok()) << registered.error().message;
    auto handled = session.value()->handle_events(10ms);
    EXPECT_TRUE(handled.ok()) << handled.error().message;
    EXPECT_EQ(matching, 0);
}

}  // namespace
}  // namespace tolk::testing
