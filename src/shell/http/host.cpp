#include "shell/http/host.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

// Beast's string_view is std::string_view (set before any Beast header).
#define BOOST_BEAST_USE_STD_STRING_VIEW 1
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "ipc/bounded_json.hpp"
#include "shell/http/event_streams.hpp"
#include "shell/window_ops.hpp"

namespace tolk::shell::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr std::size_t kMaxHeaderFields = 100;
constexpr std::size_t kMaxBodyBytes = 1 << 20;
// A page or program on this machine sends its request head at once; a
// connection still without a whole head after this is closed, so that
// slow-header clients cannot hold the connection slots for long.
constexpr auto kHeadTime = 2s;
constexpr auto kBodyTime = 30s;
// Writing one answer, or one batch of events, to a client that reads.
constexpr auto kWriteTime = 30s;
// After an answer, what the client still sends is read and thrown away
// before the connection closes, so that closing with unread data (which
// resets the connection) does not destroy the answer on its way: until the
// client is quiet for kLingerQuiet, or kLingerTime at most.
constexpr auto kLingerTime = 30s;
constexpr auto kLingerQuiet = 2s;
constexpr std::size_t kMaxConnections = 512;
// How often an idle event stream is written to, so that a stream whose page
// went away is noticed (and stops counting as a window) soon.
constexpr auto kKeepAliveInterval = 1s;
constexpr const char* kHeadTooLarge = "request refused: the request line and headers exceed 16 KiB";
constexpr const char* kBodyTooLarge = "request refused: the body exceeds 1 MiB";
// Threads that run the connections (all of them asynchronous).
constexpr int kIoThreads = 2;

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::tolower(c); });
    return result;
}

// The media type of a Content-Type value, without parameters.
std::string media_type(std::string_view content_type) {
    std::string_view type = content_type.substr(0, content_type.find(';'));
    const auto first = type.find_first_not_of(" \t");
    const auto last = type.find_last_not_of(" \t");
    return first == std::string_view::npos ? std::string{} : lower(type.substr(first, last - first + 1));
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A request body as JSON of the expected shape; otherwise the reason for 400.
Result<Json> parse_body(const std::string& body, bool object, std::string_view wrong_shape) {
    auto value = ipc::parse_bounded_json(body);
    if (!value && value.error().message == ipc::too_deep_text()) return value;
    if (!value || (object && !value->is_object())) return Error{std::string(wrong_shape)};
    return value;
}

AccessToken new_token() {
    auto token = AccessToken::generate();
    if (!token) throw std::runtime_error("cannot make the access secret: " + token.error().message);
    return std::move(*token);
}

// The browser host has no window of its own: it reports the configured one.
class BrowserWindowActions final : public WindowActions {
public:
    explicit BrowserWindowActions(const HostSettings& settings) : settings_(settings) {}

    void close(bool confirmed) override {
        if (settings_.close_window) settings_.close_window(confirmed);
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

class Connection;

}  // namespace

// Everything the connections share. Connections live in the io_context's
// handlers; the io_context is destroyed before the rest of this.
struct Host::State : std::enable_shared_from_this<Host::State> {
    explicit State(HostSettings given) : settings(std::move(given)), token(new_token()) {}

    HostSettings settings;
    AccessToken token;
    std::atomic<int> port{0};
    std::shared_ptr<EventStreams> streams = std::make_shared<EventStreams>();
    std::atomic<bool> stopping{false};
    std::atomic<bool> serving{false};

    // Answers and wake-ups come from other threads (the dispatching thread,
    // task workers, monitors); they reach a connection only while this gate
    // is open, so nothing is posted to an io_context that is going away.
    std::mutex gate;
    bool gate_open = true;

    std::mutex connections_mutex;
    std::unordered_set<Connection*> connections;
    // The connections still reading their request head, oldest first (by
    // the order they were accepted in): at the connection cap the oldest
    // of them gives way to a new connection.
    std::map<std::uint64_t, std::weak_ptr<Connection>> reading_heads;
    std::uint64_t accepted = 0;

    SerialQueue dispatching;
    net::io_context io{kIoThreads};
    tcp::acceptor acceptor{io};

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port.load()); }
    void accept();
    // Runs `job` on the connection's strand if it still exists and the host
    // still runs; from any thread.
    static void post_to(const std::weak_ptr<State>& host, const std::weak_ptr<Connection>& connection,
                        std::function<void(Connection&)> job);
};

