// A stand-in for the Microsoft Edge WebView2 runtime and its loader, for the
// Windows window program's tests under Wine (which has no WebView2): a DLL
// named WebView2Loader.dll with the loader's two entry points that the
// program resolves, whose web views are pages of a Chromium on the Linux
// side, driven over the DevTools protocol. It models what the WebView2
// reference documents for the calls the program makes, and answers
// E_NOTIMPL (logged and recorded) for everything else. Never shipped.
//
// What is modelled, and how, is in README.md beside this file.
#include <windows.h>

#include <objbase.h>
#include <wrl/client.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "WebView2.h"
#include "bridge_script.hpp"
#include "com_object.hpp"
#include "control.hpp"
#include "devtools.hpp"
#include "event_args.hpp"
#include "ui_thread.hpp"

namespace tolk::webview2_standin {
namespace {

using Microsoft::WRL::ComPtr;

// Calls made after Close, or after the browser process went away.
constexpr HRESULT kNotRunning = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
// What the loader answers when no runtime is installed.
constexpr HRESULT kNoRuntime = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
// append_limited keeps the first 200 items of each recorded list and drops later ones.
constexpr std::size_t kRecordedListLimit = 200;

class WebView;
class Controller;

// Everything of the process, made on the first environment creation, on the
// thread that becomes the UI thread; lives until the process ends.
struct Runtime {
    // Filled once from read_control in start_runtime. tick later rewrites environment.fail_with
    // when a requested failure asks for failing creations.
    Control control;
    Record record;
    // Made before devtools, which posts every answer and event to it.
    std::unique_ptr<UiThread> ui;
    std::unique_ptr<DevTools> devtools;
    // Filled when a page session attaches and erased in WebView::close. DevTools events for a
    // session not in the map are dropped.
    std::map<std::string, WebView*> views_by_session;  // UI thread
    // Looked up by a new target's openerId to find the web view that opened a popup.
    std::map<std::string, WebView*> views_by_target;   // UI thread
    // Each injected-failure counter starts from the control values and goes down by one for each
    // failure it causes.
    int environment_failures_left = 0;
    int controller_failures_left = 0;
    int navigation_failures_left = 0;
    // The times in the record count from here.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // The parent window of the latest controller asked for, and whether it was last seen visible.
    HWND parent = nullptr;
    // Empty until the first look, so the first watch_parent always records a change.
    std::optional<bool> parent_visible;
    // Every controller not yet destroyed (UI thread), and which side of the
    // latest parent held the keyboard focus when last looked at.
    std::vector<Controller*> controllers;
    std::string focus;
    // Messages the UI thread has taken from its queue so far (a
    // WH_GETMESSAGE hook), and that count when the latest parent was last
    // shown (WM_SHOWWINDOW, seen by a WH_CALLWNDPROC hook): "hidden parent"
    // wakes a web view only in a later message than the parent's show.
    unsigned long long messages_taken = 0;
    // messages_taken as it stood when WM_SHOWWINDOW showed the latest parent.
    unsigned long long parent_shown_in = 0;
};

// Null until start_runtime succeeds, and never deleted after that.
Runtime* g_runtime = nullptr;
// Shared by every Handlers list, so tokens are unique across events and views. The first token is
// 1.
std::atomic<LONG64> g_next_token{0};

// Adds one to the number `key` of `object` (made an object when it is not one).
void count(Json& object, const char* key) {
    if (!object.is_object()) object = Json::object();
    object[key] = object.value(key, 0) + 1;
}

// Anything that is not an array is replaced by an empty array first. At the limit, the item is
// dropped.
void append_limited(Json& list, Json item) {
    if (!list.is_array()) list = Json::array();
    if (list.size() < kRecordedListLimit) list.push_back(std::move(item));
}

// Milliseconds since the runtime started, for the record's times.
long long now_ms() {
    // Measured on the steady clock, so changes to the wall clock do not move the record's times.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 g_runtime->started)
        .count();
}

void refresh_drawing();  // of every controller; defined with Controller
bool is_web_view_window(HWND window);

// Which side of the latest parent holds the keyboard focus of the UI
// thread: "web_view" (the controller's own window), "host" (the parent or
// another window of the program) or "none"; a change is recorded in
// `focus` ({holder, at_ms}).
void watch_focus() {
    // GetFocus reports the focus of the calling thread, so this reflects the UI thread only. The
    // web view's window is told apart by its class name.
    const HWND focused = GetFocus();
    const std::string holder = focused == nullptr ? "none" : is_web_view_window(focused) ? "web_view" : "host";
    // The first call always records, because focus starts as an empty string.
    if (holder == g_runtime->focus) return;
    g_runtime->focus = holder;
    g_runtime->record.change(
        [&](Json& data) { append_limited(data["focus"], {{"holder", holder}, {"at_ms", now_ms()}}); });
}

// Whether the parent window of the latest controller asked for is visible now; a change is
// recorded in `parent_visible` ({visible, at_ms}), for the tests of when the
// program shows its window. The controllers' drawing follows.
bool watch_parent() {
    // Returns false until a controller has been asked for.
    if (g_runtime->parent == nullptr) return false;
    const bool visible = IsWindowVisible(g_runtime->parent) != FALSE;
    // An empty optional never equals a bool, so the first look records.
    if (g_runtime->parent_visible != visible) {
        g_runtime->parent_visible = visible;
        g_runtime->record.change(
            [&](Json& data) { append_limited(data["parent_visible"], {{"visible", visible}, {"at_ms", now_ms()}}); });
    }
    // A minimised parent loses the keyboard focus: Windows activates the
    // next window ("ShowWindow", SW_MINIMIZE), and the web view's window
    // loses the focus with its parent. (Wine without a window manager has no
    // next window to activate and leaves the focus where it was.)
    if (IsIconic(g_runtime->parent) && is_web_view_window(GetFocus())) SetFocus(nullptr);
    // Runs on every look, including tick's look every 100 ms, so the drawing follows the parent's
    // visibility.
    refresh_drawing();
    watch_focus();
    return visible;
}

// Runs `work` on the UI thread after `delay_ms` (posted at once when 0).
void later(int delay_ms, std::function<void()> work) {
    // Even with no delay, the work is posted and not run inline, so a completion handler never
    // runs inside the call that started it.
    if (delay_ms <= 0) {
        g_runtime->ui->post(std::move(work));
        return;
    }
    // Each delayed task gets its own detached thread, which sleeps and then posts. Tasks with
    // different delays reach the UI thread in order of their due times, not of their calls.
    std::thread([delay_ms, work = std::move(work)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        g_runtime->ui->post(std::move(work));
    }).detach();
}

// One event's handlers, in the order they were added.
template <class Handler>
class Handlers {
public:
    // A null handler gives E_INVALIDARG. The token is optional. The ComPtr holds a reference to
    // the handler until remove.
    HRESULT add(Handler* handler, EventRegistrationToken* token) {
        if (handler == nullptr) return E_INVALIDARG;
        const LONG64 value = ++g_next_token;
        list_.emplace_back(value, handler);
        if (token != nullptr) token->value = value;
        return S_OK;
    }
    // Removes every entry with the token. An unknown token still gives S_OK.
    HRESULT remove(EventRegistrationToken token) {
        std::erase_if(list_, [&](const auto& entry) { return entry.first == token.value; });
        return S_OK;
    }
    template <class Args>
    void raise(ICoreWebView2* sender, Args* args) {
        // The copy also holds a reference to each handler for the whole loop.
        const auto handlers = list_;  // a handler may remove itself
        // Handlers run in the order they were added, and their HRESULTs are ignored.
        for (const auto& [token, handler] : handlers) handler->Invoke(sender, args);
    }
    bool empty() const { return list_.empty(); }

private:
    std::vector<std::pair<LONG64, ComPtr<Handler>>> list_;
};

// WebView2's resource filter: `*` any characters, `?` exactly one.
bool wildcard_match(std::wstring_view pattern, std::wstring_view text) {
    // Matches greedily and backtracks to the latest '*', moving its resume point one character on.
    // With "a*c" and "abc": 'a' matches, '*' is noted, 'c' fails against 'b', the star then
    // absorbs 'b', and 'c' matches. The match is case-sensitive.
    std::size_t p = 0, t = 0, star = std::wstring_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            star = p++;
            resume = t;
        } else if (star != std::wstring_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') ++p;
    return p == pattern.size();
}

// Maps DevTools resourceType names to WebView2 contexts. Unknown or empty names map to OTHER.
COREWEBVIEW2_WEB_RESOURCE_CONTEXT resource_context(const std::string& type) {
    static const std::map<std::string, COREWEBVIEW2_WEB_RESOURCE_CONTEXT> contexts{
        {"Document", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT},
        {"Stylesheet", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET},
        {"Image", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE},
        {"Media", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MEDIA},
        {"Font", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT},
        {"Script", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT},
        {"XHR", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST},
        {"Fetch", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH},
        {"TextTrack", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_TEXT_TRACK},
        {"EventSource", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_EVENT_SOURCE},
        {"WebSocket", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_WEBSOCKET},
        {"Manifest", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MANIFEST},
        {"SignedExchange", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SIGNED_EXCHANGE},
        {"Ping", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_PING},
        {"CSPViolationReport", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_CSP_VIOLATION_REPORT},
    };
    const auto found = contexts.find(type);
    return found != contexts.end() ? found->second : COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
}

// Standard base64 with '=' padding. Full groups of three bytes give four digits, and a remainder
// of one or two bytes gives two or three digits plus padding. For example "ab" gives "YWI=". The
// reserve is exact: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
std::string base64(const std::string& bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        text += {kDigits[n >> 18], kDigits[(n >> 12) & 63], kDigits[(n >> 6) & 63], kDigits[n & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        text += {kDigits[n >> 18], kDigits[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        text += {kDigits[n >> 18], kDigits[(n >> 12) & 63], kDigits[(n >> 6) & 63], '='};
    }
    return text;
}

// "Name: value" lines (CR LF between them) as DevTools header entries.
Json header_entries(const std::string& headers) {
    Json entries = Json::array();
    std::size_t start = 0;
    while (start < headers.size()) {
        // A last line without CR LF runs to the end. Stepping two past it then ends the loop.
        std::size_t end = headers.find("\r\n", start);
        if (end == std::string::npos) end = headers.size();
        const std::string line = headers.substr(start, end - start);
        // Lines without a colon, empty lines included, are skipped. The name is kept untrimmed.
        // The value loses its leading spaces only, so "X-A:  1 " gives the name "X-A" and the
        // value "1 ".
        if (const auto colon = line.find(':'); colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            entries.push_back({{"name", line.substr(0, colon)}, {"value", value}});
        }
        start = end + 2;
    }
    return entries;
}

// ICoreWebView2Settings up to Settings8: what the program chooses is
// recorded; only IsWebMessageEnabled changes what the stand-in does.
class Settings final : public ComObject<ICoreWebView2Settings8> {
public:
    static constexpr std::string_view kInterface = "ICoreWebView2Settings";
    Settings()
        : ComObject({IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3,
                     IID_ICoreWebView2Settings4, IID_ICoreWebView2Settings5, IID_ICoreWebView2Settings6,
                     IID_ICoreWebView2Settings7, IID_ICoreWebView2Settings8}) {
        // Recording at construction puts the defaults in the record before any put.
        record();
    }

    // at() cannot throw here, because the key is in the defaults.
    bool web_messages() const { return values_.at("IsWebMessageEnabled") != FALSE; }

// The getter reads the map entry. The put stores any BOOL as given and records the whole set
// again, where any nonzero value shows as true.
#define STANDIN_BOOL_SETTING(Name)                                 \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {   \
        STANDIN_UI_THREAD_ONLY();                                  \
        if (value == nullptr) return E_POINTER;                    \
        *value = values_.at(#Name);                                \
        return S_OK;                                               \
    }                                                              \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {    \
        STANDIN_UI_THREAD_ONLY();                                  \
        values_[#Name] = value;                                    \
        record();                                                  \
        return S_OK;                                               \
    }
    STANDIN_BOOL_SETTING(IsScriptEnabled)
    STANDIN_BOOL_SETTING(IsWebMessageEnabled)
    STANDIN_BOOL_SETTING(AreDefaultScriptDialogsEnabled)
    STANDIN_BOOL_SETTING(IsStatusBarEnabled)
    STANDIN_BOOL_SETTING(AreDevToolsEnabled)
    STANDIN_BOOL_SETTING(AreDefaultContextMenusEnabled)
    STANDIN_BOOL_SETTING(AreHostObjectsAllowed)
    STANDIN_BOOL_SETTING(IsZoomControlEnabled)
    STANDIN_BOOL_SETTING(IsBuiltInErrorPageEnabled)
    STANDIN_BOOL_SETTING(AreBrowserAcceleratorKeysEnabled)
    STANDIN_BOOL_SETTING(IsPasswordAutosaveEnabled)
    STANDIN_BOOL_SETTING(IsGeneralAutofillEnabled)
    STANDIN_BOOL_SETTING(IsPinchZoomEnabled)
    STANDIN_BOOL_SETTING(IsSwipeNavigationEnabled)
    STANDIN_BOOL_SETTING(IsReputationCheckingRequired)
#undef STANDIN_BOOL_SETTING

    HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE get_HiddenPdfToolbarItems(COREWEBVIEW2_PDF_TOOLBAR_ITEMS*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE put_HiddenPdfToolbarItems(COREWEBVIEW2_PDF_TOOLBAR_ITEMS) override { STANDIN_NOT_MODELLED(); }

private:
    // Rewrites every setting under "settings", not only the one that changed.
    void record() {
        g_runtime->record.change([&](Json& data) {
            Json& settings = data["settings"];
            for (const auto& [name, value] : values_) settings[name] = value != FALSE;
        });
    }

    // The documented defaults.
    std::map<std::string, BOOL> values_{
        {"IsScriptEnabled", TRUE},           {"IsWebMessageEnabled", TRUE},
        {"AreDefaultScriptDialogsEnabled", TRUE}, {"IsStatusBarEnabled", TRUE},
        {"AreDevToolsEnabled", TRUE},        {"AreDefaultContextMenusEnabled", TRUE},
        {"AreHostObjectsAllowed", TRUE},     {"IsZoomControlEnabled", TRUE},
        {"IsBuiltInErrorPageEnabled", TRUE}, {"AreBrowserAcceleratorKeysEnabled", TRUE},
        {"IsPasswordAutosaveEnabled", FALSE}, {"IsGeneralAutofillEnabled", TRUE},
        {"IsPinchZoomEnabled", TRUE},        {"IsSwipeNavigationEnabled", TRUE},
        {"IsReputationCheckingRequired", TRUE},
    };
};

// One web view: one Chromium page target with a flattened session.
class WebView final : public ComObject<ICoreWebView2> {
public:
    static constexpr std::string_view kInterface = "ICoreWebView2";

    // The ComPtr adds a reference to the one new starts with, and Release takes it back, so
    // settings_ holds the only reference.
    WebView() : ComObject({IID_ICoreWebView2}), settings_(new Settings) { settings_->Release(); }

    // UI thread: opens the page and prepares it, drawing as `drawing` says
    // (set_drawing; empty: always drawn); `done` gets the outcome.
    void start(const std::string& drawing, std::function<void(HRESULT)> done) {
        // Keeps the view alive through the chain of DevTools answers. finish runs exactly once on
        // every path and releases it.
        AddRef();  // until done
        auto finish = [this, done = std::move(done)](HRESULT result) {
            done(result);
            Release();
        };
        auto& devtools = *g_runtime->devtools;
        // A browser-level command: a new page target opened at about:blank.
        devtools.send("", "Target.createTarget", {{"url", "about:blank"}}, [this, finish, drawing](const Json& result, const Json& error) {
            if (!error.is_null()) return finish(E_FAIL);
            target_ = result.value("targetId", "");
            // The target id stands in for the main frame until the frame tree answers.
            main_frame_ = target_;
            g_runtime->devtools->send(
                "", "Target.attachToTarget", {{"targetId", target_}, {"flatten", true}},
                [this, finish, drawing](const Json& attached, const Json& attach_error) {
                    if (!attach_error.is_null()) return finish(E_FAIL);
                    session_ = attached.value("sessionId", "");
                    // Both maps are filled before the domains are enabled, so the events those
                    // enables cause are routed here.
                    g_runtime->views_by_session[session_] = this;
                    g_runtime->views_by_target[target_] = this;
                    // These are sent without waiting for answers. One socket and one write queue
                    // keep them in order.
                    for (const char* domain : {"Page.enable", "Runtime.enable", "Inspector.enable"}) send(domain, Json::object());
                    send("Runtime.addBinding", {{"name", kPostBinding}});
                    send("Page.addScriptToEvaluateOnNewDocument", {{"source", kBridgeScript}});
                    send("Page.addScriptToEvaluateOnNewDocument", {{"source", kFocusScript}});
                    // The control's init script comes after the bridge and focus scripts, so in
                    // each new document it runs after them.
                    if (const std::string& script = g_runtime->control.init_script; !script.empty()) {
                        send("Page.addScriptToEvaluateOnNewDocument", {{"source", script}});
                    }
                    // An empty state adds no drawing script, and the page is always drawn.
                    if (!drawing.empty()) set_drawing(drawing, "rgb(255, 255, 255)");
                    // Called even without filters, so that top-level documents pause for
                    // NavigationStarting.
                    update_interception();
                    send("Page.getFrameTree", Json::object(), [this, finish](const Json& tree, const Json& tree_error) {
                        if (!tree_error.is_null()) return finish(E_FAIL);
                        // Falls back to the target id when the tree has no main frame id.
                        main_frame_ = tree.value("/frameTree/frame/id"_json_pointer, target_);
                        // Any failed step ends with E_FAIL. Only the frame tree answer ends with
                        // S_OK.
                        finish(S_OK);
                    });
                });
        });
    }

    // From the controller.
    void resize(const RECT& bounds) {
        // Each side is at least 1, so empty or inverted bounds give a 1x1 viewport.
        if (closed_) return;
        send("Emulation.setDeviceMetricsOverride", {{"width", std::max<LONG>(bounds.right - bounds.left, 1)},
                                                    {"height", std::max<LONG>(bounds.bottom - bounds.top, 1)},
                                                    {"deviceScaleFactor", 1},
                                                    {"mobile", false}});
    }
    void close() {
        if (closed_) return;
        // Messages still queued are flushed before closed_ is set, because flush_messages does
        // nothing once the view is closed.
        flush_messages();
        closed_ = true;
        g_runtime->devtools->send("", "Target.closeTarget", {{"targetId", target_}});
        // Erased from the maps, so later events of the session and target are dropped.
        g_runtime->views_by_session.erase(session_);
        g_runtime->views_by_target.erase(target_);
        g_runtime->record.change([](Json& data) { data["closed"] = true; });
    }
    bool closed() const { return closed_; }

    // From the controller: what the page draws over (alpha 0 to 255).
    void set_default_background(const COREWEBVIEW2_COLOR& colour) {
        if (closed_) return;
        // Alpha is scaled to the range 0 to 1: 255 becomes 1.0 and 0 becomes 0.
        send("Emulation.setDefaultBackgroundColorOverride",
             {{"color", {{"r", colour.R}, {"g", colour.G}, {"b", colour.B}, {"a", colour.A / 255.0}}}});
    }

    // How the page draws ("hidden", "blank" or "drawn": kDrawingScript),
    // for this document and the next ones; a change is recorded in
    // `drawing` ({state, at_ms}).
    void set_drawing(const std::string& state, const std::string& colour) {
        // Nothing is sent when neither the state nor the colour changed. Only a change of state is
        // recorded.
        if (closed_ || (state == drawing_ && colour == drawing_colour_)) return;
        if (state != drawing_) {
            g_runtime->record.change(
                [&](Json& data) { append_limited(data["drawing"], {{"state", state}, {"at_ms", now_ms()}}); });
        }
        drawing_ = state;
        drawing_colour_ = colour;
        // Removes the previous script by its identifier, so only one drawing script is in place
        // for new documents.
        if (!drawing_script_.empty()) send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", drawing_script_}});
        drawing_script_.clear();
        std::string source = kDrawingScript;
        // Replaces each placeholder once. 9 and 10 are the lengths of "__STATE__" and
        // "__COLOUR__".
        source.replace(source.find("__STATE__"), 9, state);
        source.replace(source.find("__COLOUR__"), 10, colour);
        // Answers can arrive after a newer change. Only the answer of the latest generation keeps
        // its identifier. An older one removes its own script at once: set "hidden" (1), then
        // "drawn" (2), and the answer to 1 is removed.
        const unsigned generation = ++drawing_generation_;
        send("Page.addScriptToEvaluateOnNewDocument", {{"source", source}},
             [self = ComPtr<WebView>(this), generation](const Json& result, const Json&) {
                 const std::string id = result.value("identifier", "");
                 if (generation == self->drawing_generation_) {
                     self->drawing_script_ = id;
                 } else if (!id.empty()) {
                     self->send("Page.removeScriptToEvaluateOnNewDocument", {{"identifier", id}});
                 }
             });
        // Changes the document already shown. The && skips documents without the helper.
        send("Runtime.evaluate", {{"expression", "window.__tolkStandInDrawing && window.__tolkStandInDrawing(" +
                                                     Json(state).dump() + ", " + Json(colour).dump() + ")"}});
    }

    // From the controller's MoveFocus: the page's element that takes the
    // focus for `reason` (kFocusScript), recorded in `move_focus`
    // ({reason, element, at_ms}) once the page answered.
    void move_focus(int reason) {
        if (closed_) return;
        // The time is taken when the call is made, not when the page answers.
        const long long at = now_ms();
        send("Runtime.evaluate",
             {{"expression", "window.__tolkStandInFocus ? window.__tolkStandInFocus.move(" + std::to_string(reason) +
                                 ") : \"no page\""},
              {"returnByValue", true}},
             [reason, at](const Json& result, const Json& error) {
                 // A DevTools error, or a value that is not a string, records "?". A page without
                 // the helper answers "no page".
                 const Json value = error.is_null() ? result.value("/result/value"_json_pointer, Json()) : Json();
                 const std::string element = value.is_string() ? value.get<std::string>() : "?";
                 g_runtime->record.change([&](Json& data) {
                     append_limited(data["move_focus"], {{"reason", reason}, {"element", element}, {"at_ms", at}});
                 });
             });
    }
    // The web view's window lost the keyboard focus: so does the page.
    void leave_focus() {
        if (closed_) return;
        send("Runtime.evaluate", {{"expression", "window.__tolkStandInFocus && window.__tolkStandInFocus.leave()"}});
    }

    // A key that reached the web view's window: to the page, as a keyboard
    // would send it. Only the keys of moving and pressing are modelled.
    void key(UINT message, WPARAM virtual_key) {
        struct Key {
            const char* key;
            const char* code;
            const char* text;
        };
        static const std::map<WPARAM, Key> keys{
            {VK_TAB, {"Tab", "Tab", ""}},           {VK_RETURN, {"Enter", "Enter", "\r"}},
            {VK_SPACE, {" ", "Space", " "}},        {VK_ESCAPE, {"Escape", "Escape", ""}},
            {VK_LEFT, {"ArrowLeft", "ArrowLeft", ""}}, {VK_RIGHT, {"ArrowRight", "ArrowRight", ""}},
            {VK_UP, {"ArrowUp", "ArrowUp", ""}},    {VK_DOWN, {"ArrowDown", "ArrowDown", ""}},
            {VK_SHIFT, {"Shift", "ShiftLeft", ""}},
        };
        const auto found = keys.find(virtual_key);
        if (closed_ || found == keys.end()) return;
        const Key& k = found->second;
        // A key going up sends keyUp. A key going down with text sends keyDown plus the text, and
        // one without text sends rawKeyDown. So Enter down gives keyDown with "\r", and Tab down
        // gives rawKeyDown.
        const bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
        const std::string text = k.text;
        Json params{{"type", !down ? "keyUp" : text.empty() ? "rawKeyDown" : "keyDown"},
                    {"key", k.key},
                    {"code", k.code},
                    {"windowsVirtualKeyCode", virtual_key},
                    {"modifiers", GetKeyState(VK_SHIFT) < 0 ? 8 : 0}};
        if (down && !text.empty()) params["text"] = text;
        send("Input.dispatchKeyEvent", std::move(params));
        // Only key-downs are recorded.
        if (down) g_runtime->record.change([&](Json& data) { append_limited(data["keys_to_page"], k.key); });
    }

    // UI thread: a DevTools event of this page's session.
    void on_event(const std::string& method, const Json& params) {
        if (method == "Fetch.requestPaused") {
            paused(params);
        } else if (method == "Runtime.bindingCalled") {
            message_from_page(params);
        } else if (method == "Page.frameNavigated") {
            const Json frame = params.value("frame", Json::object());
            // The address is stored with its fragment, so get_Source returns both.
            frames_[frame.value("id", "")] = frame.value("url", "") + frame.value("urlFragment", "");
        } else if (method == "Page.navigatedWithinDocument") {
            frames_[params.value("frameId", "")] = params.value("url", "");
        } else if (method == "Runtime.executionContextCreated") {
            const Json context = params.value("context", Json::object());
            const Json aux = context.value("auxData", Json::object());
            // Only each frame's default context is mapped. It lets a binding call be traced to its
            // frame.
            if (aux.value("isDefault", false)) contexts_[context.value("id", 0)] = aux.value("frameId", "");
        } else if (method == "Runtime.executionContextDestroyed") {
            contexts_.erase(params.value("executionContextId", 0));
        } else if (method == "Runtime.executionContextsCleared") {
            contexts_.clear();
        } else if (method == "Page.loadEventFired") {
            // Completes only a navigation that was let through. exchange clears it, so a second
            // load event without a new navigation raises nothing.
            if (pending_navigation_) completed(true, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, *std::exchange(pending_navigation_, {}));
        } else if (method == "Page.windowOpen") {
            new_window(params.value("url", ""), params.value("userGesture", false));
        } else if (method == "Inspector.targetCrashed") {
            // A crashed page counts as a renderer exit caused by a crash, with exit code -1.
            process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
                           COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED, -1);
        }
    }

    // A page target that this page opened (window.open, a link to a new window).
    void popup_created(const std::string& target) {
        // Chromium may report a popup's target before or after its window-open event.
        // refused_windows_ counts handled windows whose target has not appeared yet. Otherwise the
        // target waits in popups_ for new_window to decide.
        if (refused_windows_ > 0) {
            --refused_windows_;
            g_runtime->devtools->send("", "Target.closeTarget", {{"targetId", target}});
        } else {
            popups_.push_back(target);
        }
    }

    // Every registered handler sees the failure first. Only a failed browser process then closes
    // the view.
    void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind, COREWEBVIEW2_PROCESS_FAILED_REASON reason, int exit_code) {
        g_runtime->record.change([&](Json& data) { append_limited(data["process_failures"], static_cast<int>(kind)); });
        ComPtr<ProcessFailedArgs> args;
        args.Attach(new ProcessFailedArgs(kind, reason, exit_code));
        process_failed_.raise(this, args.Get());
        // The browser process is gone: this web view can do nothing more.
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) close();
    }

    // ICoreWebView2 -------------------------------------------------------
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        STANDIN_UI_THREAD_ONLY();
        return hand_over(settings_.Get(), settings);
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
        STANDIN_UI_THREAD_ONLY();
        if (uri == nullptr) return E_POINTER;
        *uri = co_string(to_wide(frame_url(main_frame_)));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        STANDIN_UI_THREAD_ONLY();
        if (closed_) return kNotRunning;
        // NavigationStarting is raised later, when the document request pauses, not here.
        if (uri == nullptr || *uri == L'\0') return E_INVALIDARG;
        send("Page.navigate", {{"url", to_utf8(uri)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { STANDIN_NOT_MODELLED(); }

#define STANDIN_EVENT(Event, Handler, handlers)                                                        \
    HRESULT STDMETHODCALLTYPE add_##Event(Handler* handler, EventRegistrationToken* token) override { \
        STANDIN_UI_THREAD_ONLY();                                                                    \
        return handlers.add(handler, token);                                                         \
    }                                                                                                \
    HRESULT STDMETHODCALLTYPE remove_##Event(EventRegistrationToken token) override {               \
        STANDIN_UI_THREAD_ONLY();                                                                    \
        return handlers.remove(token);                                                               \
    }
    STANDIN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigation_starting_)
    STANDIN_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, navigation_completed_)
    STANDIN_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, process_failed_)
    // Registered, never raised: the page asks for no permission the
    // stand-in would model.
    STANDIN_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler, permission_requested_)
    STANDIN_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, web_message_received_)
    STANDIN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_requested_)
    STANDIN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, web_resource_requested_)
