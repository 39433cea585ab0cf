#include "shell/http/host.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <httplib.h>

#include "ipc/bounded_json.hpp"
#include "shell/http/event_streams.hpp"
#include "shell/window_ops.hpp"

namespace tolk::shell::http {

// Runs posted jobs one after another on one thread, in the order posted: the
// host's "main thread" for the dispatcher.
class SerialQueue {
public:
    SerialQueue() : thread_([this] { run(); }) {}
    // Jobs still queued are dropped (their responders answer "command was
    // dropped"); the running one finishes first.
    ~SerialQueue() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        thread_.join();
    }

    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        queued_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            queued_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_) break;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "tolk-updater-web: a command call failed: %s\n", error.what());
            } catch (...) {
                std::fprintf(stderr, "tolk-updater-web: a command call failed\n");
            }
            job = nullptr;  // its responder answers (if unanswered) outside the lock
            lock.lock();
        }
        jobs_.clear();
    }

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts after the members it uses
};

namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

// Enough threads for the open event streams, the command calls that wait for
// a task's answer, and the browser's parallel file requests.
constexpr std::size_t kServerThreads = 64;
// Commands carry a few short strings; nothing needs more.
constexpr std::size_t kMaxBodyBytes = 1 << 20;
// How often an idle event stream is written to, so that a stream whose page
// went away is noticed (and stops counting as a window) soon.
constexpr std::chrono::milliseconds kKeepAliveInterval{1000};

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void reply_json(Response& response, int status, const Json& value) {
    response.status = status;
    response.set_content(dump(value), "application/json");
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The media type of a Content-Type value, without parameters.
std::string media_type(const std::string& content_type) {
    std::string type = content_type.substr(0, content_type.find(';'));
    const auto first = type.find_first_not_of(" \t");
    const auto last = type.find_last_not_of(" \t");
    return first == std::string::npos ? std::string{} : lower(type.substr(first, last - first + 1));
}


// A request body as JSON of the expected shape; otherwise the reason for 400.
Result<Json> read_body(const std::string& body, bool object, std::string_view wrong_shape) {
    auto value = ipc::parse_bounded_json(body);
    if (!value && value.error().message == ipc::too_deep_text()) return value;
    if (!value || (object && !value->is_object())) return Error{std::string(wrong_shape)};
    return value;
}

// The answer of one command call, set once from whichever thread answers.
class PendingAnswer {
public:
    void set(bool ok, const Json& value) {
        std::lock_guard lock(mutex_);
        if (!answer_) answer_.emplace(ok, value);
        answered_.notify_all();
    }

    // Waits for the answer; nothing if the host stops first. A task command
    // answers only when its task ends, so there is no time limit.
    std::optional<std::pair<bool, Json>> wait(const std::atomic<bool>& stopping) {
        std::unique_lock lock(mutex_);
        while (!answer_) {
            if (stopping) return std::nullopt;
            answered_.wait_for(lock, std::chrono::milliseconds(100));
        }
        return answer_;
    }

private:
    std::mutex mutex_;
    std::condition_variable answered_;
    std::optional<std::pair<bool, Json>> answer_;
};

// The browser host has no window of its own: it reports the configured one.
class BrowserWindowActions final : public WindowActions {
public:
    explicit BrowserWindowActions(const HostSettings& settings) : settings_(settings) {}

    void close() override {
        if (settings_.close_window) settings_.close_window();
    }
    void start_dragging() override {}
    Result<void> open_url(const std::string& url) override {
        if (!settings_.open_link) return Error{"opening links is not available"};
        return settings_.open_link(url);
    }
    Json property(std::string_view name) override {
        static const Json kProperties = {
            {"scale_factor", 1.0},
            {"inner_size", {{"width", 800}, {"height", 405}}},
            {"outer_size", {{"width", 800}, {"height", 405}}},
            {"inner_position", {{"x", 0}, {"y", 0}}},
            {"outer_position", {{"x", 0}, {"y", 0}}},
            {"is_fullscreen", false},
            {"is_minimized", false},
            {"is_maximized", false},
            {"is_focused", true},
            {"is_decorated", false},
            {"is_resizable", false},
            {"is_maximizable", true},
            {"is_minimizable", true},
            {"is_closable", true},
            {"is_visible", true},
            {"title", "tolk-updater"},
            {"current_monitor", nullptr},
            {"primary_monitor", nullptr},
            {"available_monitors", Json::array()},
            {"theme", nullptr},
        };
        const auto value = kProperties.find(std::string(name));
        return value == kProperties.end() ? Json(nullptr) : *value;
    }

private:
    const HostSettings& settings_;
};

AccessToken new_token() {
    auto token = AccessToken::generate();
    if (!token) throw std::runtime_error("cannot make the access secret: " + token.error().message);
    return std::move(*token);
}

std::vector<std::string_view> header_values(const Request& request, const char* name) {
    std::vector<std::string_view> values;
    const auto [first, last] = request.headers.equal_range(name);
    for (auto it = first; it != last; ++it) values.emplace_back(it->second);
    return values;
}

}  // namespace

