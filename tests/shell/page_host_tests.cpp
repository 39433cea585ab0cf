// The window host's logic against a fake web view: the page's files with
// their headers, bridge messages from the private origin dispatched and
// answered exactly once (others dropped), navigations and new windows
// refused, window operations. The same program runs on Linux and under Wine.
#include "shell/page_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/task_pool.hpp"
#include "log/capture.hpp"
#include "recording_actions.hpp"

namespace tolk::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test::RecordingActions;

// The private origin the host is configured with and that the free `is_under_origin` test checks.
// Everything the host serves or accepts must sit under this exact scheme and host, with no port
// and no longer host name.
constexpr std::string_view kOrigin = "tolk://localhost";

// A web view that keeps what the host hands to its page.
class FakeView final : public PageView {
public:
    // Returns false once `close` has run. EventsToAClosedViewFail expects this false to surface
    // from `emit` as an error. The lock is needed because task answers and events arrive from a
    // pool worker while the test thread reads.
    bool deliver(const Json& message) override {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        messages_.push_back(message);
        return true;
    }
    // Only flips the flag that makes later deliveries fail; messages already recorded stay
    // visible.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Returns a copy taken under the lock, so callers can filter it while a worker keeps
    // appending.
    std::vector<Json> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // The answers, by id.
    std::multimap<long long, Json> answers() const {
        // A multimap keeps every answer to the same id rather than the last one, so `count(id)`
        // can detect an id answered twice.
        std::multimap<long long, Json> found;
        for (const auto& m : messages()) {
            if (m.at("kind") == "answer") found.emplace(m.at("id").get<long long>(), m);
        }
        return found;
    }
    std::vector<Json> events() const {
        std::vector<Json> found;
        for (const auto& m : messages()) {
            if (m.at("kind") == "event") found.push_back(m);
        }
        return found;
    }

private:
    // Mutable so the const readers can still take the lock.
    mutable std::mutex mutex_;
    std::vector<Json> messages_;
    bool closed_ = false;
};

// An update that sends one event from its task worker.
class FakeDevices final : public ipc::DeviceCommands {
public:
    // Emits through the window it is handed and discards the result. The dispatch test expects
    // this status event among the view's events next to the page's own.
    void firmware_upgrade(ipc::Family, ipc::Window window) override {
        (void)window->emit("guitar_korvel:status", "UPDATING");
    }
    // The remaining commands do nothing; no test here reaches them.
    void monitor_start(ipc::Family, ipc::Window) override {}
    void monitor_stop(ipc::Family) override {}
    void prepare_update() override {}
};

// Builds the text of one bridge message with its id, kind, name and args. Args default to an empty
// object, so calls that take no arguments still carry the field.
std::string message(int id, std::string_view kind, std::string_view name, const Json& args = Json::object()) {
    return Json{{"id", id}, {"kind", kind}, {"name", name}, {"args", args}}.dump();
}

class PageHostTest : public ::testing::Test {
protected:
    // The host gets the origin, the page table and "test" as the name that prefixes its log lines
    // (as in "DEBUG test: ..."). It also gets a callback that counts each invocation before
    // handing it to the real dispatcher, plus the recording actions and the fake view.
    PageHostTest()
        : view_(std::make_shared<FakeView>()),
          host_({std::string(kOrigin), assets::page_table(), "test"},
                [this](ipc::Invocation invocation) {
                    // Counted so tests can check that only `invoke` messages reach dispatch.
                    ++dispatched_;
                    dispatcher_.dispatch(std::move(invocation));
                },
                actions_, view_) {}

    // Waits until `count` answers have arrived (task answers come from a worker).
    void wait_for_answers(std::size_t count) {
        // Polls every 10 ms for at most 500 rounds, about five seconds. On timeout it returns
        // quietly, so the test's own count checks report the shortfall instead of hanging.
        for (int i = 0; i < 500 && view_->answers().size() < count; ++i) std::this_thread::sleep_for(10ms);
    }