namespace {

using Request = bhttp::request<bhttp::string_body>;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Host::State& host, tcp::socket socket)
        : host_(host), stream_(std::move(socket)), timer_(stream_.get_executor()) {
        std::lock_guard lock(host_.connections_mutex);
        host_.connections.insert(this);
        number_ = host_.accepted++;
    }
    ~Connection() {
        if (event_stream_) host_.streams->close(event_stream_);
        std::lock_guard lock(host_.connections_mutex);
        host_.connections.erase(this);
        host_.reading_heads.erase(number_);
    }

    void start() {
        {
            std::lock_guard lock(host_.connections_mutex);
            host_.reading_heads.emplace(number_, weak_from_this());
        }
        parser_.emplace();
        parser_->header_limit(kMaxHeadBytes);
        parser_->body_limit(kMaxBodyBytes);
        stream_.expires_after(kHeadTime);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code error, std::size_t head_bytes) {
                                     self->on_head(error, head_bytes);
                                 });
    }

    // Ends the connection at once (the host stops); on the strand.
    void shut() {
        beast::error_code ignored;
        timer_.cancel();
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    // A command's answer; on the strand.
    void answered(bool ok, Json value) {
        answer_.emplace(ok, std::move(value));
        timer_.cancel();
    }

    // Messages for the event stream, or its end; on the strand.
    void woken() {
        if (event_stream_ && event_stream_->closed()) return close();  // also ends a write that waits
        timer_.cancel();
    }

    auto executor() { return stream_.get_executor(); }

private:
    const Request& request() const { return parser_->get(); }

    void on_head(beast::error_code error, std::size_t head_bytes) {
        {
            std::lock_guard lock(host_.connections_mutex);
            host_.reading_heads.erase(number_);
        }
        // The parser's own header limit applies to the request line and to
        // the fields apart; head_bytes is the limit on both together.
        constexpr auto kFieldsTooLarge = bhttp::status::request_header_fields_too_large;
        if (error == bhttp::error::header_limit || (!error && head_bytes > kMaxHeadBytes)) {
            return refuse(kFieldsTooLarge, kHeadTooLarge);
        }
        if (error == bhttp::error::body_limit) return refuse(bhttp::status::payload_too_large, kBodyTooLarge);
        if (error == beast::error::timeout || error == bhttp::error::end_of_stream || error == net::error::eof ||
            error == net::error::operation_aborted) {
            return close();
        }
        if (error) return refuse(bhttp::status::bad_request, "request refused: not a valid HTTP request");

        const auto& req = request();
        if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) > kMaxHeaderFields) {
            return refuse(kFieldsTooLarge, "request refused: more than 100 header fields");
        }
        if (auto refusal = check_access()) return refuse(refusal->first, refusal->second);

        const bool post = req.method() == bhttp::verb::post;
        if (!post && req.method() != bhttp::verb::get) {
            return refuse(bhttp::status::method_not_allowed, "request refused: only GET and POST are served");
        }
        if (!post) return route();  // a GET's body, if any, is never read
        if (!parser_->content_length() && !parser_->chunked()) {
            return refuse(bhttp::status::length_required, "request refused: a POST needs Content-Length or chunked");
        }
        if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
            auto go_on = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
            stream_.expires_after(kWriteTime);
            return bhttp::async_write(stream_, *go_on,
                                      [self = shared_from_this(), go_on](beast::error_code failed, std::size_t) {
                                          if (failed) return self->close();
                                          self->read_body();
                                      });
        }
        read_body();
    }

    void read_body() {
        stream_.expires_after(kBodyTime);
        auto self = shared_from_this();
        bhttp::async_read(stream_, buffer_, *parser_, [self](beast::error_code error, std::size_t) {
            if (error == bhttp::error::body_limit) return self->refuse(bhttp::status::payload_too_large, kBodyTooLarge);
            if (error) return self->close();
            self->route();
        });
    }

    // Host, the secret, Origin and Content-Type: the refusal, if any.
    std::optional<std::pair<bhttp::status, std::string>> check_access() {
        const auto& req = request();
        const std::string port = std::to_string(host_.port.load());
        // DNS rebinding: a foreign name that resolves to 127.0.0.1 still
        // carries its own name in Host.
        const auto hosts = req.equal_range(bhttp::field::host);
        const std::string host =
            hosts.first == hosts.second ? std::string{} : lower(std::string_view(hosts.first->value()));
        if (std::distance(hosts.first, hosts.second) != 1 ||
            (host != "127.0.0.1:" + port && host != "localhost:" + port)) {
            return std::pair{bhttp::status::forbidden, "request refused: unknown Host"};
        }

        std::vector<std::string_view> authorization;
        std::vector<std::string_view> cookies;
        for (const auto& field : req) {
            if (field.name() == bhttp::field::authorization) authorization.emplace_back(field.value());
            if (field.name() == bhttp::field::cookie) cookies.emplace_back(field.value());
        }
        const std::string_view target(req.target());
        shown_ = host_.token.shown_by(target, authorization, cookies, host_.port.load());
        if (shown_ == TokenShown::no) return std::pair{bhttp::status::forbidden, "request refused: no access token"};

        const bool reads = req.method() == bhttp::verb::get;
        const std::string path = assets::percent_decode(target.substr(0, target.find_first_of("?#")));
        const bool bridge = path.starts_with("/ipc/") || path.starts_with("/window/") || path.starts_with("/event/");
        if (!reads || bridge) {
            // Another site's page: its requests carry its own Origin.
            const auto origin = req.find(bhttp::field::origin);
            if (origin != req.end()) {
                const std::string from = lower(std::string_view(origin->value()));
                if (from != "http://127.0.0.1:" + port && from != "http://localhost:" + port) {
                    return std::pair{bhttp::status::forbidden, "request refused: foreign Origin"};
                }
            }
        }
        // A form of another site can post without Origin checks by the
        // browser, but never as application/json.
        if (!reads && media_type(std::string_view(req[bhttp::field::content_type])) != "application/json") {
            return std::pair{bhttp::status::unsupported_media_type,
                             "request refused: the body must be application/json"};
        }
        path_ = path;
        return std::nullopt;
    }

    void route() {
        const auto& req = request();
        const bool post = req.method() == bhttp::verb::post;
        if (!post && path_ == "/ipc/events") return open_events();
        if (post && path_.starts_with("/ipc/")) return call_command(path_.substr(5));
        if (post && path_.starts_with("/window/")) return window_operation(path_.substr(8));
        if (post && path_.starts_with("/event/")) return raise_event(path_.substr(7));
        if (post) return reply_json(bhttp::status::not_found, "no such route");
        serve_file();
    }

    void call_command(std::string name) {
        auto arguments = parse_body(request().body(), true, "command arguments must be a JSON object");
        if (!arguments) return reply_json(bhttp::status::bad_request, arguments.error().message);
        // The answer may take as long as an update: the connection waits on
        // its timer (cancelled by the answer) with no time limit.
        std::weak_ptr<Connection> weak = shared_from_this();
        ipc::Invocation invocation{
            .name = std::move(name),
            .arguments = std::move(*arguments),
            .window = host_.streams,
            .responder = ipc::Responder([host = host_.weak_from_this(), weak](bool ok, const Json& value) {
                Host::State::post_to(host, weak,
                                     [ok, value](Connection& connection) { connection.answered(ok, value); });
            }),
        };
        host_.dispatching.post([dispatch = host_.settings.dispatch, invocation = std::move(invocation)]() mutable {
            if (dispatch) dispatch(std::move(invocation));
        });
        stream_.expires_never();
        wait_for_answer();
    }

    void wait_for_answer() {
        timer_.expires_at(net::steady_timer::time_point::max());
        timer_.async_wait([self = shared_from_this()](beast::error_code) {
            if (self->answer_) {
                return self->reply_json(self->answer_->first ? bhttp::status::ok : bhttp::status::bad_request,
                                        self->answer_->second);
            }
            if (self->host_.stopping) return self->reply_json(bhttp::status::service_unavailable,
                                                              "the browser host is stopping");
            self->wait_for_answer();
        });
    }

    void window_operation(const std::string& operation) {
        const auto arguments =
            parse_body(request().body(), true, "window operation arguments must be a JSON object");
        if (!arguments) return reply_json(bhttp::status::bad_request, arguments.error().message);
        BrowserWindowActions actions(host_.settings);
        const auto result = handle_window_operation(operation, *arguments, actions);
        if (result) return reply_json(bhttp::status::ok, *result);
        reply_json(bhttp::status::bad_request, result.error().message);
    }

    void raise_event(const std::string& name) {
        const auto payload = parse_body(request().body(), false, "an event payload must be JSON");
        if (!payload) return reply_json(bhttp::status::bad_request, payload.error().message);
        const auto sent = host_.streams->emit(name, *payload);
        if (sent) return reply_json(bhttp::status::ok, nullptr);
        reply_json(bhttp::status::bad_request, sent.error().message);
    }

    void serve_file() {
        const std::string page_origin = host_.origin();
        auto file = assets::answer(host_.settings.assets, std::string_view(request().target()), page_origin);
        if (!file) {
            auto response = make_response<bhttp::string_body>(bhttp::status::not_found, "text/plain");
            response->body() = file.error().message;
            return send(std::move(response));
        }
        auto response = make_response<bhttp::vector_body<std::uint8_t>>(bhttp::status::ok, file->content_type);
        response->set(bhttp::field::access_control_allow_origin, file->allow_origin);
        response->body() = std::move(file->body);
        send(std::move(response));
    }

    void open_events() {
        std::weak_ptr<Connection> weak = shared_from_this();
        // Registered before the answer starts, so that an event sent as soon
        // as the page sees the stream open reaches it.
        event_stream_ = host_.streams->open([host = host_.weak_from_this(), weak] {
            Host::State::post_to(host, weak, [](Connection& connection) { connection.woken(); });
        });
        if (!event_stream_) {
            return reply_json(bhttp::status::service_unavailable, "request refused: too many event streams");
        }
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n";
        if (shown_ == TokenShown::by_query) head += "Set-Cookie: " + host_.token.set_cookie(host_.port) + "\r\n";
        write_events(head + "\r\n: open\n\n");
    }

    void write_events(std::string text) {
        auto data = std::make_shared<std::string>(std::move(text));
        stream_.expires_after(kWriteTime);
        auto self = shared_from_this();
        net::async_write(stream_, net::buffer(*data), [self, data](beast::error_code error, std::size_t) {
            if (error) return self->close();
            self->stream_.expires_never();
            self->pump_events(false);
        });
    }

    // Writes what arrived, or a keep-alive comment after a quiet interval.
    void pump_events(bool quiet) {
        auto batch = event_stream_->take();
        if (!batch) return close();
        if (!batch->empty()) return write_events(std::move(*batch));
        if (quiet) return write_events(": keep-alive\n\n");
        timer_.expires_after(kKeepAliveInterval);
        timer_.async_wait([self = shared_from_this()](beast::error_code error) { self->pump_events(!error); });
    }

    template <class Body>
    std::shared_ptr<bhttp::response<Body>> make_response(bhttp::status status, std::string_view content_type) {
        auto response = std::make_shared<bhttp::response<Body>>(status, 11);
        response->set(bhttp::field::content_type, content_type);
        response->keep_alive(false);
        if (shown_ == TokenShown::by_query) response->set(bhttp::field::set_cookie, host_.token.set_cookie(host_.port));
        return response;
    }

    void reply_json(bhttp::status status, const Json& value) {
        auto response = make_response<bhttp::string_body>(status, "application/json");
        response->body() = dump(value);
        send(std::move(response));
    }

    // Answers and closes: the rest of the request, if any, is never read.
    void refuse(bhttp::status status, const std::string& reason) {
        shown_ = TokenShown::no;
        reply_json(status, reason);
    }

    template <class Response>
    void send(std::shared_ptr<Response> response) {
        response->prepare_payload();
        stream_.expires_after(kWriteTime);
        auto self = shared_from_this();
        bhttp::async_write(stream_, *response, [self, response](beast::error_code error, std::size_t) {
            if (error) return self->close();
            self->linger();
        });
    }

    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        linger_end_ = std::chrono::steady_clock::now() + kLingerTime;
        discard();
    }

    void discard() {
        buffer_.consume(buffer_.size());
        stream_.expires_at(std::min(std::chrono::steady_clock::now() + kLingerQuiet, linger_end_));
        auto self = shared_from_this();
        stream_.async_read_some(buffer_.prepare(16 * 1024), [self](beast::error_code error, std::size_t) {
            if (error) return self->close();
            self->discard();
        });
    }

    void close() {
        beast::error_code ignored;
        timer_.cancel();
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    Host::State& host_;
    std::uint64_t number_ = 0;  // in the order of acceptance (set by the constructor)
    beast::tcp_stream stream_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_{64 * 1024};
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::string path_;
    TokenShown shown_ = TokenShown::no;
    std::optional<std::pair<bool, Json>> answer_;
    std::shared_ptr<EventStream> event_stream_;
    std::chrono::steady_clock::time_point linger_end_;
};

}  // namespace

