// Opens a link with xdg-open, started directly (no shell) and not waited for.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/platform.hpp"

extern char** environ;

namespace tolk::platform {

Result<void> open_link(const std::string& url)
{
    // xdg-open would read a leading '-' as one of its options.
    if (url.empty() || url.front() == '-') return Error{"not a link: " + url};
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t child = 0;
    int failure = ::posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ);
    if (failure != 0) return Error{std::string("cannot start xdg-open: ") + std::strerror(failure)};
    // Reaped in the background so that no zombie is left behind.
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return success();
}

}  // namespace tolk::platform
