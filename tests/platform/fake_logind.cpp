// A stand-in for logind on a private bus, for the awake hold's tests.
//
//   fake_logind ADDRESS answer   owns org.freedesktop.login1 and answers
//                                Manager.Inhibit as logind does: with the
//                                write end of a pipe whose read end it keeps
//   fake_logind ADDRESS silent   owns the name and never reads a message
//
// It prints "ready" on standard output once it owns the name. The tests ask
// it, through org.tolk.test.FakeLogind.Inhibitors() -> a(ssssb), for every
// Inhibit it was asked (what, who, why, mode) and whether that lock is still
// held: its pipe has no hang-up, that is some copy of the write end is open.
// Its own copy of the write end is closed before the answer is sent.
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Inhibitor {
    std::string what, who, why, mode;
    int read_end = -1;
};

std::vector<Inhibitor> inhibitors;

bool held(const Inhibitor& inhibitor) {
    pollfd p{inhibitor.read_end, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

int inhibit(sd_bus_message* call) {
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    int r = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -errno;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "h", ends[1]);  // the message keeps a copy
    ::close(ends[1]);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    if (r < 0) {
        ::close(ends[0]);
        return r;
    }
    inhibitors.push_back({what, who, why, mode, ends[0]});
    return 1;
}

int list(sd_bus_message* call) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ssssb)");
    for (const Inhibitor& inhibitor : inhibitors) {
        if (r < 0) break;
        r = sd_bus_message_append(reply, "(ssssb)", inhibitor.what.c_str(), inhibitor.who.c_str(),
                                  inhibitor.why.c_str(), inhibitor.mode.c_str(), held(inhibitor) ? 1 : 0);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

int handle(sd_bus_message* call, void* /*unused*/, sd_bus_error* /*unused*/) {
    if (sd_bus_message_is_method_call(call, "org.freedesktop.login1.Manager", "Inhibit")) return inhibit(call);
    if (sd_bus_message_is_method_call(call, "org.tolk.test.FakeLogind", "Inhibitors")) return list(call);
    return 0;
}

int fail(const char* what, int r) {
    std::fprintf(stderr, "fake_logind: %s: %s\n", what, std::strerror(-r));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fake_logind ADDRESS answer|silent\n");
        return 2;
    }
    const bool silent = std::strcmp(argv[2], "silent") == 0;
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r < 0) return fail("sd_bus_new", r);
    r = sd_bus_set_address(bus, argv[1]);
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_negotiate_fds(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) return fail("connect", r);
    if (!silent) {
        r = sd_bus_add_object(bus, nullptr, "/org/freedesktop/login1", handle, nullptr);
        if (r < 0) return fail("sd_bus_add_object", r);
    }
    r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
    if (r < 0) return fail("sd_bus_request_name", r);
    std::printf("ready\n");
    std::fflush(stdout);
    if (silent) {
        for (;;) ::pause();
    }
    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) return fail("sd_bus_process", r);
        if (r > 0) continue;
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR) return fail("sd_bus_wait", r);
    }
}