#undef STANDIN_EVENT

    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        STANDIN_UI_THREAD_ONLY();
        if (closed_) return kNotRunning;
        if (script == nullptr) return E_INVALIDARG;
        const std::string source = to_utf8(script);
        g_runtime->record.change([&](Json& data) { append_limited(data["scripts"], source); });
        // Keeps the handler alive across the delay and the DevTools round trip.
        ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> completed(handler);
        // The script is in place for the documents created after it was
        // applied, which the completion handler says ("... the script is
        // applied asynchronously; wait for the handler before navigating",
        // ICoreWebView2::AddScriptToExecuteOnDocumentCreated): with
        // scripts_acknowledged_after_ms, only that long after the call.
        auto apply = [self = ComPtr<WebView>(this), source, completed] {
            // Checked when the script is applied, since the view may have closed during the delay.
            if (self->closed_) {
                if (completed) completed->Invoke(kNotRunning, nullptr);
                return;
            }
            self->send("Page.addScriptToEvaluateOnNewDocument", {{"source", source}},
                       [completed](const Json& result, const Json& error) {
                           g_runtime->record.change(
                               [](Json& data) { append_limited(data["scripts_acknowledged"], now_ms()); });
                           if (!completed) return;
                           const std::wstring id = to_wide(result.value("identifier", ""));
                           // The identifier is passed only on success. id stays alive until Invoke
                           // returns.
                           completed->Invoke(error.is_null() ? S_OK : E_FAIL, error.is_null() ? id.c_str() : nullptr);
                       });
        };
        // With no delay, the script is sent at once. The completion still comes later, from the
        // DevTools answer.
        if (const int delay = g_runtime->control.scripts_acknowledged_after_ms; delay > 0) {
            later(delay, std::move(apply));
        } else {
            apply();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                            const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        STANDIN_UI_THREAD_ONLY();
        if (closed_) return kNotRunning;
        if (uri == nullptr) return E_INVALIDARG;
        // Duplicates are kept, and each one adds another interception pattern.
        filters_.push_back({uri, context});
        g_runtime->record.change([&](Json& data) {
            append_limited(data["filters"], {{"uri", to_utf8(uri)}, {"context", static_cast<int>(context)}});
        });
        update_interception();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(const LPCWSTR uri,
                                                               const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        STANDIN_UI_THREAD_ONLY();
        if (uri == nullptr) return E_INVALIDARG;
        // Compares the address text and context exactly, not as wildcards, and removes every equal
        // entry. If none matches, the result is E_INVALIDARG.
        const auto removed = std::erase_if(filters_, [&](const Filter& f) { return f.uri == uri && f.context == context; });
        if (removed == 0) return E_INVALIDARG;
        update_interception();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reload() override {
        STANDIN_UI_THREAD_ONLY();
        if (closed_) return kNotRunning;
        send("Page.reload", Json::object());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        STANDIN_UI_THREAD_ONLY();
        if (closed_) return kNotRunning;
        if (json == nullptr) return E_INVALIDARG;
        std::string text = to_utf8(json);
        // Text that is not valid JSON is refused before it is queued.
        if (!Json::accept(text)) return E_INVALIDARG;
        return post_message(true, std::move(text));
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
        STANDIN_UI_THREAD_ONLY();
        if (closed_) return kNotRunning;
        if (text == nullptr) return E_INVALIDARG;
        return post_message(false, to_utf8(text));
    }

    // Not modelled.
    HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler*, EventRegistrationToken*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler*, EventRegistrationToken*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler*, EventRegistrationToken*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler*, EventRegistrationToken*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*, ICoreWebView2CapturePreviewCompletedHandler*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE GoBack() override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE GoForward() override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE Stop() override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler*, EventRegistrationToken*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler*, EventRegistrationToken*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override { STANDIN_NOT_MODELLED(); }

private:
    struct Filter {
        std::wstring uri;
        COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
    };

    void send(const std::string& method, Json params, DevTools::Answer answer = {}) {
        // Messages posted before this command reach the document they were meant for.
        if (method != "Runtime.evaluate") flush_messages();
        g_runtime->devtools->send(session_, method, std::move(params), std::move(answer));
    }

    std::string frame_url(const std::string& frame) const {
        const auto found = frames_.find(frame);
        return found != frames_.end() ? found->second : "about:blank";
    }

    // Top-level documents are paused to raise NavigationStarting; requests
    // under a filter to raise WebResourceRequested.
    void update_interception() {
        // Every call replaces the whole pattern set. Documents of every frame pause, and paused
        // sorts out the main frame. Filter contexts are not sent, and paused checks them.
        Json patterns = Json::array({{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}}});
        for (const auto& filter : filters_) patterns.push_back({{"urlPattern", to_utf8(filter.uri)}, {"requestStage", "Request"}});
        send("Fetch.enable", {{"patterns", patterns}});
    }

    // Every path answers the paused request with failRequest, fulfillRequest or continueRequest. A
    // held request is fulfilled when it is released, unless the view has closed by then.
    void paused(const Json& params) {
        const std::string request_id = params.value("requestId", "");
        const Json request = params.value("request", Json::object());
        const std::string url = request.value("url", "") + request.value("urlFragment", "");
        const std::string type = params.value("resourceType", "");
        // Only main-frame documents raise NavigationStarting. Subframe documents go on to the
        // filter check.
        if (type == "Document" && params.value("frameId", "") == main_frame_) {
            const UINT64 id = ++navigation_counter_;
            ComPtr<NavigationStartingArgs> args;
            args.Attach(new NavigationStartingArgs(to_wide(url), id));
            navigation_starting_.raise(this, args.Get());
            g_runtime->record.change([&](Json& data) {
                append_limited(data["navigations"],
                               {{"uri", url}, {"id", id}, {"cancelled", args->cancelled()}, {"at_ms", now_ms()}});
            });
            // A cancel fails the request as Aborted and completes the navigation with
            // OPERATION_CANCELED.
            if (args->cancelled()) {
                send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "Aborted"}});
                completed(false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, id);
                return;
            }
            // Each injected failure uses up one count. It refuses the connection and completes
            // with CANNOT_CONNECT.
            if (g_runtime->navigation_failures_left > 0) {
                --g_runtime->navigation_failures_left;
                send("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "ConnectionRefused"}});
                completed(false, COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT, id);
                return;
            }
            // Waits for the load event. A newer navigation replaces it.
            pending_navigation_ = id;
        }
        const std::wstring wide_url = to_wide(url);
        const auto context = resource_context(type);
        const bool filtered = std::any_of(filters_.begin(), filters_.end(), [&](const Filter& filter) {
            return (filter.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter.context == context) &&
                   wildcard_match(filter.uri, wide_url);
        });
        // Without a handler, a filtered request is continued unchanged.
        if (filtered && !web_resource_requested_.empty()) {
            ComPtr<ResourceRequest> resource;
            resource.Attach(new ResourceRequest(wide_url, to_wide(request.value("method", "GET"))));
            ComPtr<ResourceRequestedArgs> args;
            args.Attach(new ResourceRequestedArgs(resource, context));
            web_resource_requested_.raise(this, args.Get());
            if (ResourceResponse* response = args->response()) {
                const HoldControl& hold = g_runtime->control.hold;
                // Responses for the context named by the control's hold are fulfilled hold.ms
                // later. args keeps the response alive until then.
                if (hold.context == static_cast<int>(context)) {
                    const long long held_at = now_ms();
                    later(hold.ms, [self = ComPtr<WebView>(this), args, request_id, url, held_at] {
                        if (self->closed_) return;
                        g_runtime->record.change([&](Json& data) {
                            append_limited(data["held"], {{"uri", url}, {"held_at_ms", held_at}, {"released_at_ms", now_ms()}});
                        });
                        self->fulfil(request_id, url, *args->response());
                    });
                    return;
                }
                fulfil(request_id, url, *response);
                return;
            }
        }
        send("Fetch.continueRequest", {{"requestId", request_id}});
    }

    void fulfil(const std::string& request_id, const std::string& url, const ResourceResponse& response) {
        // The stream is read at fulfil time, so a held response sends whatever the stream holds
        // when it is released.
        const std::string body = response.read_content();
        const std::string headers = to_utf8(response.headers());
        const std::string reason = to_utf8(response.reason());
        Json params{{"requestId", request_id},
                    {"responseCode", response.status()},
                    {"responseHeaders", header_entries(headers)},
                    {"body", base64(body)}};
        // An empty reason leaves the phrase to DevTools.
        if (!reason.empty()) params["responsePhrase"] = reason;
        send("Fetch.fulfillRequest", std::move(params));
        g_runtime->record.change([&](Json& data) {
            append_limited(data["resources"], {{"uri", url},
                                               {"status", response.status()},
                                               {"reason", reason},
                                               {"headers", headers},
                                               {"bytes", body.size()}});
        });
    }

    void completed(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id) {
        // Whether the program showed its window before its page had loaded.
        const bool parent_visible = watch_parent();
        g_runtime->record.change([&](Json& data) {
            append_limited(data["navigations_completed"],
                           {{"id", id}, {"success", success}, {"parent_visible", parent_visible}, {"at_ms", now_ms()}});
        });
        ComPtr<NavigationCompletedArgs> args;
        args.Attach(new NavigationCompletedArgs(success, status, id));
        navigation_completed_.raise(this, args.Get());
    }

    void message_from_page(const Json& params) {
        // Calls of any other binding are ignored.
        if (params.value("name", "") != kPostBinding) return;
        // An unknown or non-default context means the frame cannot be told, and the message is
        // dropped.
        const auto context = contexts_.find(params.value("executionContextId", 0));
        // Messages of frames go to the frame's own event, which is not modelled.
        if (context == contexts_.end() || context->second != main_frame_) return;
        // With IsWebMessageEnabled off, the message is dropped without being recorded.
        if (!settings_->web_messages()) return;
        const std::string source = frame_url(main_frame_);
        g_runtime->record.change([](Json& data) { count(data, "messages_received"); });
        ComPtr<WebMessageArgs> args;
        // The binding's payload is passed on as the message's JSON text, unparsed.
        args.Attach(new WebMessageArgs(to_wide(source), params.value("payload", "")));
        web_message_received_.raise(this, args.Get());
    }

    HRESULT post_message(bool is_json, std::string text) {
        // Counted even when messages are disabled. In that case the post returns S_OK and the text
        // is dropped.
        g_runtime->record.change([](Json& data) { count(data, "messages_posted"); });
        if (!settings_->web_messages()) return S_OK;
        // Sent together once the current handler has returned, in order.
        if (outgoing_.empty()) g_runtime->ui->post([self = ComPtr<WebView>(this)] { self->flush_messages(); });
        outgoing_.push_back({is_json, std::move(text)});
        return S_OK;
    }

    void flush_messages() {
        if (outgoing_.empty() || closed_) return;
        // Each queued pair serialises as a two-element array [is_json, text], in posting order.
        const std::string expression = "window.__tolkStandInDeliver(" + Json(outgoing_).dump() + ")";
        outgoing_.clear();
        send("Runtime.evaluate", {{"expression", expression}});
    }

    void new_window(const std::string& url, bool user_gesture) {
        ComPtr<NewWindowArgs> args;
        args.Attach(new NewWindowArgs(to_wide(url), user_gesture));
        new_window_requested_.raise(this, args.Get());
        // Read after every handler has run.
        const bool handled = args->handled();
        g_runtime->record.change([&](Json& data) { append_limited(data["new_windows"], {{"uri", url}, {"handled", handled}}); });
        // Handled without a new web view: the window does not open. (Chromium
        // has made its page already; it goes away at once.)
        if (!handled) return;
        // Closes the oldest unmatched popup. If none has appeared yet, its target is closed on
        // arrival.
        if (!popups_.empty()) {
            g_runtime->devtools->send("", "Target.closeTarget", {{"targetId", popups_.front()}});
            popups_.erase(popups_.begin());
        } else {
            ++refused_windows_;
        }
    }

    ComPtr<Settings> settings_;
    std::string target_;
    std::string session_;
    std::string main_frame_;
    bool closed_ = false;
    // Filled from frameNavigated and navigatedWithinDocument.
    std::map<std::string, std::string> frames_;  // frame id -> address
    std::map<long long, std::string> contexts_;  // default execution context -> frame id
    std::vector<Filter> filters_;
    std::vector<std::pair<bool, std::string>> outgoing_;  // (is JSON, text)
    UINT64 navigation_counter_ = 0;
    // The navigation waiting for its load event, if any.
    std::optional<UINT64> pending_navigation_;
    int refused_windows_ = 0;
    std::vector<std::string> popups_;
    // States come from set_drawing: "hidden", "blank" or "drawn".
    std::string drawing_;  // empty: always drawn, no drawing script
    std::string drawing_colour_;
    std::string drawing_script_;  // its identifier, to be removed at the next change
    unsigned drawing_generation_ = 0;

    Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
    Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
    Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed_;
    Handlers<ICoreWebView2PermissionRequestedEventHandler> permission_requested_;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> web_message_received_;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested_;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> web_resource_requested_;
};