Host::Host(HostSettings settings)
    : settings_(std::move(settings)),
      token_(new_token()),
      server_(std::make_unique<httplib::Server>()),
      streams_(std::make_shared<EventStreams>()),
      dispatching_(std::make_unique<SerialQueue>()),
      stopping_(std::make_shared<std::atomic<bool>>(false)) {
    server_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server_->set_payload_max_length(kMaxBodyBytes);
    // No address or port sharing (the library's default shares the port with
    // any later listener of the same user): a port in use fails bind().
    server_->set_socket_options([](auto) {});
    install_routes();
}

Host::~Host() {
    stop();
    dispatching_.reset();
}

Result<int> Host::bind(int port) {
    // Loopback only: no other machine can reach the backend.
    if (port == 0) {
        const int bound = server_->bind_to_any_port("127.0.0.1");
        if (bound <= 0) return Error{"cannot listen on 127.0.0.1"};
        port_ = bound;
    } else {
        if (!server_->bind_to_port("127.0.0.1", port)) {
            return Error{"cannot listen on 127.0.0.1:" + std::to_string(port)};
        }
        port_ = port;
    }
    return port_.load();
}

void Host::serve() {
    serving_ = true;
    if (!*stopping_) server_->listen_after_bind();
    serving_ = false;
}

