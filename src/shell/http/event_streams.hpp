// The browser host's windows: every open Server-Sent Events stream
// (GET /ipc/events) counts as a window and receives every event.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/window.hpp"

namespace tolk::shell::http {

using Json = ipc::Json;

// At most this many streams are open at once.
inline constexpr std::size_t kMaxEventStreams = 8;
// A stream whose unsent events would grow beyond this is closed.
inline constexpr std::size_t kMaxQueuedEventBytes = 1 << 20;

// One open stream: the event messages waiting to be written to it.
class EventStream {
public:
    // Every unsent message as one text ("" when there is none), or nothing
    // once the stream is closed (it fell too far behind, the host stopped).
    std::optional<std::string> take();
    bool closed();

private:
    friend class EventStreams;
    std::mutex mutex_;
    std::string queued_;
    bool closed_ = false;
    // Told (from any thread, under the streams' lock) that messages arrived
    // or that the stream closed.
    std::function<void()> wake_;
};

// The ipc::Window of the browser host: emit() sends the event to every open
// stream. Sending while no stream is open succeeds and reaches nobody, as an
// event does that a page has no listener for.
class EventStreams final : public ipc::EventTarget {
public:
    Result<void> emit(std::string_view name, const Json& payload) override;

    // A new stream whose changes are told to `wake`; nothing when
    // kMaxEventStreams are open or the host has stopped.
    std::shared_ptr<EventStream> open(std::function<void()> wake);
    void close(const std::shared_ptr<EventStream>& stream);
    // Closes every stream and refuses later events (the host has stopped).
    // No wake call happens once this returned.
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