// The web view's own window: in windowed hosting the runtime puts a child
// window of its own into the parent ("Windowed hosting" in "Windowed vs.
// Visual hosting of WebView2"), which holds the keyboard focus while the page
// has it. Keys reach the page only through it: whatever window of the
// program holds the focus gets them otherwise (WebView2Feedback #1541; the
// focus enters the web view by MoveFocus or a click, "ICoreWebView2Controller::
// MoveFocus"). Where the focus goes when the parent is shown or activated
// again is Wine's own Win32 behaviour (the activated top-level window takes
// it, DefWindowProc's WM_ACTIVATE). The window paints the web view's
// background colour; the page itself is drawn in Chromium.
constexpr wchar_t kWebViewWindowClass[] = L"tolk.webview2-standin.webview";

// GetClassNameW fails for a null or dead window, which gives false. 64 characters hold this class
// name.
bool is_web_view_window(HWND window) {
    wchar_t name[64]{};
    return GetClassNameW(window, name, 64) > 0 && std::wstring_view(name) == kWebViewWindowClass;
}

// Windowed hosting of one WebView. It owns a child window of the parent that takes the keyboard
// focus and keys for the page, and it maps visibility, bounds, background and focus onto DevTools
// calls.
class Controller final : public ComObject<ICoreWebView2Controller2> {
public:
    static constexpr std::string_view kInterface = "ICoreWebView2Controller";
    // `parent_shown`: whether the parent window was visible when the
    // controller was asked for.
    Controller(HWND parent, ComPtr<WebView> view, bool parent_shown)
        : ComObject({IID_ICoreWebView2Controller, IID_ICoreWebView2Controller2}),
          parent_(parent),
          view_(std::move(view)),
          woken_(!g_runtime->control.hidden_parent || parent_shown) {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = window_procedure;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        window_class.lpszClassName = kWebViewWindowClass;
        RegisterClassExW(&window_class);  // fails harmlessly when registered already
        // Zero-sized until put_Bounds. this goes in as the creation parameter, which
        // window_procedure stores at WM_NCCREATE.
        window_ = CreateWindowExW(0, kWebViewWindowClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0,
                                  parent, nullptr, window_class.hInstance, this);
        // Listed here for refresh_drawing, and taken out in the destructor.
        g_runtime->controllers.push_back(this);
    }
    ~Controller() override {
        std::erase(g_runtime->controllers, this);
        // After Close, window_ is null and nothing is destroyed twice.
        if (window_ != nullptr) DestroyWindow(window_);
    }

