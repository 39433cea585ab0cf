// The browser host over a real loopback socket: command calls and their
// answers, event streams, window operations, the page's files, and the
// refusal of requests that do not come from the host's own page.
#include "shell/http/host.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc/task_pool.hpp"
#include "shell/http/event_streams.hpp"

namespace tolk::shell::http {
namespace {

using namespace std::chrono_literals;
using ipc::Json;

// Device commands that send the events a real update sends, and can hold
// an update until the test lets it go on.
class FakeDevices final : public ipc::DeviceCommands {
public:
    // Emits UPDATING and progress 42, blocks the calling thread while held, then emits UPDATED, so
    // a test can watch an update stopped halfway.
    void firmware_upgrade(ipc::Family family, ipc::Window window) override {
        // Any family other than guitar_body uses the dongle's event prefix.
        const std::string key = family == ipc::Family::guitar_body ? "guitar_korvel" : "guitar_korvel_dongle";
        (void)window->emit(key + ":status", "UPDATING");
        (void)window->emit(key + ":update_progress", 42);
        std::unique_lock lock(mutex_);
        // Returns at once if hold was never called.
        released_.wait(lock, [&] { return !held_; });
        // Unlocked before emitting, so the emit does not run under the fake's mutex.
        lock.unlock();
        (void)window->emit(key + ":status", "UPDATED");
    }
    void monitor_start(ipc::Family, ipc::Window) override {}
    void monitor_stop(ipc::Family) override {}
    void prepare_update() override {}

    // Must be called before the update starts for the update to wait.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    // Clears the flag under the lock, then wakes the waiting update; HostTest's destructor calls
    // it so a held update cannot stay blocked.
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

// Reads an event stream on its own thread until the test ends.
class EventReader {
public:
    // Streaming starts on construction; the token travels as a Bearer header.
    EventReader(int port, const std::string& token)
        : thread_([this, port, token] {
              httplib::Client client("127.0.0.1", port);
              const httplib::Headers headers{{"Authorization", "Bearer " + token}};
              client.set_read_timeout(30s);
              // The receiver appends each chunk, wakes any waiter and returns false once quit_ is
              // set, which makes the client drop the connection on the next chunk.
              const auto result = client.Get("/ipc/events", headers, [this](const char* data, std::size_t size) {
                  std::lock_guard lock(mutex_);
                  text_.append(data, size);
                  changed_.notify_all();
                  return !quit_;
              });
              std::lock_guard lock(mutex_);
              // -1 when the request failed without any response.
              status_ = result ? result->status : -1;
              finished_ = true;
              changed_.notify_all();
          }) {}
    // Sets quit_ and joins; the thread ends only once the next chunk arrives or the stream ends.
    ~EventReader() {
        quit_ = true;
        thread_.join();
    }

    // Waits until the whole expected text appears anywhere in what has been read so far; false on
    // timeout.
    bool wait_for(const std::string& expected, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return text_.find(expected) != std::string::npos; });
    }
    // Returns the HTTP status once the stream has finished, or 0 if it has not finished within 10
    // s.
    int wait_for_status() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return finished_; });
        return status_;
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    int status_ = 0;
    bool finished_ = false;
    // Atomic because the client thread reads it while the test thread sets it.
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

class HostTest : public ::testing::Test {
protected:
    // The dispatch hook records the calling thread and the command name before passing the call
    // on; close_window counts plain and confirmed closes apart; open_link records the URL and
    // reports success.
    HostTest()
        : host_({
              .dispatch =
                  [this](ipc::Invocation invocation) {
                      {
                          std::lock_guard lock(mutex_);
                          dispatch_threads_.insert(std::this_thread::get_id());
                          dispatched_.push_back(invocation.name);
                      }
                      dispatcher_.dispatch(std::move(invocation));
                  },
              .assets = assets::page_table(),
              .close_window = [this](bool confirmed) { ++(confirmed ? confirmed_closes_ : closes_); },
              .open_link =
                  [this](const std::string& url) {
                      std::lock_guard lock(mutex_);
                      opened_.push_back(url);
                      return success();
                  },
          }) {
        // Port 0 lets the system choose a free port; bind returns the one chosen.
        const auto bound = host_.bind(0);
        EXPECT_TRUE(bound.ok());
        port_ = bound.ok() ? *bound : 0;
        // serve runs on its own thread until stop is called.
        serving_ = std::thread([this] { host_.serve(); });
    }
    ~HostTest() override {
        // Releasing first lets a held update finish before the host is stopped and the serving
        // thread is joined.
        devices_.release();
        host_.stop();
        serving_.join();
    }

