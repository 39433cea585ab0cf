// The logic of a window host, the same for every web view: which requests,
// messages, navigations and windows the page gets, and how the page's
// bridge reaches the command handler and the window operations.
//
// A window host (WebKitGTK on Linux, WebView2 on Windows) is a thin adapter:
// it hands the web view's callbacks to a PageHost, on its main thread, and
// gives the PageHost a PageView, the one thing the host asks of a web view:
// carrying a message to the page's bridge.
//
// The rules:
// - The page lives under one private origin (a scheme and host that only
//   this program answers). Requests under it are answered from the asset
//   table (assets::answer) with Content-Type and Access-Control-Allow-Origin;
//   anything else is no file of ours.
// - Bridge messages are taken only from a document of that origin; others
//   are dropped with a warning. A message that is not JSON of the bridge
//   protocol is answered with a failure when it has an id, else dropped.
//   "invoke" goes to the command handler with a responder, "window" to the
//   permitted window operations, "emit" back to the page as an event. Every
//   message with an id is answered exactly once.
// - Navigations off the origin are refused, new windows are refused, and
//   permission requests are denied.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/assets.hpp"
#include "common/result.hpp"
#include "ipc/dispatcher.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/window_ops.hpp"

namespace tolk::shell {

// Receives every command call of the page, on the main thread, in arrival order.
using CommandHandler = std::function<void(ipc::Invocation)>;

// What the host asks of its web view.
class PageView {
public:
    virtual ~PageView() = default;
    // Hands `message` (answer or event, see bridge_protocol.hpp) to the
    // page's bridge. Called from any thread; the messages reach the page in
    // the order of the calls. False once the view has ended: the message
    // goes nowhere.
    virtual bool deliver(const Json& message) = 0;
};

// True when `uri` is `origin` itself or a path, query or fragment under it
// ("tolk://localhost.example/" and "tolk://localhost:1/" are other origins).
bool is_under_origin(std::string_view origin, std::string_view uri);

// The headers of an answered request: Content-Type, Access-Control-Allow-Origin.
std::vector<std::pair<std::string, std::string>> response_headers(const assets::Response& response);

class PageHost {
public:
    struct Settings {
        std::string origin;                     // e.g. "tolk://localhost", no trailing "/"
        std::span<const assets::Entry> assets;  // the page's files; must outlive the host
        std::string_view log_target;            // a static string: the target of the host's log lines
                                                // (dropped and refused things; answers at debug level)
    };

    // `actions` must outlive the host. The host keeps `view` for the
    // responders and event handles it gives out.
    PageHost(Settings settings, CommandHandler commands, WindowActions& actions, std::shared_ptr<PageView> view);

    const std::string& origin() const { return settings_.origin; }
    // The address the window opens: the origin's entry document.
    std::string entry_url() const { return settings_.origin + "/"; }
    bool is_page_uri(std::string_view uri) const { return is_under_origin(settings_.origin, uri); }

    // A request of the web view for `url`. Fails with "asset not found" when
    // no file answers, and for an address outside the origin.
    Result<assets::Response> answer_request(std::string_view url) const;

    // A message that the document at `source_uri` posted; `text` is empty
    // when the message was not a string.
    void receive_message(std::string_view source_uri, std::optional<std::string_view> text);

    // Whether the top-level document may go to `uri`; a refusal is logged.
    bool allow_navigation(std::string_view uri) const;
    // Whether the page may open a new window for `uri`: never; logged.
    bool allow_new_window(std::string_view uri) const;
    // Whether a permission the page asks for (notifications, camera, ...) is granted: never.
    static constexpr bool grant_permission() { return false; }

    // The window handle given to commands: events to the page, from any thread.
    const ipc::Window& window() const { return window_; }

private:
    void carry_out(PageMessage message);
    void answer(const Json& id, bool ok, const Json& value) const;

    Settings settings_;
    CommandHandler commands_;
    WindowActions& actions_;
    std::shared_ptr<PageView> view_;
    ipc::Window window_;
};

}  // namespace tolk::shell
