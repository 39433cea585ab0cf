/*
 * Reads the test's control.json, from the folder named by TOLK_WEBVIEW2_STANDIN, into a Control;
 * any key that is absent gets its default. Record::flush snapshots the shared record under its
 * lock and writes it outside the lock, replacing record.json by rename. take_process_failure
 * consumes the one-shot ProcessFailed request file. A missing file, a parse error or JSON that is
 * not an object all read as nullopt.
 */
#include "control.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "WebView2.h"

namespace tolk::webview2_standin {
namespace {

std::optional<Json> read_json(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // Exceptions are off, so malformed text yields a discarded value instead of throwing.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

CreationControl creation(const Json& control, const char* name) {
    CreationControl result;
    const Json part = control.value(name, Json::object());
    if (!part.is_object()) return result;
    // HRESULTs are written as numbers, signed (-2147024891) or not (2147942405).
    const Json fail = part.value("fail_with", Json(0));
    // The low 32 bits give both spellings the same value: -2147024891 and 2147942405 both mask to
    // 0x80070005. A `fail_with` that is not an integer leaves S_OK, meaning no failure.
    if (fail.is_number_integer()) result.fail_with = static_cast<HRESULT>(fail.get<long long>() & 0xFFFFFFFF);
    result.fail_times = part.value("fail_times", 0);
    result.delay_ms = part.value("delay_ms", 0);
    return result;
}

// "hold": {"context": "IMAGE", "ms": 6000}; the context by its name in
// COREWEBVIEW2_WEB_RESOURCE_CONTEXT, without the prefix.
HoldControl hold(const Json& control) {
    static const std::map<std::string, int> contexts{
        {"DOCUMENT", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT},
        {"STYLESHEET", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET},
        {"IMAGE", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE},
        {"FONT", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT},
        {"SCRIPT", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT},
        {"FETCH", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH},
    };
    HoldControl result;
    const Json part = control.value("hold", Json::object());
    if (!part.is_object()) return result;
    // A missing or unknown context name, such as "MEDIA", leaves `context` at -1, so nothing is
    // held.
    const auto context = contexts.find(part.value("context", ""));
    if (context == contexts.end()) return result;
    result.context = context->second;
    result.ms = part.value("ms", 0);
    return result;
}

}  // namespace

std::optional<Control> read_control() {
    const wchar_t* folder = _wgetenv(L"TOLK_WEBVIEW2_STANDIN");
    if (folder == nullptr || *folder == L'\0') return std::nullopt;
    Control control;
    control.folder = folder;
    auto json = read_json(control.folder / "control.json");
    if (!json) return std::nullopt;
    control.devtools = json->value("devtools", "");
    // Without a DevTools endpoint there is nothing to drive, so the control is treated as absent.
    if (control.devtools.empty()) return std::nullopt;
    control.version = json->value("version", "0.0.0.0 (tolk stand-in)");
    control.environment = creation(*json, "environment");
    control.controller = creation(*json, "controller");
    control.hold = hold(*json);
    control.fail_navigations = json->value("fail_navigations", 0);
    control.hidden_parent = json->value("hidden_parent", false);
    control.scripts_acknowledged_after_ms = json->value("scripts_acknowledged_after_ms", 0);
    control.init_script = json->value("init_script", "");
    return control;
}

void Record::flush(const std::filesystem::path& folder) {
    std::string text;
    {
        std::lock_guard lock(mutex_);
        if (!dirty_) return;
        dirty_ = false;
        // Dumps with a one-space indent and non-ASCII left unescaped; invalid UTF-8 is replaced
        // instead of making dump throw. The file write happens after the lock is released, so
        // change() callers never wait on disk.
        text = data_.dump(1, ' ', false, Json::error_handler_t::replace);
    }
    const auto written = folder / "record.json.new";
    {
        std::ofstream file(written, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file) return;
    }
    // Readers see the old record or the new one, never a part.
    MoveFileExW(written.c_str(), (folder / "record.json").c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::optional<Json> take_process_failure(const std::filesystem::path& folder) {
    const auto path = folder / "process-failed.json";
    auto request = read_json(path);
    if (!request) return std::nullopt;
    std::error_code ignored;
    // Deleting the file after reading it makes each request raise ProcessFailed once. A failed
    // delete is ignored.
    std::filesystem::remove(path, ignored);
    return request;
}

}  // namespace tolk::webview2_standin
