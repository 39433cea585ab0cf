// Asio first: it needs winsock2.h before windows.h.
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "devtools.hpp"

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tolk::webview2_standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;

// Bodies of served files travel base64-encoded inside one message.
constexpr std::size_t kMessageLimit = 64u << 20;
constexpr std::string_view kLoopback = "ws://127.0.0.1:";

}  // namespace

// The socket side of DevTools. Its io_context runs on its own thread. answers and next_id are
// shared with send on the caller's thread under mutex, and every other field is touched only on
// the socket thread.
struct DevTools::Connection {
    Connection(UiThread& ui_thread, std::string address, EventHandler handler)
        : ui(ui_thread), url(std::move(address)), events(std::move(handler)) {}

    // Runs on the socket thread. It connects and handshakes synchronously, then arms the first
    // read and enters io.run. Commands posted by send before that point wait in the io_context
    // until io.run starts, by which time open is already true.
    void run() {
        try {
            // Loopback only: the browser's debugging port is never reached
            // over a network.
            if (!url.starts_with(kLoopback)) throw std::runtime_error("not a loopback DevTools address: " + url);
            const std::string rest = url.substr(kLoopback.size());
            const auto slash = rest.find('/');
            if (slash == std::string::npos) throw std::runtime_error("no path in " + url);
            const std::string port = rest.substr(0, slash);
            const std::string path = rest.substr(slash);
            tcp::resolver resolver(io);
            // Connects to the first endpoint the resolver returns for the numeric address and
            // port.
            beast::get_lowest_layer(socket).connect(*resolver.resolve("127.0.0.1", port).begin());
            // The connection lives as long as the runtime, so no timeout applies.
            beast::get_lowest_layer(socket).expires_never();
            // Incoming messages may be up to 64 MiB (64 << 20 bytes). A larger one ends the read
            // with an error, which leads to fail.
            socket.read_message_max(kMessageLimit);
            socket.handshake("127.0.0.1:" + port, path);
            // Set only after the handshake, and checked by send's posted step before it starts a
            // write.
            open = true;
            read_next();
            if (!outgoing.empty()) write_next();
        } catch (const std::exception& error) {
            // After a failed connect, io.run still follows. The work guard keeps it running, so
            // each later command reaches the failed check and gets its answer as an error.
            fail(std::string("the DevTools connection failed: ") + error.what());
        }
        io.run();
    }

    // Logs the reason, marks the connection failed and answers every pending command with a null
    // result and the error {"message": why}, each on the UI thread. The map is swapped out under
    // the lock, so the callbacks are posted without holding it. A later call finds only the
    // answers registered since.
    void fail(const std::string& why) {
        std::fprintf(stderr, "webview2 stand-in: %s\n", why.c_str());
        std::fflush(stderr);
        failed = true;
        std::map<long long, Answer> unanswered;
        {
            std::lock_guard lock(mutex);
            unanswered.swap(answers);
        }
        for (auto& [id, answer] : unanswered) {
            ui.post([answer = std::move(answer), why] { answer(Json(), Json{{"message", why}}); });
        }
    }

    // Keeps exactly one read outstanding. Each completion parses the message, empties the buffer,
    // dispatches it and arms the next read. An error stops the loop for good after fail.
    void read_next() {
        socket.async_read(buffer, [this](beast::error_code error, std::size_t) {
            if (error) {
                fail("the DevTools connection ended: " + error.message());
                return;
            }
            // Parsed without exceptions. Text that is not JSON becomes a discarded value, which
            // dispatch drops because it is not an object.
            Json message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
            // Consumes the whole message, so the next read starts in an empty buffer.
            buffer.consume(buffer.size());
            dispatch(std::move(message));
            read_next();
        });
    }

