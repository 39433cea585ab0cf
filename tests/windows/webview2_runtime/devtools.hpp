// A client of Chromium's DevTools protocol over one WebSocket (the browser
// endpoint, ws://127.0.0.1:PORT/devtools/browser/ID), with flattened page
// sessions: commands carry increasing ids and a session id, answers are
// matched to their command, events are routed by session. The socket has a
// thread of its own; every answer and event is handed to the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ui_thread.hpp"

namespace tolk::webview2_standin {

using Json = nlohmann::json;

class DevTools {
public:
    // (result, error): error is null on success.
    using Answer = std::function<void(const Json& result, const Json& error)>;
    // (session id, "" for the browser; method; params)
    using EventHandler = std::function<void(const std::string& session, const std::string& method, const Json& params)>;

    // Connects to `url` on its own thread; commands sent before the
    // connection is up wait for it. `events` runs on the UI thread.
    DevTools(UiThread& ui, std::string url, EventHandler events);
    ~DevTools();
    DevTools(const DevTools&) = delete;
    DevTools& operator=(const DevTools&) = delete;

    // Sends a command; `answer` (optional) runs on the UI thread.
    void send(const std::string& session, const std::string& method, Json params, Answer answer = {});

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace tolk::webview2_standin