    // A client that shows the secret as programs do (Authorization: Bearer).
    httplib::Client client() {
        auto client = anonymous_client();
        // Every request from this client carries the host's secret.
        client.set_default_headers({{"Authorization", "Bearer " + host_.token().text()}});
        return client;
    }
    httplib::Client anonymous_client() {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(10s);
        return client;
    }
    httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {}) {
        return client().Post(path, headers, body, "application/json");
    }
    std::vector<std::string> dispatched() {
        std::lock_guard lock(mutex_);
        return dispatched_;
    }
    // A host:port string for this host, as used in Host and Origin headers.
    std::string own(std::string_view host) { return std::string(host) + ":" + std::to_string(port_); }

    // devices_, tasks_ and dispatcher_ are declared before host_, so they are built before it and
    // destroyed after it.
    FakeDevices devices_;
    ipc::TaskPool tasks_;
    ipc::Dispatcher dispatcher_{devices_, tasks_};
    std::mutex mutex_;
    std::set<std::thread::id> dispatch_threads_;
    std::vector<std::string> dispatched_;
    std::vector<std::string> opened_;
    std::atomic<int> closes_{0};
    std::atomic<int> confirmed_closes_{0};
    // Declared after the members its callbacks use.
    Host host_;
    int port_ = 0;
    std::thread serving_;
};

TEST_F(HostTest, AnswersCommandsWithTheirValueOrFailure) {
    struct Case {
        std::string command;
        std::string body;
        int status;
        Json answer;
    };
    // Command names match exactly, so a capital G is unknown; extra keys are ignored; a missing
    // required key names the key and the command. Failures answer 400 with the message as a JSON
    // string, successes 200 with null.
    const std::vector<Case> cases = {
        {"rslog", R"({"content":"got guitar_korvel:status CONNECTED"})", 200, nullptr},
        {"guitar_ps_firmware_upgrade", "{}", 200, nullptr},
        {"guitar_korvel_monitor_stop", R"({"extra":[1,2]})", 200, nullptr},
        {"Guitar_korvel_monitor_start", "{}", 400, "command Guitar_korvel_monitor_start not found"},
        {"guitar_korvel_dongle_prepare_update", "{}", 400, "command guitar_korvel_dongle_prepare_update not found"},
        {"rslog", "{}", 400, "invalid args `content` for command `rslog`: command rslog missing required key content"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.body);
        const auto response = post("/ipc/" + c.command, c.body);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->get_header_value("Content-Type"), "application/json");
        EXPECT_EQ(Json::parse(response->body), c.answer);
    }
    // rslog with a number: the reader's type mismatch, for key and command.
    const auto wrong_type = post("/ipc/rslog", R"({"content":5})");
    ASSERT_TRUE(wrong_type);
    EXPECT_EQ(wrong_type->status, 400);
    // Only the prefix is fixed; the rest comes from the JSON reader's own message.
    EXPECT_TRUE(Json::parse(wrong_type->body).get<std::string>().starts_with(
        "invalid args `content` for command `rslog`: "));
    // A percent-encoded name reaches the dispatcher decoded.
    const auto encoded = post("/ipc/rs%6Cog", R"({"content":"x"})");
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->status, 200);
}