    // Declaration order is construction order. The dispatcher needs `devices_` and the pool before
    // it, and `host_` comes last because it uses `actions_`, `view_` and the dispatcher.
    // Destruction runs in reverse, so the host goes first.
    FakeDevices devices_;
    // Held in an optional so a test can destroy the two-worker pool early and be sure no worker
    // answers afterwards.
    std::optional<ipc::TaskPool> tasks_{std::in_place, 2};
    ipc::Dispatcher dispatcher_{devices_, *tasks_};
    RecordingActions actions_;
    std::shared_ptr<FakeView> view_;
    std::atomic<int> dispatched_{0};
    PageHost host_;
};

TEST_F(PageHostTest, AnswersThePagesFilesWithTheirHeaders) {
    struct Case {
        std::string url;
        std::string content_type;
        std::string starts_with;
    };
    // Query and fragment are ignored, `%5F` in the path is decoded before lookup, and a path that
    // is not in the table falls back to the entry document as HTML.
    const Case cases[] = {
        {"tolk://localhost", "text/html", "<!"},
        {"tolk://localhost/", "text/html", "<!"},
        {"tolk://localhost/imgs/logo_tolk.svg?size=2#top", "image/svg+xml", "<"},
        {"tolk://localhost/imgs/icon%5Fclose.png", "image/png", "\x89PNG"},
        {"tolk://localhost/fonts/AnekBangla-Bold.ttf", "application/font-sfnt", std::string("\0\1\0\0", 4)},
        // Not in the table: the entry document, typed by the requested path.
        {"tolk://localhost/nothing", "text/html", "<!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto answer = host_.answer_request(c.url);
        ASSERT_TRUE(answer.ok()) << answer.error().message;
        EXPECT_EQ(answer->content_type, c.content_type);
        ASSERT_GE(answer->body.size(), c.starts_with.size());
        // Only the leading bytes are compared, enough to tell the body is the right kind of file.
        EXPECT_EQ(std::string(answer->body.begin(), answer->body.begin() + static_cast<long>(c.starts_with.size())),
                  c.starts_with);
        // Exactly these two headers in this order. The allowed origin is the page's own origin.
        EXPECT_THAT(response_headers(*answer),
                    ElementsAre(std::pair<std::string, std::string>{"Content-Type", c.content_type},
                                std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "tolk://localhost"}));
    }
}

// The match is exact. A longer host, a port, another scheme, another host and an empty URL are
// each refused with the same error.
TEST_F(PageHostTest, AnswersNothingOutsideItsOrigin) {
    for (const char* url : {"tolk://localhost.example/index.html", "tolk://localhost:8080/", "https://localhost/",
                            "tolk://other/index.html", ""}) {
        const auto answer = host_.answer_request(url);
        ASSERT_FALSE(answer.ok()) << url;
        EXPECT_EQ(answer.error().message, "asset not found") << url;
    }
}

