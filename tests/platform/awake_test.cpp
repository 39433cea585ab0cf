// The awake hold against a private system bus: a dbus-daemon of the test's
// own on a socket in a temporary folder, with fake_logind owning
// org.freedesktop.login1, and DBUS_SYSTEM_BUS_ADDRESS pointing there. The
// fake tells which inhibitors it was asked for and whether each is still
// held (some copy of the descriptor it gave is open).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "temp_folder.hpp"

extern char** environ;

namespace tolk::platform_testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kReason = "A firmware update is running";
constexpr const char* kWhat = "shutdown:sleep:idle:handle-lid-switch";

// A child program whose standard output comes through a pipe; ended
// (SIGKILL) and reaped on destruction.
class Child {
public:
    explicit Child(std::vector<std::string> args)
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int r = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        output_ = ends[0];
        if (r != 0) {
            ::close(output_);
            throw std::runtime_error("cannot start " + args[0]);
        }
    }
    ~Child()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(output_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The first line it prints, without its line end; empty when it ends
    // first or prints none within a minute (a start, not a measurement).
    std::string first_line()
    {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            if (::read(output_, &c, 1) != 1) return {};
            if (c == '\n') return line;
            line += c;
        }
        return {};
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

struct Inhibitor {
    std::string what, who, why, mode;
    bool held = false;
};

void PrintTo(const Inhibitor& inhibitor, std::ostream* out)
{
    *out << "{what \"" << inhibitor.what << "\", who \"" << inhibitor.who << "\", why \"" << inhibitor.why
         << "\", mode \"" << inhibitor.mode << "\", " << (inhibitor.held ? "held" : "released") << "}";
}

// A private bus: dbus-daemon with a configuration of its own, its socket in
// `folder`.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& folder)
    {
        const std::filesystem::path config = folder / "bus.conf";
        write_file(config,
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>custom</type>\n"
                   "  <listen>unix:path=" + (folder / "bus").string() + "</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow user=\"*\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "    <allow send_destination=\"*\"/>\n"
                   "    <allow receive_sender=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n");
        daemon_.emplace(std::vector<std::string>{TOLK_DBUS_DAEMON, "--nofork", "--nosyslog",
                                                 "--config-file=" + config.string(), "--print-address=1"});
        address_ = daemon_->first_line();
        if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
    }
    const std::string& address() const { return address_; }

private:
    std::optional<Child> daemon_;
    std::string address_;
};

// The fake logind on `bus`, started and owning its name.
std::unique_ptr<Child> start_fake_logind(const PrivateBus& bus, const char* mode)
{
    auto fake = std::make_unique<Child>(std::vector<std::string>{TOLK_FAKE_LOGIND, bus.address(), mode});
    if (fake->first_line() != "ready") throw std::runtime_error("fake_logind did not start");
    return fake;
}