TEST_F(HostTest, CallsTheDispatcherOnOneThreadInArrivalOrder) {
    std::vector<std::string> sent;
    // Sent one after another, so their order is known.
    for (int i = 0; i < 5; ++i) {
        for (const std::string name : {"rslog", "guitar_ps_monitor_start", "guitar_multi_prepare_update"}) {
            ASSERT_TRUE(post("/ipc/" + name, R"({"content":"x"})"));
            sent.push_back(name);
        }
    }
    // Calls from many connections at once still go through one thread.
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        // These eight arrive at the same time; only their count is checked below.
        callers.emplace_back([this] { EXPECT_EQ(post("/ipc/dovra_monitor_stop", "{}")->status, 200); });
    }
    for (auto& caller : callers) caller.join();

    const auto seen = dispatched();
    ASSERT_EQ(seen.size(), sent.size() + 8);
    // The sequential calls come first, in the order they were sent.
    EXPECT_EQ(std::vector(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(sent.size())), sent);
    std::lock_guard lock(mutex_);
    // All calls ran on a single dispatch thread, and it is not the test thread.
    ASSERT_EQ(dispatch_threads_.size(), 1u);
    EXPECT_NE(*dispatch_threads_.begin(), std::this_thread::get_id());
}

TEST_F(HostTest, TaskAnswersComeLaterWithoutHoldingUpOtherCalls) {
    EventReader events(port_, host_.token().text());
    // ": open" is the first thing the stream sends; waiting for it means the stream is open before
    // any event is emitted.
    ASSERT_TRUE(events.wait_for(": open"));
    devices_.hold();
    std::atomic<int> upgrade_status{0};
    // The upgrade request blocks until released; its status stays 0 until the answer comes.
    std::thread upgrade([&] { upgrade_status = post("/ipc/guitar_korvel_firmware_upgrade", "{}")->status; });
    // Progress 42 shows the update has reached the hold.
    ASSERT_TRUE(events.wait_for("data: 42\n\n"));

    // The update is still running; inline commands are answered meanwhile.
    const auto log = post("/ipc/rslog", R"({"content":"x"})");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->status, 200);
    // The held upgrade still has no answer.
    EXPECT_EQ(upgrade_status, 0);

    devices_.release();
    upgrade.join();
    EXPECT_EQ(upgrade_status, 200);
    EXPECT_TRUE(events.wait_for("event: guitar_korvel:status\ndata: \"UPDATED\"\n\n"));
}

TEST_F(HostTest, EveryOpenStreamReceivesEveryEvent) {
    EventReader first(port_, host_.token().text());
    EventReader second(port_, host_.token().text());
    ASSERT_TRUE(first.wait_for(": open"));
    ASSERT_TRUE(second.wait_for(": open"));

    // Not held, so the request returns after all three of its events.
    ASSERT_EQ(post("/ipc/guitar_korvel_dongle_firmware_upgrade", "{}")->status, 200);
    // The path after /event/ becomes the event name, here page/ready:now; the body is sent as data
    // on one line, its newline escaped.
    const auto from_page = post("/event/page/ready:now", R"({"step":1,"text":"a\nb"})");
    ASSERT_TRUE(from_page);
    EXPECT_EQ(from_page->status, 200);
    ASSERT_TRUE(host_.window()->emit("guitar_korvel:status", "CONNECTED").ok());

    // Each event is an event line, a data line holding the JSON value and a blank line; both
    // streams must see all five in emission order.
    const std::string expected =
        "event: guitar_korvel_dongle:status\ndata: \"UPDATING\"\n\n"
        "event: guitar_korvel_dongle:update_progress\ndata: 42\n\n"
        "event: guitar_korvel_dongle:status\ndata: \"UPDATED\"\n\n"
        "event: page/ready:now\ndata: {\"step\":1,\"text\":\"a\\nb\"}\n\n"
        "event: guitar_korvel:status\ndata: \"CONNECTED\"\n\n";
    for (EventReader* reader : {&first, &second}) {
        ASSERT_TRUE(reader->wait_for(expected)) << reader->text();
    }
}