// Ids 1, 2, 3 and 7 are `invoke`, the four dispatches expected below. Ids 4 and 5 are emits, and 6
// has an unknown kind; all three are answered by the host itself.
TEST_F(PageHostTest, DispatchesCallsFromItsOriginAndAnswersEachExactlyOnce) {
    log::Capture capture;
    const std::string page = "tolk://localhost/";
    host_.receive_message(page, message(1, "invoke", "rslog", {{"content", "hello"}}));
    host_.receive_message(page, message(2, "invoke", "nope"));
    host_.receive_message(page, message(3, "invoke", "guitar_korvel_firmware_upgrade"));
    host_.receive_message(page, message(4, "emit", "probe:echo", {{"x", 1}}));
    host_.receive_message(page, message(5, "emit", "bad name", 1));
    host_.receive_message(page, message(6, "launch", "x"));
    // Differs from message 1 in its numeric content and in the source's query and fragment. The
    // source is still accepted and the call is dispatched, but it is answered as failed.
    host_.receive_message("tolk://localhost/?from=query#frag", message(7, "invoke", "rslog", {{"content", 5}}));
    wait_for_answers(7);
    // Destroying the pool waits out its tasks, so the counts that follow are final and a late
    // duplicate from the worker would already show.
    tasks_.reset();  // every task has ended: no late answer can come

    const auto answers = view_->answers();
    // Checking each id separately catches a double answer. The total on the next line catches an
    // answer to an id that was never sent.
    for (long long id = 1; id <= 7; ++id) EXPECT_EQ(answers.count(id), 1u) << "answers to message " << id;
    EXPECT_EQ(answers.size(), 7u);
    EXPECT_EQ(dispatched_.load(), 4);  // invoke only

    auto value = [&](long long id) { return answers.find(id)->second; };
    EXPECT_EQ(value(1).at("ok"), true);
    // A log call succeeds with a null value.
    EXPECT_EQ(value(1).at("value"), nullptr);
    EXPECT_EQ(value(2).at("ok"), false);
    // An unknown command's error names the command.
    EXPECT_THAT(value(2).at("value").get<std::string>(), HasSubstr("nope"));
    EXPECT_EQ(value(3).at("ok"), true);
    EXPECT_EQ(value(4).at("ok"), true);
    EXPECT_EQ(value(5).at("ok"), false);
    EXPECT_EQ(value(5).at("value"), ipc::kInvalidEventNameMessage);
    EXPECT_EQ(value(6).at("value"), "unknown message kind `launch`");
    EXPECT_EQ(value(7).at("ok"), false);
    // Each answer is logged at debug level, the one from the task worker too.
    EXPECT_THAT(capture.lines(), Contains(HasSubstr("DEBUG test: answered bridge message 3 (ok)")));
    EXPECT_THAT(capture.lines(), Contains(HasSubstr("DEBUG test: answered bridge message 2 (failed)")));

    // The page's own event and the one the update sent from its worker.
    std::vector<std::string> event_names;
    // The worker's event may land before or after the page's, hence the unordered match.
    for (const auto& event : view_->events()) event_names.push_back(event.at("name"));
    EXPECT_THAT(event_names, ::testing::UnorderedElementsAre("probe:echo", "guitar_korvel:status"));
}

// Five foreign sources, a non-string, non-JSON text and a message without an id: eight drops,
// matching the eight warnings counted below.
TEST_F(PageHostTest, DropsMessagesFromOtherPagesAndMessagesWithoutAnId) {
    log::Capture capture;
    const std::string call = message(1, "invoke", "rslog", {{"content", "x"}});
    for (const char* source : {"https://example.com/", "tolk://localhost.evil/", "tolk://localhost:1/", "about:blank",
                               ""}) {
        host_.receive_message(source, call);
    }
    // A missing payload stands for a message that was not a string.
    host_.receive_message("tolk://localhost/", std::nullopt);  // not a string
    host_.receive_message("tolk://localhost/", "not json");
    // Valid JSON with kind and name but no id: it cannot be answered, so it is dropped.
    host_.receive_message("tolk://localhost/", R"({"kind":"invoke","name":"rslog"})");

    EXPECT_THAT(view_->messages(), IsEmpty());
    EXPECT_EQ(dispatched_.load(), 0);
    // Nothing reached the window actions either.
    EXPECT_THAT(actions_.calls, IsEmpty());
    const auto lines = capture.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("WARN test: dropped a bridge message") !=
                                                                 std::string::npos; }),
              8);
    EXPECT_THAT(lines, Contains(HasSubstr("outside the program's origin")));
    EXPECT_THAT(lines, Contains(HasSubstr("not a string")));
}