void Host::stop() {
    *stopping_ = true;
    streams_->close_all();
    // stop() only reaches a server that is already listening: wait for a
    // serve() that has begun to get there.
    while (serving_ && !server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
}

std::string Host::origin() const { return "http://127.0.0.1:" + std::to_string(port_.load()); }

std::string Host::address() const { return origin() + "/?token=" + token_.text(); }

ipc::Window Host::window() const { return streams_; }

void Host::install_routes() {
    server_->set_pre_routing_handler([this](const Request& request, Response& response) {
        const std::string port = std::to_string(port_.load());
        // DNS rebinding: a foreign name that resolves to 127.0.0.1 still
        // carries its own name in Host.
        const std::string host = lower(request.get_header_value("Host"));
        if (request.get_header_value_count("Host") != 1 ||
            (host != "127.0.0.1:" + port && host != "localhost:" + port)) {
            reply_json(response, 403, "request refused: unknown Host");
            return HandlerResponse::Handled;
        }
        const auto shown = token_.shown_by(request.target, header_values(request, "Authorization"),
                                           header_values(request, "Cookie"), port_.load());
        if (shown == TokenShown::no) {
            reply_json(response, 403, "request refused: no access token");
            return HandlerResponse::Handled;
        }
        if (shown == TokenShown::by_query) response.set_header("Set-Cookie", token_.set_cookie(port_.load()));
        const bool reads = request.method == "GET" || request.method == "HEAD";
        const bool bridge = request.path.starts_with("/ipc/") || request.path.starts_with("/window/") ||
                            request.path.starts_with("/event/");
        if (!reads || bridge) {
            // Another site's page: its requests carry its own Origin.
            if (request.has_header("Origin")) {
                const std::string from = lower(request.get_header_value("Origin"));
                if (from != "http://127.0.0.1:" + port && from != "http://localhost:" + port) {
                    reply_json(response, 403, "request refused: foreign Origin");
                    return HandlerResponse::Handled;
                }
            }
        }
        // A form of another site can post without Origin checks by the
        // browser, but never as application/json.
        if (!reads && media_type(request.get_header_value("Content-Type")) != "application/json") {
            reply_json(response, 415, "request refused: the body must be application/json");
            return HandlerResponse::Handled;
        }
        return HandlerResponse::Unhandled;
    });

    server_->Get("/ipc/events", [this](const Request&, Response& response) {
        // Registered before the response starts, so that an event sent as
        // soon as the page sees the stream open reaches it.
        auto stream = streams_->open();
        response.set_header("Cache-Control", "no-store");
        response.set_chunked_content_provider(
            "text/event-stream",
            [stream](std::size_t offset, httplib::DataSink& sink) {
                if (offset == 0) {
                    static constexpr std::string_view kOpened = ": open\n\n";
                    return sink.write(kOpened.data(), kOpened.size());
                }
                auto batch = stream->next(kKeepAliveInterval);
                if (!batch) {
                    sink.done();
                    return true;
                }
                if (batch->empty()) *batch = ": keep-alive\n\n";
                return sink.write(batch->data(), batch->size());
            },
            [streams = streams_, stream](bool) { streams->close(stream); });
    });

    server_->Post("/ipc/(.+)", [this](const Request& request, Response& response) {
        auto arguments = read_body(request.body, true, "command arguments must be a JSON object");
        if (!arguments) {
            reply_json(response, 400, arguments.error().message);
            return;
        }
        auto pending = std::make_shared<PendingAnswer>();
        ipc::Invocation invocation{
            .name = request.matches[1].str(),
            .arguments = std::move(*arguments),
            .window = window(),
            .responder = ipc::Responder([pending](bool ok, const Json& value) { pending->set(ok, value); }),
        };
        dispatching_->post([dispatch = settings_.dispatch, invocation = std::move(invocation)]() mutable {
            if (dispatch) dispatch(std::move(invocation));
        });
        const auto answer = pending->wait(*stopping_);
        if (!answer) {
            reply_json(response, 503, "the browser host is stopping");
            return;
        }
        reply_json(response, answer->first ? 200 : 400, answer->second);
    });

    server_->Post("/window/(.+)", [this](const Request& request, Response& response) {
        const auto arguments = read_body(request.body, true, "window operation arguments must be a JSON object");
        if (!arguments) {
            reply_json(response, 400, arguments.error().message);
            return;
        }
        BrowserWindowActions actions(settings_);
        const auto result = handle_window_operation(request.matches[1].str(), *arguments, actions);
        if (result) {
            reply_json(response, 200, *result);
        } else {
            reply_json(response, 400, result.error().message);
        }
    });

    server_->Post("/event/(.+)", [this](const Request& request, Response& response) {
        const auto payload = read_body(request.body, false, "an event payload must be JSON");
        if (!payload) {
            reply_json(response, 400, payload.error().message);
            return;
        }
        const auto sent = streams_->emit(request.matches[1].str(), *payload);
        if (sent) {
            reply_json(response, 200, nullptr);
        } else {
            reply_json(response, 400, sent.error().message);
        }
    });

    server_->Get(".*", [this](const Request& request, Response& response) {
        const std::string page_origin = origin();
        auto file = assets::answer(settings_.assets, request.target, page_origin);
        if (!file) {
            response.status = 404;
            response.set_content(file.error().message, "text/plain");
            return;
        }
        response.set_header("Access-Control-Allow-Origin", file->allow_origin);
        // Served through a provider of known length, which the server sends
        // as it is: compressing again on loopback would only cost time.
        auto body = std::make_shared<std::vector<std::uint8_t>>(std::move(file->body));
        response.set_content_provider(
            body->size(), file->content_type,
            [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                return sink.write(reinterpret_cast<const char*>(body->data()) + offset, length);
            });
    });
}

}  // namespace tolk::shell::http