TEST_F(HostTest, RefusesInvalidEventNames) {
    EventReader events(port_, host_.token().text());
    ASSERT_TRUE(events.wait_for(": open"));
    // %20 decodes to a space, which is not a valid event name.
    const auto refused = post("/event/bad%20name", "1");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(Json::parse(refused->body), ipc::kInvalidEventNameMessage);

    // The same rule refuses a dot when the host itself emits.
    const auto sent = host_.window()->emit("bad.name", 1);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, ipc::kInvalidEventNameMessage);

    ASSERT_EQ(post("/event/after", "2")->status, 200);
    ASSERT_TRUE(events.wait_for("event: after\n"));
    // Nothing from either refused event reached the stream before the accepted one.
    EXPECT_EQ(events.text().find("bad"), std::string::npos);
}

TEST_F(HostTest, RefusesRequestsFromOtherSites) {
    struct Case {
        std::string what;
        std::string method;
        std::string path;
        httplib::Headers headers;
        std::string content_type;
        std::string body;
        int status;
    };
    const std::string port = std::to_string(port_);
    // Host must name this host with its exact port; an Origin, when present, must be this host's
    // own; POST bodies need a JSON content type (415 otherwise) and a JSON object (400 otherwise).
    // localhost and a charset parameter are still accepted.
    const std::vector<Case> cases = {
        {"rebound name", "POST", "/ipc/rslog", {{"Host", "evil.example:" + port}}, "application/json",
         R"({"content":"x"})", 403},
        {"rebound name, file", "GET", "/", {{"Host", "evil.example:" + port}}, "", "", 403},
        {"other port", "POST", "/ipc/rslog", {{"Host", "127.0.0.1:1"}}, "application/json", R"({"content":"x"})",
         403},
        {"no port", "GET", "/", {{"Host", "127.0.0.1"}}, "", "", 403},
        {"foreign origin", "POST", "/ipc/rslog", {{"Origin", "http://evil.example"}}, "application/json",
         R"({"content":"x"})", 403},
        {"foreign origin, same host other port", "POST", "/ipc/rslog", {{"Origin", "http://127.0.0.1:1"}},
         "application/json", R"({"content":"x"})", 403},
        {"opaque origin", "POST", "/ipc/rslog", {{"Origin", "null"}}, "application/json", R"({"content":"x"})", 403},
        {"foreign origin, window", "POST", "/window/window.close", {{"Origin", "http://evil.example"}},
         "application/json", "{}", 403},
        {"foreign origin, event", "POST", "/event/x", {{"Origin", "http://evil.example"}}, "application/json", "1",
         403},
        {"foreign origin, events", "GET", "/ipc/events", {{"Origin", "http://evil.example"}}, "", "", 403},
        {"form post", "POST", "/ipc/rslog", {}, "application/x-www-form-urlencoded", "content=x", 415},
        {"text post", "POST", "/ipc/rslog", {}, "text/plain", R"({"content":"x"})", 415},
        {"text post, window", "POST", "/window/window.close", {}, "text/plain", "{}", 415},
        {"not JSON", "POST", "/ipc/rslog", {}, "application/json", "content=x", 400},
        {"not an object", "POST", "/ipc/rslog", {}, "application/json", R"(["x"])", 400},
        {"not an object, window", "POST", "/window/window.close", {}, "application/json", "null", 400},
        // The host's own names and origins are accepted.
        {"localhost", "POST", "/ipc/rslog", {{"Host", own("localhost")}, {"Origin", "http://" + own("localhost")}},
         "application/json", R"({"content":"x"})", 200},
        {"own origin", "POST", "/ipc/rslog", {{"Origin", "http://" + own("127.0.0.1")}},
         "application/json; charset=UTF-8", R"({"content":"x"})", 200},
    };
    int accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto cli = client();
        const auto response = c.method == "GET" ? cli.Get(c.path, c.headers)
                                                : cli.Post(c.path, c.headers, c.body, c.content_type.c_str());
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        if (c.status == 200) ++accepted;
        // Only accepted cases reach the dispatcher, each adding one call.
        EXPECT_EQ(dispatched().size(), static_cast<std::size_t>(accepted));
    }
    // The refused window.close cases never closed the window.
    EXPECT_EQ(closes_, 0);
}

