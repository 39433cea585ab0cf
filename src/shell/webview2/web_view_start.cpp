/*
 * Turns the web view's start-up outcomes into decisions and report texts. A CreationAttempts is
 * made when the start begins, fixing its deadline. Each failed environment or controller step goes
 * to after_failure, which either counts another attempt and returns the delay before the next one,
 * or fills failure() and returns nullopt. The other functions are stateless verdicts.
 */
#include "shell/webview2/web_view_start.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tolk::shell::webview2 {

// Cast to unsigned so that negative HRESULTs print as eight hex digits, e.g. -2147467259 becomes
// "0x80004005".
std::string hresult_hex(HResult result) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(result)); }

std::optional<std::chrono::milliseconds> CreationAttempts::after_failure(std::string_view step, HResult result,
                                                                         Clock::time_point now) {
    const std::string what = fmt::format("the web view's {} could not be created ({})", step, hresult_hex(result));
    const std::string folder = fmt::format("its data folder: {}", data_folder_);
    if (result == kInvalidStateHResult) {
        failure_ = fmt::format("{}: its data folder is in use by the runtime with other options ({})", what, folder);
        return std::nullopt;
    }
    // E_FAIL without a writable check falls through to the retry limits below.
    if (result == kAccessDeniedHResult || (result == kFailHResult && writable_ && !writable_())) {
        failure_ = fmt::format("{}: the desktop user's web view may not write its data folder ({})", what, folder);
        return std::nullopt;
    }
    // attempts_ starts at 1, so with a limit of 4 the failures of attempts 1 to 3 are retried and
    // the fourth failure ends the start.
    if (attempts_ >= kCreationAttempts) {
        failure_ = fmt::format("{}, after {} attempts ({})", what, attempts_, folder);
        return std::nullopt;
    }
    // A retry is refused when its delay would already reach the deadline.
    if (now + kRetryDelay >= deadline_) {
        failure_ = fmt::format("{}, and the start's {} s are over ({})", what, kCreationDeadline.count(), folder);
        return std::nullopt;
    }
    ++attempts_;
    return kRetryDelay;
}

std::chrono::milliseconds lost_web_view_pause(int round) {
    const std::chrono::milliseconds limit = kLostWebViewPauseLimit;
    std::chrono::milliseconds pause{2000};
    // Round 1 gives 2 s, round 2 gives 4 s, round 5 gives 32 s, clamped to 30 s. Rounds below 2
    // give 2 s.
    for (int i = 1; i < round && pause < limit; ++i) pause *= 2;
    return std::min(pause, limit);
}

std::string CreationAttempts::timed_out() const {
    return fmt::format("the web view did not start within {} s (its data folder: {})", kCreationDeadline.count(),
                       data_folder_);
}

std::optional<std::string> runtime_lookup_failure(HResult result, const std::string& version) {
    // A success with an empty version counts as a missing runtime.
    if (result >= 0 && !version.empty()) return std::nullopt;
    if (result >= 0 || result == kFileNotFoundHResult) {
        return fmt::format("{} ({})", kRuntimeMissing, result >= 0 ? "no version found" : hresult_hex(result));
    }
    return fmt::format("the WebView2 runtime could not be looked up ({})", hresult_hex(result));
}

Recovery recovery_for(int kind) {
    // Any value outside the two handled kinds, known or not, gives none.
    switch (static_cast<ProcessFailure>(kind)) {
    case ProcessFailure::browser_process_exited:
        return Recovery::recreate;
    case ProcessFailure::render_process_exited:
        return Recovery::reload;
    default:
        return Recovery::none;
    }
}

}  // namespace tolk::shell::webview2