void Host::State::post_to(const std::weak_ptr<State>& host, const std::weak_ptr<Connection>& connection,
                          std::function<void(Connection&)> job) {
    const auto state = host.lock();
    if (!state) return;
    std::lock_guard lock(state->gate);
    if (!state->gate_open) return;
    auto alive = connection.lock();
    if (!alive) return;
    // The reference moves into the job: the connection is never destroyed
    // here, where the caller may hold the event streams' lock.
    auto executor = alive->executor();
    net::post(executor, [alive = std::move(alive), job = std::move(job)] { job(*alive); });
}

void Host::State::accept() {
    acceptor.async_accept(net::make_strand(io), [this](beast::error_code error, tcp::socket socket) {
        if (error == net::error::operation_aborted || !acceptor.is_open()) return;
        if (!error) {
            bool room = false;
            std::shared_ptr<Connection> giving_way;
            {
                std::lock_guard lock(connections_mutex);
                room = connections.size() < kMaxConnections;
                if (!room && !reading_heads.empty()) {
                    // The oldest connection still without its head is a slow
                    // client (ours send theirs at once): it gives way.
                    giving_way = reading_heads.begin()->second.lock();
                    reading_heads.erase(reading_heads.begin());
                    room = true;
                }
            }
            if (giving_way) {
                // Ends on its own strand; the reference moves into the job.
                auto executor = giving_way->executor();
                net::post(executor, [giving_way = std::move(giving_way)] { giving_way->shut(); });
            }
            if (room) {
                std::make_shared<Connection>(*this, std::move(socket))->start();
            } else {
                beast::error_code ignored;
                socket.close(ignored);
            }
        }
        accept();
    });
}