// What the fake logind was asked, as it answers now.
std::vector<Inhibitor> inhibitors(const PrivateBus& bus)
{
    std::vector<Inhibitor> found;
    sd_bus* client = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_new(&client);
    if (r >= 0) r = sd_bus_set_address(client, bus.address().c_str());
    if (r >= 0) r = sd_bus_set_bus_client(client, 1);
    if (r >= 0) r = sd_bus_start(client);
    if (r >= 0) {
        r = sd_bus_call_method(client, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.tolk.test.FakeLogind", "Inhibitors", &error, &reply, "");
    }
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(ssssb)");
    while (r > 0) {
        const char *what, *who, *why, *mode;
        int held = 0;
        r = sd_bus_message_read(reply, "(ssssb)", &what, &who, &why, &mode, &held);
        if (r > 0) found.push_back({what, who, why, mode, held != 0});
    }
    std::string failure = r < 0 ? std::string(error.message ? error.message : std::strerror(-r)) : "";
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(client);
    if (!failure.empty()) throw std::runtime_error("asking fake_logind failed: " + failure);
    return found;
}

std::size_t open_descriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

MATCHER_P2(IsInhibitor, why, held, std::string("a blocking lock for ") + kWhat + " by TOLK Updater")
{
    return arg.what == kWhat && arg.who == "TOLK Updater" && arg.why == why && arg.mode == "block" &&
           arg.held == held;
}

class AwakeHold : public ::testing::Test {
protected:
    TempFolder temp;
    PrivateBus bus{temp.path()};
    ScopedEnv address{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()};
};

TEST_F(AwakeHold, TakesABlockingLockForShutdownSleepIdleAndLidHeldUntilDestroyed)
{
    auto logind = start_fake_logind(bus, "answer");
    const std::size_t descriptors_before = open_descriptors();
    {
        Result<std::unique_ptr<platform::AwakeHold>> hold = platform::hold_awake(kReason);
        ASSERT_TRUE(hold) << hold.error().message;
        EXPECT_THAT(inhibitors(bus), ::testing::ElementsAre(IsInhibitor(kReason, true)));
        // The hold keeps the lock's descriptor and nothing else: the bus
        // connection is closed once the answer is in.
        EXPECT_EQ(open_descriptors(), descriptors_before + 1);
    }
    EXPECT_THAT(inhibitors(bus), ::testing::ElementsAre(IsInhibitor(kReason, false)));
    EXPECT_EQ(open_descriptors(), descriptors_before);
}

TEST_F(AwakeHold, EachHoldIsALockOfItsOwn)
{
    auto logind = start_fake_logind(bus, "answer");
    Result<std::unique_ptr<platform::AwakeHold>> first = platform::hold_awake("first flash");
    Result<std::unique_ptr<platform::AwakeHold>> second = platform::hold_awake("second flash");
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    first->reset();
    EXPECT_THAT(inhibitors(bus), ::testing::ElementsAre(IsInhibitor("first flash", false),
                                                        IsInhibitor("second flash", true)));
    second->reset();
    EXPECT_THAT(inhibitors(bus), ::testing::ElementsAre(IsInhibitor("first flash", false),
                                                        IsInhibitor("second flash", false)));
}

// A program started while the lock is held (xdg-open for a link) does not
// inherit it: the lock ends with the hold even while that program runs.
TEST_F(AwakeHold, AProgramStartedMeanwhileDoesNotKeepTheLock)
{
    auto logind = start_fake_logind(bus, "answer");
    Result<std::unique_ptr<platform::AwakeHold>> hold = platform::hold_awake(kReason);
    ASSERT_TRUE(hold) << hold.error().message;
    Child sleeper({"/bin/sleep", "600"});
    hold->reset();
    EXPECT_THAT(inhibitors(bus), ::testing::ElementsAre(IsInhibitor(kReason, false)));
}

// Where nothing answers, the hold fails with the reason, and soon: the
// exchange is bounded by 2 s (the bound here is generous; sd-bus's own
// waits would be 25 s for a call and 90 s for a bus that never
// authenticates).
struct Unanswered {
    const char* name;
    const char* bus;  // "none" (no socket), "mute" (a socket nobody serves), "daemon"
    const char* logind;  // "none", "silent"
    const char* error_part;
};

void PrintTo(const Unanswered& c, std::ostream* out) { *out << c.name; }

class AwakeHoldUnanswered : public ::testing::TestWithParam<Unanswered> {};

TEST_P(AwakeHoldUnanswered, IsAnErrorSoon)
{
    const Unanswered& c = GetParam();
    TempFolder temp;
    std::optional<PrivateBus> bus;
    std::unique_ptr<Child> logind;
    int mute = -1;
    std::string address = "unix:path=" + (temp.path() / "bus").string();
    if (std::string_view(c.bus) == "daemon") {
        bus.emplace(temp.path());
        address = bus->address();
        if (std::string_view(c.logind) == "silent") logind = start_fake_logind(*bus, "silent");
    } else if (std::string_view(c.bus) == "mute") {
        mute = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        const std::string path = (temp.path() / "bus").string();
        ASSERT_LT(path.size(), sizeof(where.sun_path));
        std::copy(path.begin(), path.end(), where.sun_path);
        ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&where), sizeof(where)), 0);
        ASSERT_EQ(::listen(mute, 4), 0);
    }
    ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", address);
    const std::size_t descriptors_before = open_descriptors();

    const auto start = std::chrono::steady_clock::now();
    Result<std::unique_ptr<platform::AwakeHold>> hold = platform::hold_awake(kReason);
    const auto took = std::chrono::steady_clock::now() - start;

    ASSERT_FALSE(hold);
    EXPECT_THAT(hold.error().message, ::testing::HasSubstr(c.error_part));
    EXPECT_LT(took, 15s);
    EXPECT_EQ(open_descriptors(), descriptors_before);  // the connection went with the failure
    if (mute >= 0) ::close(mute);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AwakeHoldUnanswered,
    ::testing::Values(Unanswered{"NoBus", "none", "none", "no system bus: No such file or directory"},
                      Unanswered{"BusNobodyServes", "mute", "none", "did not answer within 2 s"},
                      Unanswered{"BusWithoutLogind", "daemon", "none", "logind gave no inhibitor lock: org.freedesktop.DBus.Error.ServiceUnknown"},
                      Unanswered{"LogindThatNeverAnswers", "daemon", "silent", "did not answer within 2 s"}),
    [](const ::testing::TestParamInfo<Unanswered>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tolk::platform_testing