TEST_F(PageHostTest, CarriesOutPermittedWindowOperationsAndRefusesOthers) {
    const std::string page = "tolk://localhost/";
    // Of the six operations, only start_dragging, the title read, the https open and close reach
    // the actions. Minimize and the file URL are answered as refused without touching them.
    host_.receive_message(page, message(1, "window", "window.start_dragging"));
    host_.receive_message(page, message(2, "window", "window.title"));
    host_.receive_message(page, message(3, "window", "shell.open", {{"url", "https://example.com/video"}}));
    host_.receive_message(page, message(4, "window", "shell.open", {{"url", "file:///etc/passwd"}}));
    host_.receive_message(page, message(5, "window", "window.minimize"));
    // `close` is called unconfirmed, recorded as plain "close".
    host_.receive_message(page, message(6, "window", "window.close"));

    EXPECT_THAT(actions_.calls,
                ElementsAre("start_dragging", "read title", "open https://example.com/video", "close"));
    const auto answers = view_->answers();
    ASSERT_EQ(answers.size(), 6u);
    auto answer = [&](long long id) { return answers.find(id)->second; };
    // The value comes from the recording actions, which answer "<name> value".
    EXPECT_EQ(answer(2).at("value"), "title value");
    EXPECT_EQ(answer(3).at("ok"), true);
    EXPECT_EQ(answer(4).at("ok"), false);
    EXPECT_EQ(answer(5).at("value"), "window operation window.minimize is not allowed");
    EXPECT_EQ(answer(6).at("ok"), true);
}

// Pages on the origin may be navigated to. New windows are refused for every URI, on the origin or
// not, and permissions are never granted.
TEST_F(PageHostTest, RefusesNavigationsOffTheOriginNewWindowsAndPermissions) {
    for (const char* uri : {"tolk://localhost/", "tolk://localhost/index.html?x#y", "tolk://localhost"}) {
        EXPECT_TRUE(host_.allow_navigation(uri)) << uri;
        EXPECT_FALSE(host_.allow_new_window(uri)) << uri;
    }
    for (const char* uri : {"https://example.com/", "tolk://localhost.example.com/", "file:///etc/passwd",
                            "javascript:alert(1)", "about:blank", ""}) {
        EXPECT_FALSE(host_.allow_navigation(uri)) << uri;
        EXPECT_FALSE(host_.allow_new_window(uri)) << uri;
    }
    EXPECT_FALSE(PageHost::grant_permission());
    // The entry URL is the origin with a trailing slash.
    EXPECT_EQ(host_.entry_url(), "tolk://localhost/");
}

TEST_F(PageHostTest, EventsToAClosedViewFail) {
    // The first event is delivered; after `close` the second fails and the view still holds just
    // one event.
    EXPECT_TRUE(host_.window()->emit("guitar_korvel:status", "CONNECTED").ok());
    view_->close();
    const auto sent = host_.window()->emit("guitar_korvel:status", "CONNECTED");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message, "the window is closed");
    EXPECT_EQ(view_->events().size(), 1u);
}

TEST(PageOrigin, OnlyThePrivateOriginIsThePage) {
    // Anything after the host is allowed only if it starts a path, query or fragment. A dot, a
    // colon or extra letters make a different host.
    const std::pair<const char*, bool> cases[] = {
        {"tolk://localhost", true},
        {"tolk://localhost/", true},
        {"tolk://localhost/imgs/logo_tolk.svg?x#y", true},
        {"tolk://localhost?x", true},
        {"tolk://localhost#x", true},
        {"tolk://localhost.example.com/", false},
        {"tolk://localhost:8080/", false},
        {"tolk://localhostx/", false},
        {"https://localhost/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& [uri, expected] : cases) EXPECT_EQ(is_under_origin(kOrigin, uri), expected) << uri;
    // An empty origin matches nothing, not even a page on the real origin.
    EXPECT_FALSE(is_under_origin("", "tolk://localhost/"));
}

}  // namespace
}  // namespace tolk::shell
