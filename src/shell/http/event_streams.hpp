// The browser host's windows: every open Server-Sent Events stream
// (GET /ipc/events) counts as a window and receives every event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/window.hpp"

namespace tolk::shell::http {

using Json = ipc::Json;

// One open stream: the event messages waiting to be written to it.
class EventStream {
public:
    // Waits up to `timeout` for messages and returns them as one text, ""
    // when none came, or nothing when the stream was closed.
    std::optional<std::string> next(std::chrono::milliseconds timeout);

private:
    friend class EventStreams;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> messages_;
    bool closed_ = false;
};

// The ipc::Window of the browser host: emit() sends the event to every open
// stream. Sending while no stream is open succeeds and reaches nobody, as an
// event does that a page has no listener for.
class EventStreams final : public ipc::EventTarget {
public:
    Result<void> emit(std::string_view name, const Json& payload) override;

    std::shared_ptr<EventStream> open();
    void close(const std::shared_ptr<EventStream>& stream);
    // Closes every stream and refuses later events (the host has stopped).
    void close_all();
    std::size_t open_count() const;

    // The wire form: "event: <name>\ndata: <JSON>\n\n".
    static std::string message(std::string_view name, const Json& payload);

private:
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<EventStream>> streams_;
    bool stopped_ = false;
};

}  // namespace tolk::shell::http
