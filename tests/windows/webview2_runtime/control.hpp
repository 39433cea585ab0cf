// What a test tells the stand-in, and what the stand-in records for it, in
// one folder named by the environment variable TOLK_WEBVIEW2_STANDIN (a
// Windows path; see README.md):
//   control.json         read when the first environment is created;
//   record.json          rewritten (whole, by rename) at most every 100 ms
//                        while something changed;
//   process-failed.json  a request to raise ProcessFailed, taken (and
//                        deleted) within 100 ms.
#pragma once

#include <windows.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tolk::webview2_standin {

using Json = nlohmann::json;

// Creation that fails `times` times with `result` (through the completion
// handler), each attempt answered after `delay_ms`.
struct CreationControl {
    HRESULT fail_with = S_OK;
    int fail_times = 0;
    int delay_ms = 0;
};

// Responses the program set for requests of one resource context that reach
// the page only `ms` after the program's handler returned: a slow answer,
// as one that a handler completes later through its deferral does
// ("ICoreWebView2WebResourceRequestedEventArgs::GetDeferral").
struct HoldControl {
    int context = -1;  // a COREWEBVIEW2_WEB_RESOURCE_CONTEXT; -1: nothing is held
    int ms = 0;
};

struct Control {
    std::filesystem::path folder;
    std::string devtools;  // the browser's DevTools endpoint, ws://127.0.0.1:PORT/devtools/browser/ID
    std::string version;   // what GetAvailableCoreWebView2BrowserVersionString answers
    CreationControl environment;
    CreationControl controller;
    HoldControl hold;
    // The first top-level navigations the program lets go that cannot
    // connect: NavigationCompleted says IsSuccess FALSE and
    // COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT
    // ("ICoreWebView2NavigationCompletedEventArgs").
    int fail_navigations = 0;
    // A controller made while its parent window has never been shown starts
    // hidden and, once the parent is shown, stays blank until IsVisible goes
    // FALSE and TRUE again (WebView2Feedback #1077, #4763, #5673; "hidden
    // parent" in README.md).
    bool hidden_parent = false;
    // AddScriptToExecuteOnDocumentCreated takes effect, and its completion
    // handler is called, only this long after the call ("scripts acknowledged
    // late" in README.md).
    int scripts_acknowledged_after_ms = 0;
    // A script of the test's own that every document of every web view runs
    // first, before the program's scripts (as a test harness's init script):
    // for settings that a page reads when it starts. Not a runtime feature.
    std::string init_script;
};

// The control of this process's tests; empty (as if no runtime were
// installed) when TOLK_WEBVIEW2_STANDIN is unset or its control.json names
// no DevTools endpoint.
std::optional<Control> read_control();

// The stand-in's record: one JSON object, changed from any thread.
class Record {
public:
    template <class Change>
    void change(Change&& change) {
        std::lock_guard lock(mutex_);
        change(data_);
        dirty_ = true;
    }
    // Writes record.json in `folder` when something changed since the last write.
    void flush(const std::filesystem::path& folder);

private:
    std::mutex mutex_;
    Json data_ = Json::object();
    bool dirty_ = true;
};

// A pending request to raise ProcessFailed ({kind, reason, exit_code}),
// removed from `folder` once read.
std::optional<Json> take_process_failure(const std::filesystem::path& folder);

}  // namespace tolk::webview2_standin
