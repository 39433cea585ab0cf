// A window whose page exercises the real injected bridge: it calls commands
// through the real dispatcher (one answered from a task worker, with an event
// sent from that worker), window operations, page events, a refused
// navigation and a notification permission request, then reports what it saw
// through the probe_report command. The probe checks the report, prints one
// line per check and lets the page close the window (exit status 0). A
// failed check ends the program with status 1.
#include <brotli/encode.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "assets/assets.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/task_pool.hpp"
#include "log/log.hpp"
#include "shell/webkitgtk/window_host.hpp"

namespace {

using tolk::ipc::Json;

// The script records whether the native object existed before it ran, matches answers to requests
// by numeric id through pending, and stores events in arrival order. Each step awaits its answer
// before the next, so the order of effects is fixed. It then reports through probe_report and asks
// to close the window; a thrown error is reported instead, so checks fail rather than hang.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>probe</title></head>
<body style="background:#204080;color:white"><h1>bridge probe</h1>
<script>
"use strict";
const native = window.__TOLK_NATIVE__;
const injected = typeof native === "object" && typeof native.send === "function";
let nextId = 1;
const pending = new Map();
const events = [];
if (injected) {
  native.receive = (m) => {
    if (m.kind === "answer") {
      const done = pending.get(m.id);
      if (done) { pending.delete(m.id); done({ ok: m.ok, value: m.value }); }
    } else if (m.kind === "event") {
      events.push([m.name, m.payload]);
    }
  };
}
function request(kind, name, args) {
  return new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    native.send(JSON.stringify({ id, kind, name, args }));
  });
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
  const r = { injected };
  r.upgrade = await request("invoke", "guitar_korvel_firmware_upgrade", {});
  r.unknown = await request("invoke", "nope", {});
  r.rslog_bad = await request("invoke", "rslog", { content: 5 });
  r.emit_ok = await request("emit", "probe:echo", { x: 1 });
  r.emit_bad = await request("emit", "bad name", 1);
  r.window_refused = await request("window", "window.toggle_maximize", {});
  r.title = await request("window", "window.title", {});
  r.inner_size = await request("window", "window.inner_size", {});
  r.bad_kind = await request("launch", "x", {});
  r.drag = await request("window", "window.start_dragging", {});
  r.local_link = await request("window", "shell.open", { url: "file:///etc/passwd" });
  const asset = await fetch("/data.json?query#fragment");
  r.asset = { type: asset.headers.get("Content-Type"), body: await asset.json() };
  r.notification = typeof Notification === "undefined" ? "no Notification API" : await Notification.requestPermission();
  location.href = "https://example.invalid/elsewhere";
  await sleep(1500);
  r.location = location.href;
  r.events = events;
  await request("invoke", "probe_report", { results: r });
  await request("window", "window.close", {});
})().catch((e) => request("invoke", "probe_report", { results: { error: String(e) } }));
</script></body></html>
)HTML";

// Served as /data.json; the page fetches it with a query and a fragment, which must not affect the
// asset looked up.
constexpr std::string_view kData = R"({"probe": true})";

// Compresses into a buffer of the encoder's worst-case size, then shrinks it to the bytes written;
// the asset table holds compressed bodies. Failure exits with status 2, apart from a failed
// check's 1.
std::vector<std::uint8_t> brotli(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data())) {
        std::fprintf(stderr, "probe: compression failed\n");
        std::_Exit(2);
    }
    out.resize(size);
    return out;
}

// Records the device calls; the update sends one progress event from its worker.
class RecordingDevices final : public tolk::ipc::DeviceCommands {
public:
    // The main thread's id lets firmware_upgrade record whether it ran on a worker.
    explicit RecordingDevices(std::thread::id main_thread) : main_thread_(main_thread) {}

    // Runs for the page's upgrade command: records its thread, emits one valid event the page must
    // later receive and one whose name contains a space, which must be refused, and records both
    // outcomes.
    void firmware_upgrade(tolk::ipc::Family family, tolk::ipc::Window window) override {
        std::lock_guard lock(mutex_);
        calls_.push_back(fmt::format("firmware_upgrade {} on {}", family == tolk::ipc::Family::guitar_body ? "body" : "receiver",
                                     std::this_thread::get_id() == main_thread_ ? "main thread" : "worker"));
        auto sent = window->emit("guitar_korvel:update_progress", 42);
        auto refused = window->emit("guitar korvel", 1);
        calls_.push_back(fmt::format("emit ok={} bad name refused with: {}", sent.ok(),
                                     refused.ok() ? std::string("(not refused)") : refused.error().message));
    }
    // The page never invokes these; any record here would make the calls list differ from the two
    // expected entries.
    void monitor_start(tolk::ipc::Family, tolk::ipc::Window) override { record("monitor_start"); }
    void monitor_stop(tolk::ipc::Family) override { record("monitor_stop"); }
    void prepare_update() override { record("prepare_update"); }

