// Decisions of the Windows window host about starting its web view, kept
// free of Windows headers so that they are tested on every build machine.
//
// Creation (the documented start of a WebView2 app, "Threading model for
// WebView2 apps" and the reference of
// CreateCoreWebView2EnvironmentWithOptions / CreateCoreWebView2Controller):
// environment, then controller. A failure of either is retried from the
// environment on, up to kCreationAttempts attempts kRetryDelay apart:
// the runtime's browser processes of an earlier copy (the copy that
// relaunched itself elevated) may still be winding down, and a runtime that
// is being updated fails for a moment. HRESULT_FROM_WIN32(ERROR_INVALID_STATE)
// is not retried: the runtime answers it when the data folder is in use by
// browser processes started with other options, which waiting does not mend.
// Nor is E_ACCESSDENIED: the desktop user's browser processes may not use the
// data folder (a folder of another account: WebView2Feedback #932, #4672),
// which no later attempt changes. The runtime answers such a folder with
// E_FAIL just as often (#932: "0x80004005" for a user data folder it cannot
// write); E_FAIL is treated so too when the folder cannot be written, and
// retried otherwise (E_FAIL is also what a runtime that is winding down or
// being updated answers for a moment). The whole creation has a deadline
// (kCreationDeadline); past it the start fails. Every failure's report names
// the data folder: for an elevated copy that folder (another account's
// profile, or the desktop user's) is the likeliest cause, and the first
// thing support asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolk::shell::webview2 {

using HResult = std::int32_t;

inline constexpr HResult kInvalidStateHResult = static_cast<HResult>(0x8007139Fu);  // ERROR_INVALID_STATE
inline constexpr HResult kFileNotFoundHResult = static_cast<HResult>(0x80070002u);  // ERROR_FILE_NOT_FOUND
inline constexpr HResult kAccessDeniedHResult = static_cast<HResult>(0x80070005u);  // E_ACCESSDENIED
inline constexpr HResult kFailHResult = static_cast<HResult>(0x80004005u);          // E_FAIL

inline constexpr int kCreationAttempts = 4;
inline constexpr std::chrono::milliseconds kRetryDelay{1000};
inline constexpr std::chrono::seconds kCreationDeadline{30};

// "0x8007139F": how an HRESULT is written in reports.
std::string hresult_hex(HResult result);

// The attempts of one creation of environment and controller.
class CreationAttempts {
public:
    using Clock = std::chrono::steady_clock;

    // Whether the data folder can be written now (asked only after E_FAIL).
    using WritableCheck = std::function<bool()>;

    // `data_folder`: the web view's data folder, as reports name it;
    // `writable`: asks whether it can be written (none: it can).
    CreationAttempts(Clock::time_point started, std::string data_folder, WritableCheck writable = {})
        : deadline_(started + kCreationDeadline), data_folder_(std::move(data_folder)), writable_(std::move(writable)) {}

    // After step `step` ("environment" or "controller") failed with
    // `result`: the delay before starting again from the environment, or
    // nullopt when the start has failed for good (then failure() says why).
    std::optional<std::chrono::milliseconds> after_failure(std::string_view step, HResult result,
                                                           Clock::time_point now);

    // The report when the deadline passed while an attempt was still running.
    std::string timed_out() const;

    Clock::time_point deadline() const { return deadline_; }
    int attempts() const { return attempts_; }
    const std::string& failure() const { return failure_; }

private:
    Clock::time_point deadline_;
    std::string data_folder_;
    WritableCheck writable_;
    int attempts_ = 1;
    std::string failure_;
};

// The web view was lost while a flash ran and could not be made again: the
// pause before creation round `round` (1, 2, ...) starts again, growing from
// 2 s to at most kLostWebViewPauseLimit. The program stays until the flash
// has ended; its report then starts with kLostWebView.
inline constexpr std::chrono::seconds kLostWebViewPauseLimit{30};
std::chrono::milliseconds lost_web_view_pause(int round);
inline constexpr std::string_view kLostWebView = "the web view was lost during a flash";

// The start of the report when no runtime is installed.
inline constexpr std::string_view kRuntimeMissing = "the Microsoft Edge WebView2 Runtime is not installed";

// The verdict on GetAvailableCoreWebView2BrowserVersionString's answer:
// nullopt when a runtime was found; the report otherwise. Only "not found"
// (ERROR_FILE_NOT_FOUND, or success without a version) says that the runtime
// is missing; any other failure is reported with its HRESULT.
std::optional<std::string> runtime_lookup_failure(HResult result, const std::string& version);

// The kinds of COREWEBVIEW2_PROCESS_FAILED_KIND (WebView2.h), by value.
enum class ProcessFailure : int {
    browser_process_exited = 0,
    render_process_exited = 1,
    render_process_unresponsive = 2,
    frame_render_process_exited = 3,
    utility_process_exited = 4,
    sandbox_helper_process_exited = 5,
    gpu_process_exited = 6,
    ppapi_plugin_process_exited = 7,
    ppapi_broker_process_exited = 8,
    unknown_process_exited = 9,
};

enum class Recovery {
    none,      // the runtime recovers by itself (or cannot be helped): logged only
    reload,    // the page's renderer ended: the web view reloads the page
    recreate,  // the browser process ended, the web view is closed: a new environment and controller
};

// What the host does about a ProcessFailed event, as "Handling
// process-related events in WebView2" advises: the browser process's end
// closes the web view for good, the main frame's renderer's end leaves an
// error page that Reload replaces; other helpers restart on their own. An
// unresponsive renderer is reported again every few seconds while it stays
// so; the host only logs it (our page never runs long scripts).
Recovery recovery_for(int kind);

}  // namespace tolk::shell::webview2
