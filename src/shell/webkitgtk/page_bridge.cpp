#include "shell/webkitgtk/page_bridge.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "log/log.hpp"
#include "shell/webkitgtk/bridge_protocol.hpp"
#include "shell/webkitgtk/page_scheme.hpp"

namespace tolk::shell::webkitgtk {
namespace {

// The way back into the page. Shared by every responder and window handle;
// the view pointer is only touched on the main thread.
class PageChannel {
public:
    explicit PageChannel(WebKitWebView* view) : view_(view) {}

    bool open() const { return open_.load(); }

    // Main thread: the view is being destroyed.
    void detach() {
        open_.store(false);
        view_ = nullptr;
    }

    // Main thread.
    void run_now(const std::string& script) const {
        if (view_ == nullptr) return;
        webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

private:
    WebKitWebView* view_;
    std::atomic<bool> open_{true};
};

struct ScriptJob {
    std::shared_ptr<const PageChannel> channel;
    std::string script;
};

// Any thread: queues `script` on the main loop. Always queued, also from the
// main thread, so that answers and events keep the order they were sent in.
void post_script(std::shared_ptr<const PageChannel> channel, std::string script) {
    auto* job = new ScriptJob{std::move(channel), std::move(script)};
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            const auto* queued = static_cast<const ScriptJob*>(data);
            queued->channel->run_now(queued->script);
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<ScriptJob*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

// The window handle given to commands: events to the page, from any thread.
class PageEvents final : public ipc::EventTarget {
public:
    explicit PageEvents(std::shared_ptr<const PageChannel> channel) : channel_(std::move(channel)) {}

    Result<void> emit(std::string_view name, const ipc::Json& payload) override {
        if (!ipc::is_valid_event_name(name)) return Error{std::string(ipc::kInvalidEventNameMessage)};
        if (!channel_->open()) return Error{"the window is closed"};
        post_script(channel_, event_script(name, payload));
        return success();
    }

private:
    std::shared_ptr<const PageChannel> channel_;
};

struct PageBridge {
    WebKitWebView* view;
    CommandHandler commands;
    WindowActions& actions;
    std::shared_ptr<PageChannel> channel;
    ipc::Window window;

    void answer(const Json& id, bool ok, const Json& value) const { post_script(channel, answer_script(id, ok, value)); }

    void carry_out(PageMessage message) {
        switch (message.kind) {
        case MessageKind::invoke: {
            std::shared_ptr<const PageChannel> back = channel;
            ipc::Responder responder([back, id = message.id](bool ok, const Json& value) {
                post_script(back, answer_script(id, ok, value));
            });
            commands(ipc::Invocation{std::move(message.name), std::move(message.args), window, responder});
            return;
        }
        case MessageKind::window: {
            auto result = handle_window_operation(message.name, message.args, actions);
            if (result) {
                answer(message.id, true, *result);
            } else {
                answer(message.id, false, result.error().message);
            }
            return;
        }
        case MessageKind::emit: {
            auto sent = window->emit(message.name, message.args);
            if (sent) {
                answer(message.id, true, nullptr);
            } else {
                answer(message.id, false, sent.error().message);
            }
            return;
        }
        }
    }

    void receive(WebKitJavascriptResult* result) {
        // Only our own page may reach the backend.
        const char* uri = webkit_web_view_get_uri(view);
        if (uri == nullptr || !is_page_uri(uri)) {
            log::warn(kLogTarget, "dropped a bridge message from a page outside the program's origin");
            return;
        }
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) {
            log::warn(kLogTarget, "dropped a bridge message that is not a string");
            return;
        }
        char* text = jsc_value_to_string(value);
        auto parsed = parse_page_message(text);
        g_free(text);

        if (auto* bad = std::get_if<BadMessage>(&parsed)) {
            if (bad->id.is_null()) {
                log::warn(kLogTarget, "dropped a bridge message: {}", bad->reason);
            } else {
                answer(bad->id, false, bad->reason);
            }
            return;
        }
        carry_out(std::get<PageMessage>(std::move(parsed)));
    }
};

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    // No exception may leave a GLib callback. A responder dropped on the way
    // still answers the page ("command was dropped").
    try {
        static_cast<PageBridge*>(data)->receive(result);
    } catch (const std::exception& error) {
        log::error(kLogTarget, "a bridge message failed: {}", error.what());
    } catch (...) {
        log::error(kLogTarget, "a bridge message failed");
    }
}

}  // namespace

void install_page_bridge(WebKitWebView* view, CommandHandler commands, WindowActions& actions) {
    auto channel = std::make_shared<PageChannel>(view);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    // The content manager owns the bridge (it emits the messages). The view's
    // end closes the channel, so late answers and events go nowhere; that
    // handler holds the channel itself, since the view may drop the content
    // manager (and the bridge) before it announces its end.
    auto* bridge = new PageBridge{view, std::move(commands), actions, channel, std::make_shared<PageEvents>(channel)};
    g_object_set_data_full(G_OBJECT(content), "tolk-page-bridge", bridge,
                           [](gpointer data) { delete static_cast<PageBridge*>(data); });
    g_signal_connect_data(
        view, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<std::shared_ptr<PageChannel>*>(data))->detach(); }),
        new std::shared_ptr<PageChannel>(channel),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PageChannel>*>(data); }, GConnectFlags{});
    const std::string handler(kMessageHandlerName);
    g_signal_connect(content, ("script-message-received::" + handler).c_str(), G_CALLBACK(on_script_message),
                     bridge);
    webkit_user_content_manager_register_script_message_handler(content, handler.c_str());

    const std::string script(kBridgeScript);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
}

}  // namespace tolk::shell::webkitgtk
