// The browser host: serves the page and the backend over HTTP on loopback.
//
//   GET  <path>             a page file, answered from the asset table
//   POST /ipc/<command>     a command call: JSON object of arguments in,
//                           200 + answer or 400 + failure value out
//   POST /window/<op>       a window operation (the permitted list only)
//   POST /event/<name>      an event raised by the page, to every window
//   GET  /ipc/events        Server-Sent Events: "event: <name>" and
//                           "data: <JSON payload>"; each open stream is a window
//
// Only this machine's pages of this host may reach the backend: the host
// listens on 127.0.0.1, refuses a request whose Host header is not its own
// address (DNS rebinding), refuses every request that does not carry the
// per-launch secret (access_token.hpp; other local programs), and refuses a
// bridge request (/ipc/, /window/, /event/) whose Origin is another site's
// or whose body is not JSON sent as application/json (cross-site form posts).
//
// Hostile requests and clients. The server is Boost.Beast over Boost.Asio:
// every connection is asynchronous, so no client, slow or streaming, holds a
// thread, and asset and bridge requests are answered whatever the other
// connections do. One request is served per connection and the connection is
// then closed ("Connection: close"): a body that was not read, as after a
// refusal, is never taken for a next request (what the client still sends
// after the answer is read and thrown away, for 30 s at most, so that the
// answer is not lost to a reset). Limits:
//   request line and headers   16 KiB and 100 fields, else 431
//   body (any framing)         1 MiB, else 413
//   POST without a length      411 (neither Content-Length nor chunked)
//   headers complete           2 s from the connection's start, else closed
//   body complete              30 s after the headers, else closed
//   JSON nesting               64 levels (ipc/bounded_json.hpp), else 400
//   event streams              8 open at once, a ninth gets 503
//   a stream's queue           1 MiB of unsent events, else that stream is
//                              closed (the page's EventSource reconnects)
//   connections                512 open at once; a new connection beyond
//                              that takes the place of the oldest one still
//                              reading its head (closed), or is closed at
//                              once when every connection is past its head
// Every refusal closes its connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "assets/assets.hpp"
#include "common/result.hpp"
#include "ipc/dispatcher.hpp"
#include "shell/http/access_token.hpp"

namespace tolk::shell::http {

class EventStreams;

struct HostSettings {
    // Receives every command call, on the host's one dispatching thread and
    // in arrival order (the program: Dispatcher::dispatch).
    std::function<void(ipc::Invocation)> dispatch;
    // The page's files.
    std::span<const assets::Entry> assets;
    // window.close; `confirmed`: its {"confirmed": true} (the program: end
    // the process with status 0 at once, during a flash only when confirmed:
    // shell/closing.hpp).
    std::function<void(bool confirmed)> close_window;
    // shell.open, for a link that passed is_openable_link (the program:
    // platform::open_link).
    std::function<Result<void>(const std::string& url)> open_link;
};

class Host {
public:
    // Makes the secret; throws std::runtime_error when the system's random
    // source fails (a start-up failure).
    explicit Host(HostSettings settings);
    // Stops serving (if serve() runs on another thread it returns) and ends
    // the dispatching thread.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Binds 127.0.0.1:`port` (0: a free port) and returns the port. Once this
    // returned, connections are accepted (they wait until serve() runs).
    Result<int> bind(int port);
    // Serves until stop(); call after bind().
    void serve();
    // Ends serve(); closes the event streams and every connection. Any thread.
    void stop();

    // "http://127.0.0.1:<port>", the page's origin.
    std::string origin() const;
    // "http://127.0.0.1:<port>/?token=<secret>": the address to open.
    std::string address() const;
    const AccessToken& token() const;
    // The window that every command call gets: sends to every open stream.
    ipc::Window window() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tolk::shell::http
