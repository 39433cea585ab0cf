/*
 * Connects one WebKitGTK web view's page to a PageHost in both directions. Inbound,
 * install_page_bridge injects kBridgeScript at document start and registers a script message
 * handler; on_script_message hands each message, with the view's current URI, to
 * PageHost::receive_message. Outbound, GtkPageView::deliver wraps a JSON message in
 * receive_script() and post_script queues it as a source on the default main context, where
 * run_now evaluates it in the page. open_ starts false, so deliver returns false until attach has
 * run. The view's "destroy" signal clears open_ and view_, so scripts still queued then do
 * nothing.
 */
#include "shell/webkitgtk/page_bridge.hpp"

#include <exception>
#include <utility>

#include "log/log.hpp"

namespace tolk::shell::webkitgtk {

// The handler is looked up once, before the page runs, so nothing the page
// does later can redirect the channel. `receive` stays writable: the page's
// bridge module installs it.
const std::string_view kBridgeScript = R"JS((function () {
  "use strict";
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolk;
  if (!handler || window.__TOLK_NATIVE__) return;
  var channel = {
    send: function (message) { handler.postMessage(String(message)); }
  };
  Object.defineProperty(window, "__TOLK_NATIVE__", {
    value: channel, writable: false, configurable: false, enumerable: false
  });
})();
)JS";

// The call is wrapped in a function that checks for receive when it runs, so a script that arrives
// before the page's bridge module has installed receive is dropped in the page instead of throwing
// there.
std::string receive_script(const Json& message) {
    return "(function (m) { var c = window.__TOLK_NATIVE__;"
           " if (c && typeof c.receive === \"function\") c.receive(m); })(" +
           message_text(message) + ");";
}

namespace {

// The shared_ptr keeps the GtkPageView alive until the queued callback has run, even if every
// other owner has let go of it.
struct ScriptJob {
    std::shared_ptr<const GtkPageView> view;
    std::string script;
};

// Any thread: queues `script` on the main loop. Always queued, also from the
// main thread, so that answers and events keep the order they were sent in.
void post_script(std::shared_ptr<const GtkPageView> view, std::string script) {
    // The job lives on the heap and is freed by the destroy notify passed below, which runs once
    // the callback has returned G_SOURCE_REMOVE or the source is destroyed without running.
    auto* job = new ScriptJob{std::move(view), std::move(script)};
    GSource* source = g_idle_source_new();
    // Default priority runs ahead of work queued at the lower idle priorities, and every script
    // gets this same priority.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            const auto* queued = static_cast<const ScriptJob*>(data);
            queued->view->run_now(queued->script);
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<ScriptJob*>(data); });
    // Attaching to the default main context (nullptr) makes the callback run on the thread that
    // runs the GTK main loop, whichever thread posted it.
    g_source_attach(source, nullptr);
    // After attaching, the context holds its own reference, so dropping this one lets the source
    // be freed once it is removed.
    g_source_unref(source);
}

// host is held by reference, which is why install_page_bridge requires it to outlive the view.
struct BridgeBinding {
    WebKitWebView* view;
    PageHost& host;
};

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    // No exception may leave a GLib callback. A responder dropped on the way
    // still answers the page ("command was dropped").
    try {
        const auto* binding = static_cast<const BridgeBinding*>(data);
        // The URI is read when the message arrives; a view without one yields an empty string.
        const char* uri = webkit_web_view_get_uri(binding->view);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // A value that is not a string reaches the host as std::nullopt, so the host decides how
        // to answer it.
        if (!jsc_value_is_string(value)) {
            binding->host.receive_message(uri ? uri : "", std::nullopt);
            return;
        }
        // jsc_value_to_string returns a copy owned by the caller; it is copied into a std::string
        // and freed before the host sees it.
        char* text = jsc_value_to_string(value);
        const std::string message(text);
        g_free(text);
        binding->host.receive_message(uri ? uri : "", message);
    } catch (const std::exception& error) {
        log::error(kLogTarget, "a bridge message failed: {}", error.what());
    } catch (...) {
        log::error(kLogTarget, "a bridge message failed");
    }
}

}  // namespace

void GtkPageView::attach(WebKitWebView* view) {
    view_ = view;
    open_.store(true);
    // shared_from_this only works if this GtkPageView is already owned by a shared_ptr (run_window
    // uses make_shared). The heap-held copy keeps it alive as long as the signal connection, and
    // the notify below deletes it when the connection goes away.
    auto self = new std::shared_ptr<GtkPageView>(shared_from_this());
    g_signal_connect_data(
        view, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto& page = **static_cast<std::shared_ptr<GtkPageView>*>(data);
            // Clearing open_ makes later deliver calls return false; clearing view_ makes scripts
            // that are already queued do nothing in run_now.
            page.open_.store(false);
            page.view_ = nullptr;
        }),
        self, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<GtkPageView>*>(data); },
        GConnectFlags{});
}

// true means only that the script was queued, not that the page ran it.
bool GtkPageView::deliver(const Json& message) {
    if (!open_.load()) return false;
    post_script(shared_from_this(), receive_script(message));
    return true;
}

void GtkPageView::run_now(const std::string& script) const {
    if (view_ == nullptr) return;
    // Without a cancellable or a callback, the script's result and any error thrown in the page
    // are discarded.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void install_page_bridge(WebKitWebView* view, PageHost& host) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    // The content manager emits the messages, so it owns the binding.
    auto* binding = new BridgeBinding{view, host};
    g_object_set_data_full(G_OBJECT(content), "tolk-page-bridge", binding,
                           [](gpointer data) { delete static_cast<BridgeBinding*>(data); });
    const std::string handler(kMessageHandlerName);
    // The detailed signal only fires for messages posted to this handler name. It is connected
    // before the handler is registered, so no message can arrive before there is a callback for
    // it.
    g_signal_connect(content, ("script-message-received::" + handler).c_str(), G_CALLBACK(on_script_message),
                     binding);
    webkit_user_content_manager_register_script_message_handler(content, handler.c_str());

    const std::string script(kBridgeScript);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    // The content manager keeps its own reference to the script.
    webkit_user_script_unref(user_script);
}

}  // namespace tolk::shell::webkitgtk