    // A message with an integer id is an answer, and any other object is an event. An answer whose
    // id is not registered is dropped, as it is for commands sent without an Answer.
    void dispatch(Json message) {
        if (!message.is_object()) return;
        if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
            Answer answer;
            {
                std::lock_guard lock(mutex);
                auto found = answers.find(id->get<long long>());
                if (found == answers.end()) return;
                answer = std::move(found->second);
                answers.erase(found);
            }
            // The callback is moved out of the map under the lock, so it runs once, on the UI
            // thread, without the lock held.
            ui.post([answer = std::move(answer), message = std::move(message)] {
                // result defaults to an empty object and error to null, so a null error means
                // success.
                answer(message.value("result", Json::object()), message.value("error", Json()));
            });
            return;
        }
        // A missing sessionId becomes "", the browser's own session.
        std::string method = message.value("method", "");
        std::string session = message.value("sessionId", "");
        ui.post([this, session = std::move(session), method = std::move(method),
                 params = message.value("params", Json::object())] { events(session, method, params); });
    }

    // One write at a time. The front string stays in the deque until its write completes, so the
    // buffer passed to async_write stays valid. writing tells send not to start a second write.
    void write_next() {
        writing = true;
        socket.async_write(asio::buffer(outgoing.front()), [this](beast::error_code error, std::size_t) {
            // The sent string is removed even when the write failed.
            outgoing.pop_front();
            if (error) {
                fail("a DevTools command could not be sent: " + error.message());
                return;
            }
            if (!outgoing.empty()) {
                write_next();
            } else {
                writing = false;
            }
        });
    }

    UiThread& ui;
    std::string url;
    EventHandler events;
    asio::io_context io;
    // Without pending reads or writes, io.run would return. The guard keeps it running until the
    // destructor calls io.stop.
    asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
    websocket::stream<beast::tcp_stream> socket{io};
    beast::flat_buffer buffer;
    // The socket thread's own.
    std::deque<std::string> outgoing;
    // True while an async_write is in flight.
    bool writing = false;
    bool open = false;
    // Once set, each command posted afterwards is refused at once through fail.
    bool failed = false;

    std::mutex mutex;
    // Command id to callback. Commands sent without an Answer never enter it.
    std::map<long long, Answer> answers;
    // Ids start at 1 and go up by one per send under the mutex: the first three commands get 1, 2
    // and 3.
    long long next_id = 1;
    std::thread thread;
};

DevTools::DevTools(UiThread& ui, std::string url, EventHandler events)
    : connection_(std::make_unique<Connection>(ui, std::move(url), std::move(events))) {
    // The thread gets a raw pointer. The Connection outlives it because the destructor joins
    // before connection_ is destroyed.
    connection_->thread = std::thread([connection = connection_.get()] { connection->run(); });
}

// Stops the io_context and joins the socket thread. Commands still waiting for an answer are never
// answered.
DevTools::~DevTools() {
    connection_->io.stop();
    if (connection_->thread.joinable()) connection_->thread.join();
}

// The id is assigned and the answer registered under the lock before the command is posted, so the
// reply cannot arrive before its callback is in place.
void DevTools::send(const std::string& session, const std::string& method, Json params, Answer answer) {
    Json command{{"method", method}, {"params", std::move(params)}};
    // An empty session sends a browser-level command with no sessionId.
    if (!session.empty()) command["sessionId"] = session;
    {
        std::lock_guard lock(connection_->mutex);
        const long long id = connection_->next_id++;
        command["id"] = id;
        if (answer) connection_->answers.emplace(id, std::move(answer));
    }
    // The text is handed to the socket thread through the io_context, so outgoing and writing are
    // only ever touched there.
    asio::post(connection_->io, [connection = connection_.get(), text = command.dump()]() mutable {
        if (connection->failed) {
            // Calling fail again answers this command's callback, and any others registered since
            // the last failure, with an error.
            connection->fail("the DevTools connection is down");
            return;
        }
        connection->outgoing.push_back(std::move(text));
        if (connection->open && !connection->writing) connection->write_next();
    });
}

}  // namespace tolk::webview2_standin