    // Copies under the lock, so the caller gets a snapshot apart from the worker's writes.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::thread::id main_thread_;
    // mutable so the const calls() can still lock.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// One line of output: a name and a predicate over the page's results object.
struct Check {
    const char* name;
    std::function<bool(const Json& results)> holds;
};

// A non-string yields false rather than an exception from get.
bool starts_with(const Json& value, std::string_view prefix) {
    return value.is_string() && value.get<std::string>().starts_with(prefix);
}

// The same shape the page builds from each answer message, so results compare directly.
Json answer(bool ok, Json value) { return {{"ok", ok}, {"value", std::move(value)}}; }

// Built once on first use; main prints one line per entry in this order.
const std::vector<Check>& checks() {
    static const std::vector<Check> table = {
        {"bridge injected before the page's script", [](const Json& r) { return r.value("injected", false); }},
        {"task command answered null", [](const Json& r) { return r["upgrade"] == answer(true, nullptr); }},
        {"unknown command refused",
         [](const Json& r) { return r["unknown"] == answer(false, "command nope not found"); }},
        {"bad rslog arguments refused",
         [](const Json& r) {
             // Only the prefix is fixed; the rest of the message describes the argument error.
             return r["rslog_bad"]["ok"] == false &&
                    starts_with(r["rslog_bad"]["value"], "invalid args `content` for command `rslog`: ");
         }},
        {"page event delivered and answered", [](const Json& r) { return r["emit_ok"] == answer(true, nullptr); }},
        {"page event with a bad name refused",
         [](const Json& r) {
             return r["emit_bad"] == answer(false, std::string(tolk::ipc::kInvalidEventNameMessage));
         }},
        {"refused window operation names it",
         [](const Json& r) {
             return r["window_refused"]["ok"] == false && r["window_refused"]["value"].is_string() &&
                    r["window_refused"]["value"].get<std::string>().find("toggle_maximize") != std::string::npos;
         }},
        {"window title read", [](const Json& r) { return r["title"] == answer(true, "tolk-updater"); }},
        {"window inner size read",
         [](const Json& r) { return r["inner_size"] == answer(true, {{"width", 800}, {"height", 405}}); }},
        {"unknown message kind refused",
         [](const Json& r) { return r["bad_kind"] == answer(false, "unknown message kind `launch`"); }},
        {"dragging without a press is a no-op", [](const Json& r) { return r["drag"] == answer(true, nullptr); }},
        {"link to a local file refused", [](const Json& r) { return r["local_link"]["ok"] == false; }},
        {"asset served with its type, query and fragment ignored",
         [](const Json& r) {
             // The type must come from the path /data.json with the query and fragment stripped.
             return r["asset"] == Json{{"type", "application/json"}, {"body", {{"probe", true}}}};
         }},
        {"notification permission denied", [](const Json& r) { return r["notification"] == "denied"; }},
        {"navigation away refused", [](const Json& r) { return r["location"] == "tolk://localhost/"; }},
        {"events from the worker and the page arrived in order",
         [](const Json& r) {
             // The progress event must come first because the page awaits the upgrade answer
             // before sending probe:echo.
             return r["events"] == Json::array({Json::array({"guitar_korvel:update_progress", 42}),
                                                Json::array({"probe:echo", {{"x", 1}}})});
         }},
    };
    return table;
}

}  // namespace

// Builds the compressed assets, wires the dispatcher to the recording devices and a task pool,
// then runs the window; the handler forwards every invocation except probe_report to the
// dispatcher.
int main() {
    tolk::log::install_from_environment();

    // static so the buffers and the table referring to them live for the whole run of the window.
    static const std::vector<std::uint8_t> page = brotli(kPage);
    static const std::vector<std::uint8_t> data = brotli(kData);
    static const tolk::assets::Entry table[] = {{"/index.html", page}, {"/data.json", data}};

    // Given the main thread's id, so the record shows that the upgrade ran off it.
    RecordingDevices devices(std::this_thread::get_id());
    tolk::ipc::TaskPool tasks;
    tolk::ipc::Dispatcher dispatcher(devices, tasks);

    // GLib's records reach the program's log (the test looks for this line).
    tolk::shell::webkitgtk::route_glib_logging();
    // Sent only after routing, so the record goes through the program's log.
    g_log("probe", G_LOG_LEVEL_WARNING, "%s", "a GLib record");

    tolk::shell::WindowSettings settings;
    settings.assets = table;

    // The handler receives each invocation from the page; probe_report is judged here instead of
    // dispatched.
    auto ran = tolk::shell::run_window(settings, [&](tolk::ipc::Invocation invocation) {
        if (invocation.name != "probe_report") {
            dispatcher.dispatch(std::move(invocation));
            return;
        }
        // The object the page sent; after a script error it holds only error, so the checks fail.
        const Json& results = invocation.arguments["results"];
        bool all = true;
        for (const auto& check : checks()) {
            bool holds = check.holds(results);
            all = all && holds;
            std::printf("check %s: %s\n", check.name, holds ? "ok" : "FAILED");
        }
        const auto calls = devices.calls();
        // Exactly two entries: the upgrade for the body family on a worker, then the outcome of
        // its two emits.
        const std::vector<std::string> expected_calls = {
            "firmware_upgrade body on worker",
            "emit ok=true bad name refused with: " + std::string(tolk::ipc::kInvalidEventNameMessage)};
        bool calls_ok = calls == expected_calls;
        all = all && calls_ok;
        std::printf("check device calls: %s\n", calls_ok ? "ok" : "FAILED");
        // On any failure the page's report and the device calls are dumped, output flushed, and
        // the process ends with status 1 at once, without destructors or window shutdown.
        if (!all) {
            std::printf("page report: %s\ndevice calls: %s\n", results.dump().c_str(), Json(calls).dump().c_str());
            std::fflush(nullptr);
            std::_Exit(1);
        }
        std::printf("bridge round trip: all checks passed\n");
        std::fflush(stdout);
        // Answering the report lets the page go on to window.close.
        invocation.responder.resolve(nullptr);
    });
    // run_window returning at all counts as failure: a successful value means the window closed
    // without the page closing it, otherwise its error is printed; either way the status is 101.
    std::fprintf(stderr, "Error: running the application failed: %s\n",
                 ran ? "the window closed without the page closing it" : ran.error().message.c_str());
    return 101;
}