TEST_F(HostTest, EveryRequestNeedsTheSecret) {
    // The secret is 32 characters and is also in the address as the token query parameter.
    const std::string secret = host_.token().text();
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_EQ(host_.address(), host_.origin() + "/?token=" + secret);
    // The cookie name includes the port, so the cookie for a host on another port does not match.
    const std::string cookie = "tolk_token_" + std::to_string(port_);
    std::string wrong = secret;
    // Changes only the last character, so the wrong secret has the right length.
    wrong.back() = wrong.back() == '0' ? '1' : '0';

    struct Shown {
        std::string what;
        std::string query;
        httplib::Headers headers;
        int status;
    };
    // The query, a Bearer header and the port-named cookie are each accepted on their own; a
    // prefix, a longer value, an empty value, a header without Bearer and a fragment are all
    // refused.
    const std::vector<Shown> ways = {
        {"nothing", "", {}, 403},
        {"wrong query", "?token=" + wrong, {}, 403},
        {"short query", "?token=" + secret.substr(0, 31), {}, 403},
        {"longer query", "?token=" + secret + "0", {}, 403},
        {"empty query", "?token=", {}, 403},
        {"wrong header", "", {{"Authorization", "Bearer " + wrong}}, 403},
        {"header without Bearer", "", {{"Authorization", secret}}, 403},
        {"wrong cookie", "", {{"Cookie", cookie + "=" + wrong}}, 403},
        {"another port's cookie", "", {{"Cookie", "tolk_token_1=" + secret}}, 403},
        {"secret in a fragment", "#?token=" + secret, {}, 403},
        {"query", "?x=1&token=" + secret, {}, 200},
        {"header", "", {{"Authorization", "Bearer " + secret}}, 200},
        {"cookie", "", {{"Cookie", "a=b; " + cookie + "=" + secret}}, 200},
    };
    // The status and Set-Cookie of one request; an event stream is left
    // once its head has arrived.
    const auto ask = [&](const std::string& path, const httplib::Headers& headers) {
        auto cli = anonymous_client();
        // /ipc/r matches /ipc/rslog but not /ipc/events; these POST paths get a JSON body.
        if (path.starts_with("/ipc/r") || path.starts_with("/window/") || path.starts_with("/event/")) {
            const auto response = cli.Post(path, headers, R"({"content":"x"})", "application/json");
            return response ? std::pair{response->status, response->get_header_value("Set-Cookie")}
                            : std::pair{-1, std::string{}};
        }
        std::pair<int, std::string> head{-1, ""};
        cli.Get(path, headers, [&](const httplib::Response& response) {
            head = {response.status, response.get_header_value("Set-Cookie")};
            // Returning false for the event stream stops after its head, since the stream does not
            // end by itself.
            return !path.starts_with("/ipc/events");
        }, [](const char*, std::size_t) { return true; });
        return head;
    };
    int accepted = 0;
    for (const auto& way : ways) {
        for (const std::string path : {"/", "/imgs/icon_close.png", "/ipc/rslog", "/window/window.inner_size",
                                       "/event/x", "/ipc/events"}) {
            SCOPED_TRACE(way.what + " " + path);
            const auto [status, set_cookie] = ask(path + way.query, way.headers);
            EXPECT_EQ(status, way.status);
            // Only accepted rslog calls reach the dispatcher; window and event paths do not.
            if (path == "/ipc/rslog" && status == 200) ++accepted;
            // Only the address's query hands the secret on as a cookie.
            EXPECT_EQ(set_cookie, way.what == "query" ? cookie + "=" + secret + "; Path=/; HttpOnly; SameSite=Strict"
                                                      : std::string{});
        }
    }
    EXPECT_EQ(dispatched().size(), static_cast<std::size_t>(accepted));
}