Host::Host(HostSettings settings) : state_(std::make_shared<State>(std::move(settings))) {}

Host::~Host() {
    stop();
    {
        std::lock_guard lock(state_->gate);
        state_->gate_open = false;
    }
}

Result<int> Host::bind(int port) {
    // Loopback only: no other machine can reach the backend. No address
    // reuse: a port in use fails, and no later listener shares this one.
    auto& acceptor = state_->acceptor;
    beast::error_code error;
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), error);
#if defined(_WIN32)
    // Windows lets a later socket with SO_REUSEADDR take over a port unless
    // the first one asked for it exclusively.
    if (!error) {
        acceptor.set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), error);
    }
#endif
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(net::socket_base::max_listen_connections, error);
    if (error) {
        acceptor.close(error);
        return Error{port == 0 ? "cannot listen on 127.0.0.1" : "cannot listen on 127.0.0.1:" + std::to_string(port)};
    }
    state_->port = acceptor.local_endpoint().port();
    state_->accept();
    return state_->port.load();
}

void Host::serve() {
    auto& state = *state_;
    state.serving = true;
    if (!state.stopping) {
        std::thread helper([&state] { state.io.run(); });
        state.io.run();
        helper.join();
    }
    state.serving = false;
}

void Host::stop() {
    auto& state = *state_;
    if (state.stopping.exchange(true)) return;
    state.streams->close_all();
    // Every connection ends on its own strand; serve() returns once nothing
    // is left to do. The io_context is stopped outright should anything linger.
    net::post(state.io, [&state] {
        beast::error_code ignored;
        state.acceptor.close(ignored);
        std::lock_guard lock(state.connections_mutex);
        for (Connection* connection : state.connections) {
            // The reference moves into the job: no connection ends here,
            // under the lock that its destructor takes.
            if (auto alive = connection->weak_from_this().lock()) {
                auto executor = alive->executor();
                net::post(executor, [alive = std::move(alive)] { alive->shut(); });
            }
        }
    });
    for (int i = 0; i < 200 && state.serving; ++i) std::this_thread::sleep_for(5ms);
    state.io.stop();
    while (state.serving) std::this_thread::sleep_for(1ms);
}

std::string Host::origin() const { return state_->origin(); }

std::string Host::address() const { return origin() + "/?token=" + state_->token.text(); }

const AccessToken& Host::token() const { return state_->token; }

ipc::Window Host::window() const { return state_->streams; }

}  // namespace tolk::shell::http
