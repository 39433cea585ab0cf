/*
 * Queues each emitted event's wire text on every open stream and calls the stream's wake function;
 * the connection then drains it with take(). The streams' lock guards the list and the stopped
 * flag; each stream's own lock guards its queue and closed flag and is always taken after the
 * streams' lock.
 */
#include "shell/http/event_streams.hpp"

#include <utility>

namespace tolk::shell::http {

std::optional<std::string> EventStream::take() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    // Hands over everything queued and leaves the queue empty, so each message is written once.
    return std::exchange(queued_, std::string{});
}

bool EventStream::closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::string EventStreams::message(std::string_view name, const Json& payload) {
    // A compact dump has no line breaks (they are escaped inside strings), so
    // the payload is one "data:" line. Bad UTF-8 is replaced, never thrown.
    return "event: " + std::string(name) + "\ndata: " +
           payload.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
}

Result<void> EventStreams::emit(std::string_view name, const Json& payload) {
    // An invalid name is refused before any stream's queue changes.
    if (!ipc::is_valid_event_name(name)) return Error{std::string(ipc::kInvalidEventNameMessage)};
    const std::string text = message(name, payload);
    std::lock_guard lock(mutex_);
    if (stopped_) return Error{"the browser host has stopped"};
    for (auto it = streams_.begin(); it != streams_.end();) {
        const auto& stream = *it;
        bool overflowed = false;
        {
            std::lock_guard stream_lock(stream->mutex_);
            // With 1,048,000 bytes queued and a 600-byte message, 1,048,600 exceeds 1,048,576, so
            // the stream closes and its queue is dropped.
            if (stream->queued_.size() + text.size() > kMaxQueuedEventBytes) {
                // Fallen too far behind: closed rather than buffered without end.
                stream->closed_ = overflowed = true;
                stream->queued_.clear();
            } else {
                stream->queued_ += text;
            }
        }
        // Wake runs on overflow as well, so the connection notices the closed stream and ends.
        if (stream->wake_) stream->wake_();
        it = overflowed ? streams_.erase(it) : std::next(it);
    }
    return success();
}

std::shared_ptr<EventStream> EventStreams::open(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    // Gives nullptr at the eighth open stream or after close_all.
    if (stopped_ || streams_.size() >= kMaxEventStreams) return nullptr;
    auto stream = std::make_shared<EventStream>();
    stream->wake_ = std::move(wake);
    streams_.push_back(stream);
    return stream;
}

void EventStreams::close(const std::shared_ptr<EventStream>& stream) {
    std::lock_guard lock(mutex_);
    // Once removed, emit no longer reaches it; clearing wake stops later calls from close_all.
    streams_.remove(stream);
    std::lock_guard stream_lock(stream->mutex_);
    stream->closed_ = true;
    stream->wake_ = nullptr;
}

void EventStreams::close_all() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const auto& stream : streams_) {
        {
            std::lock_guard stream_lock(stream->mutex_);
            stream->closed_ = true;
        }
        // Called after the stream's lock is released but while the streams' lock is held, then
        // cleared.
        if (stream->wake_) stream->wake_();
        stream->wake_ = nullptr;
    }
    streams_.clear();
}

std::size_t EventStreams::open_count() const {
    std::lock_guard lock(mutex_);
    return streams_.size();
}

}  // namespace tolk::shell::http