TEST_F(HostTest, RefusesJsonNestedDeeperThanSixtyFourLevelsOnEveryEndpoint) {
    // Builds depth opening tokens, a 1, then depth closing tokens.
    const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += "1";
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    EventReader events(port_, host_.token().text());
    ASSERT_TRUE(events.wait_for(": open"));
    for (const std::string path : {"/ipc/rslog", "/window/window.close", "/event/x"}) {
        for (const std::size_t depth : {65u, 30000u}) {
            for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
                SCOPED_TRACE(path + " " + std::to_string(depth) + " " + open);
                // The body object adds one level, so depth - 1 inner levels make depth levels in
                // all: 65 is one over the limit.
                const auto refused = post(path, R"({"content":)" + nested(depth - 1, open, close) + "}");
                ASSERT_TRUE(refused);
                EXPECT_EQ(refused->status, 400);
                EXPECT_EQ(Json::parse(refused->body), "JSON nested deeper than 64 levels");
            }
        }
    }
    // 64 levels are carried (the event reaches the stream); nothing deeper came before.
    ASSERT_EQ(post("/event/x", nested(64, "[", "]"))->status, 200);
    ASSERT_TRUE(events.wait_for("event: x\ndata: " + nested(64, "[", "]")));
    // Its first and last positions match, so only one x event, this one, was streamed.
    EXPECT_EQ(events.text().find("event: x"), events.text().rfind("event: x"));
    EXPECT_TRUE(dispatched().empty());
    EXPECT_EQ(closes_, 0);
}

TEST_F(HostTest, WindowOperations) {
    // An operation outside the allowed set is refused by name.
    const auto refused = post("/window/window.toggle_maximize", "{}");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(Json::parse(refused->body), "window operation window.toggle_maximize is not allowed");

    // The file URL is refused and never passed to open_link, as opened_ below shows.
    const auto file_link = post("/window/shell.open", R"({"url":"file:///etc/passwd"})");
    ASSERT_TRUE(file_link);
    EXPECT_EQ(file_link->status, 400);
    const std::string tutorial = "https://www.youtube.com/results?search_query=TOLK+guitar";
    const auto web_link = post("/window/shell.open", Json{{"url", tutorial}}.dump());
    ASSERT_TRUE(web_link);
    EXPECT_EQ(web_link->status, 200);
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(opened_, std::vector<std::string>{tutorial});
    }

    const auto permission = post("/window/notification.request_permission", "{}");
    ASSERT_TRUE(permission);
    // The permission request is answered as denied.
    EXPECT_EQ(Json::parse(permission->body), "denied");
    const auto size = post("/window/window.inner_size", "{}");
    ASSERT_TRUE(size);
    // The inner size is answered as 800 by 405.
    EXPECT_EQ(Json::parse(size->body), (Json{{"width", 800}, {"height", 405}}));
    EXPECT_EQ(post("/window/window.start_dragging", "{}")->status, 200);

    EXPECT_EQ(closes_, 0);
    // Without confirmed the close counts as plain; with confirmed true it counts only as
    // confirmed.
    EXPECT_EQ(post("/window/window.close", "{}")->status, 200);
    EXPECT_EQ(closes_, 1);
    EXPECT_EQ(post("/window/window.close", R"({"confirmed":true})")->status, 200);
    EXPECT_EQ(confirmed_closes_, 1);
    EXPECT_EQ(closes_, 1);
    EXPECT_TRUE(dispatched().empty());  // window operations never reach the dispatcher
}