    // The "hidden parent" knob (control.hpp): how the page draws now.
    void refresh_drawing() {
        // Returns early without the knob, and also once the view is closed.
        if (!g_runtime->control.hidden_parent || view_->closed()) return;
        const bool parent_visible = IsWindowVisible(parent_) != FALSE;
        // A hidden controller or a hidden parent draws "hidden". Otherwise a woken controller
        // draws "drawn" and one that is not woken draws "blank".
        const char* state = !visible_ || !parent_visible ? "hidden" : woken_ ? "drawn" : "blank";
        view_->set_drawing(state, fmt_colour(background_));
    }

    // ICoreWebView2Controller2 ("ICoreWebView2Controller2" reference): the
    // colour drawn under the page; white by default; translucent colours
    // (alpha neither 0 nor 255) fail with E_INVALIDARG. Recorded with
    // whether the parent window was visible when it was set.
    HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* colour) override {
        STANDIN_UI_THREAD_ONLY();
        if (colour == nullptr) return E_POINTER;
        *colour = background_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR colour) override {
        STANDIN_UI_THREAD_ONLY();
        if (view_->closed()) return kNotRunning;
        // Only fully opaque or fully transparent colours are accepted: A = 128 gives E_INVALIDARG
        // and keeps the old colour.
        if (colour.A != 0 && colour.A != 255) return E_INVALIDARG;
        background_ = colour;
        view_->set_default_background(colour);
        // The child window repaints its background in the new colour.
        if (window_ != nullptr) InvalidateRect(window_, nullptr, TRUE);
        refresh_drawing();
        const bool parent_visible = IsWindowVisible(parent_) != FALSE;
        g_runtime->record.change([&](Json& data) {
            append_limited(data["default_background_colors"], {{"argb", {colour.A, colour.R, colour.G, colour.B}},
                                                               {"parent_visible", parent_visible}});
        });
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
        STANDIN_UI_THREAD_ONLY();
        if (visible == nullptr) return E_POINTER;
        *visible = visible_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        STANDIN_UI_THREAD_ONLY();
        if (view_->closed()) return kNotRunning;
        // Made visible again while its parent is shown, in a later message
        // than the one that showed the parent: the runtime draws the page
        // anew, which is what mends a web view made in a hidden parent (the
        // workaround of WebView2Feedback #1077 and #4763). In the same message
        // as the parent's ShowWindow the runtime has not yet seen the parent
        // on the screen, and the web view stays blank (#5673: made visible
        // right after it was shown, it stays blank until something repaints).
        if (visible && !visible_ && IsWindowVisible(parent_)) {
            // True once at least one message has been taken after the one that showed the parent.
            // Shown at count 40, a put in that same message sees 40 > 40 false, and after the next
            // message taken it sees 41 > 40 true.
            const bool later = g_runtime->messages_taken > g_runtime->parent_shown_in;
            if (later) woken_ = true;
            g_runtime->record.change([&](Json& data) {
                append_limited(data["visibility_toggles"], {{"later_message", later}, {"at_ms", now_ms()}});
            });
        }
        visible_ = visible;
        // Shown without activating, so the focus stays where it was.
        if (window_ != nullptr) ShowWindow(window_, visible ? SW_SHOWNA : SW_HIDE);
        g_runtime->record.change([&](Json& data) { data["visible"] = visible != FALSE; });
        refresh_drawing();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
        STANDIN_UI_THREAD_ONLY();
        if (bounds == nullptr) return E_POINTER;
        *bounds = bounds_;
        return S_OK;
    }
    // The page's viewport takes the size of the bounds.
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        STANDIN_UI_THREAD_ONLY();
        if (view_->closed()) return kNotRunning;
        bounds_ = bounds;
        // The viewport follows first, and then the child window moves to the same rectangle.
        view_->resize(bounds);
        if (window_ != nullptr) {
            MoveWindow(window_, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
        }
        g_runtime->record.change([&](Json& data) { data["bounds"] = {bounds.left, bounds.top, bounds.right, bounds.bottom}; });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        STANDIN_UI_THREAD_ONLY();
        if (view_->closed()) return kNotRunning;
        g_runtime->record.change([&](Json& data) { data["focus_reason"] = static_cast<int>(reason); });
        // A minimised parent hides the web view's window with it: nothing
        // in it can take the focus then.
        if (IsIconic(parent_)) {
            g_runtime->record.change([&](Json& data) {
                append_limited(data["move_focus"],
                               {{"reason", static_cast<int>(reason)}, {"element", "minimised"}, {"at_ms", now_ms()}});
            });
            return S_OK;
        }
        // SetFocus sends WM_SETFOCUS, which runs watch_focus. The call after move_focus records
        // any change that is still left.
        if (window_ != nullptr) SetFocus(window_);
        view_->move_focus(static_cast<int>(reason));
        watch_focus();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
        STANDIN_UI_THREAD_ONLY();
        if (parent == nullptr) return E_POINTER;
        *parent = parent_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override {
        STANDIN_UI_THREAD_ONLY();
        // Stored only. refresh_drawing and the checks that follow use the new handle.
        parent_ = parent;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        STANDIN_UI_THREAD_ONLY();
        // A no-op that succeeds.
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        STANDIN_UI_THREAD_ONLY();
        // The view closes first. The controller stays in controllers until it is released, and
        // refresh_drawing then returns early for it.
        view_->close();
        // exchange leaves window_ null, so the destructor does not destroy the window again.
        if (window_ != nullptr) DestroyWindow(std::exchange(window_, nullptr));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
        STANDIN_UI_THREAD_ONLY();
        if (view == nullptr) return E_POINTER;
        // Null once closed, as documented.
        if (view_->closed()) {
            *view = nullptr;
            return S_OK;
        }
        return hand_over(view_.Get(), view);
    }

    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*, EventRegistrationToken*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler*, EventRegistrationToken*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE add_GotFocus(ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE add_LostFocus(ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken) override { STANDIN_NOT_MODELLED(); }

private:
    // Alpha is dropped: A=255, R=0, G=128, B=255 gives "rgb(0, 128, 255)".
    static std::string fmt_colour(const COREWEBVIEW2_COLOR& colour) {
        return "rgb(" + std::to_string(colour.R) + ", " + std::to_string(colour.G) + ", " + std::to_string(colour.B) + ")";
    }

    // Messages sent before WM_NCCREATE find no stored pointer, which is why self is checked before
    // use.
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Controller*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
        // Handled here, without DefWindowProc.
        case WM_SETFOCUS:
            watch_focus();
            return 0;
        case WM_KILLFOCUS:
            if (self != nullptr) self->view_->leave_focus();
            watch_focus();
            return 0;
        // Key messages go to the page and stop here. DefWindowProc does not see them.
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_SYSKEYDOWN:
        case WM_SYSKEYUP:
            if (self != nullptr) self->view_->key(message, wparam);
            return 0;
        // Fills the client area with the background colour. It returns 1 to mark the background
        // erased, and the brush is made and deleted on each erase.
        case WM_ERASEBKGND: {
            if (self == nullptr) break;
            RECT client{};
            GetClientRect(window, &client);
            const COREWEBVIEW2_COLOR& colour = self->background_;
            HBRUSH brush = CreateSolidBrush(RGB(colour.R, colour.G, colour.B));
            FillRect(reinterpret_cast<HDC>(wparam), &client, brush);
            DeleteObject(brush);
            return 1;
        }
        default:
            break;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    HWND parent_;
    ComPtr<WebView> view_;
    HWND window_ = nullptr;
    RECT bounds_{};
    BOOL visible_ = TRUE;
    // Drawn since it was made or made visible again in a shown parent
    // ("hidden parent"); always, without that knob.
    bool woken_;
    COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
};

// Walks every controller not yet destroyed, including closed ones, which return early.
void refresh_drawing() {
    for (Controller* controller : g_runtime->controllers) controller->refresh_drawing();
}

class Environment final : public ComObject<ICoreWebView2Environment> {
public:
    static constexpr std::string_view kInterface = "ICoreWebView2Environment";
    Environment() : ComObject({IID_ICoreWebView2Environment}) {}

    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        STANDIN_UI_THREAD_ONLY();
        if (handler == nullptr) return E_POINTER;
        // A parent that is not a window gives E_INVALIDARG before anything is recorded.
        if (!IsWindow(parent)) return E_INVALIDARG;
        g_runtime->record.change([](Json& data) { count(data, "controller_requests"); });
        // Each request replaces the latest parent that the hooks and watch_parent look at.
        g_runtime->parent = parent;
        // Visibility is taken at request time, before any delay.
        const bool parent_shown = watch_parent();
        ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> completed(handler);
        // The completion is always posted, and delayed by the control's delay_ms when that is
        // positive.
        later(g_runtime->control.controller.delay_ms, [parent, completed, parent_shown] {
            if (g_runtime->controller_failures_left > 0) {
                --g_runtime->controller_failures_left;
                // Each injected failure hands the control's HRESULT and a null controller to the
                // handler.
                completed->Invoke(g_runtime->control.controller.fail_with, nullptr);
                return;
            }
            ComPtr<WebView> view;
            view.Attach(new WebView);
            // A parent never shown yet: the page starts hidden ("hidden parent").
            const std::string drawing = !g_runtime->control.hidden_parent ? "" : parent_shown ? "drawn" : "hidden";
            // The controller is made only once the page is ready. A failed start passes its
            // HRESULT on with a null controller.
            view->start(drawing, [parent, completed, view, parent_shown](HRESULT started) {
                if (FAILED(started)) {
                    completed->Invoke(started, nullptr);
                    return;
                }
                ComPtr<Controller> controller;
                controller.Attach(new Controller(parent, view, parent_shown));
                completed->Invoke(S_OK, controller.Get());
            });
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override {
        STANDIN_UI_THREAD_ONLY();
        if (response == nullptr) return E_POINTER;
        *response = new ResourceResponse(content, status, reason != nullptr ? reason : L"",
                                         headers != nullptr ? headers : L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
        STANDIN_UI_THREAD_ONLY();
        if (version == nullptr) return E_POINTER;
        *version = co_string(to_wide(g_runtime->control.version));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                                                             EventRegistrationToken*) override { STANDIN_NOT_MODELLED(); }
    HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override { STANDIN_NOT_MODELLED(); }
};

// UI thread: a DevTools event.
void on_devtools_event(const std::string& session, const std::string& method, const Json& params) {
    // Session events go to their web view. A session not in the map, as after close, is dropped.
    if (!session.empty()) {
        const auto view = g_runtime->views_by_session.find(session);
        if (view != g_runtime->views_by_session.end()) view->second->on_event(method, params);
        return;
    }
    // Of the browser-level events, only the creation of a page target whose opener is one of the
    // web views is acted on.
    if (method == "Target.targetCreated") {
        const Json info = params.value("targetInfo", Json::object());
        const auto opener = g_runtime->views_by_target.find(info.value("openerId", ""));
        if (info.value("type", "") == "page" && opener != g_runtime->views_by_target.end()) {
            opener->second->popup_created(info.value("targetId", ""));
        }
    }
}

// UI thread, every 100 ms: the record goes out, a requested ProcessFailed
// comes in, the parent window's visibility is looked at.
void tick() {
    if (auto failure = take_process_failure(g_runtime->control.folder)) {
        // Fields missing from the requested failure fall back to the defaults given here.
        const auto kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(failure->value("kind", 1));
        const auto reason = static_cast<COREWEBVIEW2_PROCESS_FAILED_REASON>(failure->value("reason", 0));
        const int exit_code = failure->value("exit_code", 1);
        // A runtime whose browser process cannot be started again for a while.
        const int then_fail = failure->value("then_fail_creations", 0);
        // A positive count makes that many later environment creations fail with E_FAIL.
        if (then_fail > 0) {
            g_runtime->environment_failures_left = then_fail;
            g_runtime->control.environment.fail_with = E_FAIL;
        }
        // Copied first, because process_failed may close a view, and closing erases it from the
        // map being walked.
        std::vector<WebView*> views;
        for (const auto& [session, view] : g_runtime->views_by_session) views.push_back(view);
        for (WebView* view : views) view->process_failed(kind, reason, exit_code);
    }
    watch_parent();
    // Flushed after the looks, so the record written every 100 ms includes them.
    g_runtime->record.flush(g_runtime->control.folder);
}

LRESULT CALLBACK count_taken_messages(int code, WPARAM wparam, LPARAM lparam) {
    // Counts only messages taken off the queue (PM_REMOVE), not peeks.
    if (code == HC_ACTION && wparam == PM_REMOVE && g_runtime != nullptr) ++g_runtime->messages_taken;
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

LRESULT CALLBACK watch_parent_shown(int code, WPARAM wparam, LPARAM lparam) {
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lparam);
    // Only a show (wParam TRUE) of the latest parent stamps the count. Hides do not.
    if (code == HC_ACTION && g_runtime != nullptr && sent->message == WM_SHOWWINDOW && sent->wParam != FALSE &&
        sent->hwnd == g_runtime->parent) {
        g_runtime->parent_shown_in = g_runtime->messages_taken;
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

// The first environment's thread becomes the UI thread.
HRESULT start_runtime() {
    // Runs once per process. Later calls succeed from any thread, and check_thread is what refuses
    // calls from other threads. A missing control makes nothing, so the next call tries again.
    if (g_runtime != nullptr) return S_OK;
    auto control = read_control();
    if (!control) return kNoRuntime;
    g_runtime = new Runtime;
    g_runtime->control = std::move(*control);
    g_runtime->environment_failures_left = g_runtime->control.environment.fail_times;
    g_runtime->controller_failures_left = g_runtime->control.controller.fail_times;
    g_runtime->navigation_failures_left = g_runtime->control.fail_navigations;
    g_runtime->ui = std::make_unique<UiThread>();
    // Both hooks watch only this thread, the UI thread.
    SetWindowsHookExW(WH_GETMESSAGE, count_taken_messages, nullptr, GetCurrentThreadId());
    SetWindowsHookExW(WH_CALLWNDPROC, watch_parent_shown, nullptr, GetCurrentThreadId());
    g_runtime->record.change([](Json& data) {
        data["ui_thread"] = GetCurrentThreadId();
        data["calls"] = Json::object();
    });
    g_runtime->devtools = std::make_unique<DevTools>(*g_runtime->ui, g_runtime->control.devtools, on_devtools_event);
    // Target discovery makes Target.targetCreated arrive for popups.
    g_runtime->devtools->send("", "Target.setDiscoverTargets", {{"discover", true}});
    g_runtime->ui->every(100, tick);
    return S_OK;
}

}  // namespace

// Needs g_runtime, so it runs only after start_runtime. Each call is counted per
// "Interface::Method", for example data.calls["ICoreWebView2::Navigate"] = {"ui": 3}, and calls
// from other threads are listed and refused with RPC_E_WRONG_THREAD.
HRESULT check_thread(std::string_view interface_name, std::string_view method) {
    const bool on_ui_thread = g_runtime->ui->is_current();
    const std::string name = std::string(interface_name) + "::" + std::string(method);
    g_runtime->record.change([&](Json& data) {
        count(data["calls"][name], on_ui_thread ? "ui" : "other");
        if (!on_ui_thread) append_limited(data["wrong_thread"], {{"call", name}, {"thread", GetCurrentThreadId()}});
    });
    return on_ui_thread ? S_OK : RPC_E_WRONG_THREAD;
}

HRESULT not_modelled(std::string_view interface_name, std::string_view method) {
    const std::string name = std::string(interface_name) + "::" + std::string(method);
    std::fprintf(stderr, "webview2 stand-in: %s is not modelled (E_NOTIMPL)\n", name.c_str());
    std::fflush(stderr);
    // Logged even before the runtime exists. It is recorded only once the runtime exists.
    if (g_runtime != nullptr) g_runtime->record.change([&](Json& data) { append_limited(data["not_modelled"], name); });
    return E_NOTIMPL;
}

// The caller frees the copy with CoTaskMemFree. A failed allocation gives null.
LPWSTR co_string(std::wstring_view text) {
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy == nullptr) return nullptr;
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = L'\0';
    return copy;
}

std::wstring to_wide(std::string_view text) {
    // Empty text returns early, because a size of 0 is also what the sizing call returns on
    // failure.
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    // The first call only measures, and the second converts into a string of exactly that size.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr, nullptr);
    return narrow;
}

}  // namespace tolk::webview2_standin

using namespace tolk::webview2_standin;

// The loader's entry points ("Globals" of the WebView2 Win32 reference).

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version) {
    if (version == nullptr) return E_POINTER;
    *version = nullptr;
    if (browser_folder != nullptr && *browser_folder != L'\0') return kNoRuntime;  // only the installed runtime
    const auto control = read_control();
    if (!control) return kNoRuntime;
    *version = co_string(to_wide(control->version));
    return S_OK;
}

STDAPI CreateCoreWebView2EnvironmentWithOptions(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                ICoreWebView2EnvironmentOptions* options,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (handler == nullptr) return E_POINTER;
    // WebView2 runs in a single-threaded apartment.
    APTTYPE apartment{};
    APTTYPEQUALIFIER qualifier{};
    if (FAILED(CoGetApartmentType(&apartment, &qualifier))) return CO_E_NOTINITIALIZED;
    // A multithreaded apartment gives RPC_E_CHANGED_MODE, and no COM initialisation gives
    // CO_E_NOTINITIALIZED.
    if (apartment != APTTYPE_STA && apartment != APTTYPE_MAINSTA) return RPC_E_CHANGED_MODE;
    if (browser_folder != nullptr && *browser_folder != L'\0') return kNoRuntime;
    // The first successful call's thread becomes the UI thread and passes the check below. Calls
    // from any other thread get RPC_E_WRONG_THREAD.
    if (const HRESULT started = start_runtime(); FAILED(started)) return started;
    if (const HRESULT wrong = check_thread("WebView2Loader", "CreateCoreWebView2EnvironmentWithOptions"); FAILED(wrong)) return wrong;

    g_runtime->record.change([&](Json& data) {
        count(data, "environment_requests");
        // The folder is recorded, or null when none is given. Options are recorded only as present
        // or absent and never read.
        data["user_data_folder"] = user_data_folder != nullptr ? Json(to_utf8(user_data_folder)) : Json();
        data["environment_options"] = options != nullptr;
    });
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> completed(handler);
    later(g_runtime->control.environment.delay_ms, [completed] {
        // Each injected failure hands the control's HRESULT and a null environment to the handler.
        if (g_runtime->environment_failures_left > 0) {
            --g_runtime->environment_failures_left;
            completed->Invoke(g_runtime->control.environment.fail_with, nullptr);
            return;
        }
        ComPtr<Environment> environment;
        environment.Attach(new Environment);
        completed->Invoke(S_OK, environment.Get());
    });
    return S_OK;
}
