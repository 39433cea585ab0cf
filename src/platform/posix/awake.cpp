// The awake hold on Linux: a logind inhibitor lock taken over the system bus
// (sd-bus). logind hands back the write end of a FIFO; the lock lasts while
// any copy of that end is open, so the hold keeps one copy (close-on-exec, so
// that no program started meanwhile, such as xdg-open, keeps the lock alive)
// and closes it when it is destroyed. The bus connection is closed as soon as
// the answer is in.
//
// The whole exchange (connect, authenticate, Hello, Inhibit) is bounded by
// kInhibitTimeout through a loop of our own: sd_bus_call would wait for a bus
// that accepts the connection but never authenticates as long as sd-bus's
// authentication timeout (90 s), and a flash must not wait that long.
#include <errno.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/platform.hpp"

namespace tolk::platform {
namespace {

constexpr std::chrono::milliseconds kInhibitTimeout{2000};

constexpr const char* kWhat = "shutdown:sleep:idle:handle-lid-switch";
constexpr const char* kWho = "TOLK Updater";
constexpr const char* kMode = "block";

class InhibitorLock final : public AwakeHold {
public:
    explicit InhibitorLock(int fd) : fd_(fd) {}
    ~InhibitorLock() override { ::close(fd_); }
    InhibitorLock(const InhibitorLock&) = delete;
    InhibitorLock& operator=(const InhibitorLock&) = delete;

private:
    int fd_;
};

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;

std::string errno_text(int negative_errno) { return std::strerror(-negative_errno); }

std::string no_answer_text() {
    return "the system bus or logind did not answer within " + std::to_string(kInhibitTimeout.count() / 1000) + " s";
}

// What the answer to Inhibit brought: the lock's descriptor (our own copy)
// or why there is none.
struct Answer {
    bool arrived = false;
    int fd = -1;
    std::string error;
};

int take_answer(sd_bus_message* reply, void* userdata, sd_bus_error* /*unused*/) {
    Answer& answer = *static_cast<Answer*>(userdata);
    answer.arrived = true;
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
        // sd-bus's own timeout says what the overall bound says.
        if (sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY)) {
            answer.error = no_answer_text();
        } else {
            answer.error = "logind gave no inhibitor lock: " + std::string(error->name ? error->name : "error") +
                           ": " + (error->message ? error->message : "no message");
        }
        return 0;
    }
    int fd = -1;
    int r = sd_bus_message_read(reply, "h", &fd);
    if (r < 0) {
        answer.error = "logind's answer holds no file descriptor: " + errno_text(r);
        return 0;
    }
    int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (held < 0) {
        answer.error = "the inhibitor's file descriptor could not be kept: " + errno_text(-errno);
        return 0;
    }
    answer.fd = held;
    return 0;
}

}  // namespace

Result<std::unique_ptr<AwakeHold>> hold_awake(std::string_view reason) {
    const auto deadline = std::chrono::steady_clock::now() + kInhibitTimeout;
    sd_bus* opened = nullptr;
    // The address from DBUS_SYSTEM_BUS_ADDRESS, else the system bus's socket.
    int r = sd_bus_open_system(&opened);
    if (r < 0) return Error{"no system bus: " + errno_text(r)};
    Bus bus(opened);
    const auto timeout_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(kInhibitTimeout).count());
    r = sd_bus_set_method_call_timeout(bus.get(), timeout_us);
    if (r < 0) return Error{"the system bus's call timeout could not be set: " + errno_text(r)};

    Answer answer;
    const std::string why(reason);
    r = sd_bus_call_method_async(bus.get(), nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                                 "org.freedesktop.login1.Manager", "Inhibit", take_answer, &answer, "ssss",
                                 kWhat, kWho, why.c_str(), kMode);
    if (r < 0) return Error{"logind's Inhibit could not be called: " + errno_text(r)};

    while (!answer.arrived) {
        r = sd_bus_process(bus.get(), nullptr);
        if (r < 0) return Error{"the system bus failed: " + errno_text(r)};
        if (answer.arrived) break;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Error{no_answer_text()};
        if (r > 0) continue;  // more may be waiting
        r = sd_bus_wait(bus.get(), static_cast<std::uint64_t>(left.count()));
        if (r < 0 && r != -EINTR) return Error{"the system bus failed: " + errno_text(r)};
    }
    if (answer.fd < 0) return Error{answer.error};
    return std::unique_ptr<AwakeHold>(std::make_unique<InhibitorLock>(answer.fd));
}

}  // namespace tolk::platform