TEST_F(HostTest, ServesThePageFiles) {
    auto cli = client();
    // An unknown path and a query both get the entry document.
    for (const std::string path : {"/", "/nothing", "/index.html?x=1"}) {
        const auto response = cli.Get(path);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, 200) << path;
        EXPECT_EQ(response->get_header_value("Content-Type"), "text/html") << path;
        // The allowed origin is the host's own origin.
        EXPECT_EQ(response->get_header_value("Access-Control-Allow-Origin"), host_.origin()) << path;
        EXPECT_FALSE(response->has_header("Content-Security-Policy"));
        EXPECT_NE(response->body.find("<div id=\"root\"></div>"), std::string::npos) << path;
    }
    // The script the entry document names is served as JavaScript.
    for (const auto& entry : assets::page_table()) {
        // Only script files are checked here.
        if (!entry.path.ends_with(".js")) continue;
        const auto script = cli.Get(std::string(entry.path));
        ASSERT_TRUE(script);
        EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript");
    }
    EXPECT_EQ(host_.origin(), "http://127.0.0.1:" + std::to_string(port_));
}

TEST_F(HostTest, APortInUseIsNotShared) {
    // A second host with default callbacks; binding the port already in use fails with a message
    // naming the address.
    Host second({});
    const auto bound = second.bind(port_);
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.error().message, "cannot listen on 127.0.0.1:" + std::to_string(port_));
}

TEST_F(HostTest, StopEndsStreamsAndRefusesLaterEvents) {
    EventReader events(port_, host_.token().text());
    ASSERT_TRUE(events.wait_for(": open"));
    // Stopping ends the open stream normally, so its reader sees status 200, and emitting
    // afterwards fails.
    host_.stop();
    EXPECT_EQ(events.wait_for_status(), 200);
    EXPECT_FALSE(host_.window()->emit("guitar_korvel:status", "CONNECTED").ok());
}

TEST(EventStreams, AtMostEightStreamsAndANinthIsRefused) {
    EventStreams streams;
    std::vector<std::shared_ptr<EventStream>> open;
    // Each open takes a wake callback; eight streams fill the limit.
    for (int i = 0; i < 8; ++i) open.push_back(streams.open([] {}));
    EXPECT_TRUE(std::all_of(open.begin(), open.end(), [](const auto& s) { return s != nullptr; }));
    // A ninth gets nullptr until one of the eight is closed.
    EXPECT_EQ(streams.open([] {}), nullptr);
    streams.close(open.back());
    EXPECT_NE(streams.open([] {}), nullptr);
}

TEST(EventStreams, AStreamThatFallsMoreThanOneMebibyteBehindIsClosed) {
    EventStreams streams;
    int slow_wakes = 0;
    auto slow = streams.open([&] { ++slow_wakes; });
    auto reader = streams.open([] {});
    // A 100 KiB payload; fitting counts the whole messages that fit in kMaxQueuedEventBytes, which
    // for one mebibyte and messages a little over 100 KiB is 10.
    const std::string chunk(100 * 1024, 'x');
    const std::size_t message = EventStreams::message("big", chunk).size();
    const std::size_t fitting = kMaxQueuedEventBytes / message;
    for (std::size_t i = 0; i < fitting; ++i) {
        ASSERT_TRUE(streams.emit("big", chunk).ok());
        // Taking each message keeps reader's queue empty, while slow never takes and its queue
        // grows.
        ASSERT_EQ(reader->take()->size(), message);  // this one keeps up
    }
    EXPECT_FALSE(slow->closed());
    EXPECT_EQ(streams.open_count(), 2u);
    // One more message would take slow past the limit, so slow is closed, yet emit still succeeds
    // for the other stream.
    ASSERT_TRUE(streams.emit("big", chunk).ok());
    EXPECT_TRUE(slow->closed());
    EXPECT_EQ(slow->take(), std::nullopt);
    // Woken once per queued message, plus once more when it is closed.
    EXPECT_EQ(slow_wakes, static_cast<int>(fitting) + 1);  // the last wake tells it that it closed
    EXPECT_EQ(reader->take()->size(), message);
    // The closed stream no longer counts among the open ones.
    EXPECT_EQ(streams.open_count(), 1u);
}

}  // namespace
}  // namespace tolk::shell::http
