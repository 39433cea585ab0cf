// The console side of a command-line program on POSIX: whether standard
// output is a terminal and how wide, and SIGINT, SIGTERM and SIGHUP taken by
// a thread of their own (sigwait) instead of ending the process.
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/platform.hpp"

namespace tolk::platform {

ConsoleOutput standard_output_console() {
    ConsoleOutput console;
    const char* term = std::getenv("TERM");
    // TERM=dumb: a terminal that cannot move the cursor back.
    console.terminal = ::isatty(STDOUT_FILENO) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
    if (!console.terminal) return console;
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) console.columns = size.ws_col;
    console.takes_colour = true;
    return console;
}

namespace {

// The signal thread waits for ever; it ends with the process.
class SignalWatch final : public InterruptionWatch {};

}  // namespace

int interruption_status(Interruption request) {
    switch (request) {
    case Interruption::terminate: return 128 + SIGTERM;
    case Interruption::hang_up: return 128 + SIGHUP;
    case Interruption::interrupt:
    case Interruption::console_close: break;
    }
    return 128 + SIGINT;
}

Result<std::unique_ptr<InterruptionWatch>> watch_interruptions(std::function<void(Interruption)> interrupted) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // A write to a closed terminal or pipe then fails with EPIPE instead of
    // ending the program in the middle of a flash.
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked here and so in every thread started from now on: only sigwait
    // below takes them.
    if (const int failed = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); failed != 0) {
        return Error{std::string("cannot block SIGINT, SIGTERM and SIGHUP: ") + std::strerror(failed)};
    }
    try {
        std::thread([signals, interrupted = std::move(interrupted)] {
            for (;;) {
                int taken = 0;
                if (::sigwait(&signals, &taken) != 0) continue;
                interrupted(taken == SIGTERM  ? Interruption::terminate
                            : taken == SIGHUP ? Interruption::hang_up
                                              : Interruption::interrupt);
            }
        }).detach();
    } catch (const std::exception& failure) {
        return Error{std::string("cannot start the signal thread: ") + failure.what()};
    }
    return std::unique_ptr<InterruptionWatch>(std::make_unique<SignalWatch>());
}

void end_process(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tolk::platform
