#include "shell/http/event_streams.hpp"

#include <algorithm>

namespace tolk::shell::http {

std::optional<std::string> EventStream::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return closed_ || !messages_.empty(); });
    if (closed_) return std::nullopt;
    std::string batch;
    for (const auto& message : messages_) batch += message;
    messages_.clear();
    return batch;
}

std::string EventStreams::message(std::string_view name, const Json& payload) {
    // A compact dump has no line breaks (they are escaped inside strings), so
    // the payload is one "data:" line. Bad UTF-8 is replaced, never thrown.
    return "event: " + std::string(name) + "\ndata: " +
           payload.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
}

Result<void> EventStreams::emit(std::string_view name, const Json& payload) {
    if (!ipc::is_valid_event_name(name)) return Error{std::string(ipc::kInvalidEventNameMessage)};
    const std::string text = message(name, payload);
    std::lock_guard lock(mutex_);
    if (stopped_) return Error{"the browser host has stopped"};
    for (const auto& stream : streams_) {
        std::lock_guard stream_lock(stream->mutex_);
        stream->messages_.push_back(text);
        stream->arrived_.notify_all();
    }
    return success();
}

std::shared_ptr<EventStream> EventStreams::open() {
    auto stream = std::make_shared<EventStream>();
    std::lock_guard lock(mutex_);
    if (stopped_) {
        stream->closed_ = true;
    } else {
        streams_.push_back(stream);
    }
    return stream;
}

void EventStreams::close(const std::shared_ptr<EventStream>& stream) {
    {
        std::lock_guard lock(mutex_);
        streams_.remove(stream);
    }
    std::lock_guard stream_lock(stream->mutex_);
    stream->closed_ = true;
    stream->arrived_.notify_all();
}

void EventStreams::close_all() {
    std::list<std::shared_ptr<EventStream>> closing;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        closing.swap(streams_);
    }
    for (const auto& stream : closing) {
        std::lock_guard stream_lock(stream->mutex_);
        stream->closed_ = true;
        stream->arrived_.notify_all();
    }
}

std::size_t EventStreams::open_count() const {
    std::lock_guard lock(mutex_);
    return streams_.size();
}

}  // namespace tolk::shell::http
