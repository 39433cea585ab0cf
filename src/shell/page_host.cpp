/*
 * Applies the page's rules to a web view's callbacks. receive_message checks that a bridge message
 * comes from the page's own origin and parses it, and carry_out routes it by kind: to the command
 * handler, to the window operations, or back to the page as an event. Every reply goes through
 * send_answer to the shared PageView. Because each responder and the event handle hold their own
 * shared_ptr to that view, an answer can be delivered even after the PageHost is gone.
 */
#include "shell/page_host.hpp"

#include <variant>

#include "log/log.hpp"

namespace tolk::shell {
namespace {

// The window handle given to commands.
class PageEvents final : public ipc::EventTarget {
public:
    explicit PageEvents(std::shared_ptr<PageView> view) : view_(std::move(view)) {}

    // The name is checked before anything reaches the view. A closed view becomes an error, so an
    // "emit" message still gets a failure answer instead of silence.
    Result<void> emit(std::string_view name, const ipc::Json& payload) override {
        if (!ipc::is_valid_event_name(name)) return Error{std::string(ipc::kInvalidEventNameMessage)};
        if (!view_->deliver(event_message(name, payload))) return Error{"the window is closed"};
        return success();
    }

private:
    std::shared_ptr<PageView> view_;
};

}  // namespace

bool is_under_origin(std::string_view origin, std::string_view uri) {
    if (origin.empty() || !uri.starts_with(origin)) return false;
    const std::string_view rest = uri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::vector<std::pair<std::string, std::string>> response_headers(const assets::Response& response) {
    return {{"Content-Type", response.content_type}, {"Access-Control-Allow-Origin", response.allow_origin}};
}

PageHost::PageHost(Settings settings, CommandHandler commands, WindowActions& actions, std::shared_ptr<PageView> view)
    : settings_(std::move(settings)),
      commands_(std::move(commands)),
      actions_(actions),
      view_(std::move(view)),
      window_(std::make_shared<PageEvents>(view_)) {}

// A URL outside the origin fails with the same text as a missing file, so the two cases cannot be
// told apart.
Result<assets::Response> PageHost::answer_request(std::string_view url) const {
    if (!is_page_uri(url)) return Error{"asset not found"};
    return assets::answer(settings_.assets, url, settings_.origin);
}

namespace {

// Every answer goes this way; at debug level it is logged (support, and the
// smoke test on a real Windows runner, look for these lines).
void send_answer(PageView& view, std::string_view log_target, const Json& id, bool ok, const Json& value) {
    const bool delivered = view.deliver(answer_message(id, ok, value));
    log::debug(log_target, "answered bridge message {} ({}){}", id.dump(), ok ? "ok" : "failed",
               delivered ? "" : ", but the page is gone");
}

}  // namespace

void PageHost::answer(const Json& id, bool ok, const Json& value) const {
    send_answer(*view_, settings_.log_target, id, ok, value);
}

void PageHost::receive_message(std::string_view source_uri, std::optional<std::string_view> text) {
    // Only our own page may reach the backend.
    if (!is_page_uri(source_uri)) {
        log::warn(settings_.log_target, "dropped a bridge message from a page outside the program's origin");
        return;
    }
    if (!text) {
        log::warn(settings_.log_target, "dropped a bridge message that is not a string");
        return;
    }
    auto parsed = parse_page_message(*text);
    // Without an id the page has no pending call to settle, so the message is only logged. With an
    // id, a failure answer settles the call.
    if (auto* bad = std::get_if<BadMessage>(&parsed)) {
        if (bad->id.is_null()) {
            log::warn(settings_.log_target, "dropped a bridge message: {}", bad->reason);
        } else {
            answer(bad->id, false, bad->reason);
        }
        return;
    }
    carry_out(std::get<PageMessage>(std::move(parsed)));
}

void PageHost::carry_out(PageMessage message) {
    switch (message.kind) {
    case MessageKind::invoke: {
        // The responder captures copies of the view, the log target and the id, not `this`. A
        // command may therefore answer later without reaching back into the host.
        ipc::Responder responder([view = view_, target = settings_.log_target, id = message.id](bool ok, const Json& value) {
            send_answer(*view, target, id, ok, value);
        });
        commands_(ipc::Invocation{std::move(message.name), std::move(message.args), window_, responder});
        return;
    }
    case MessageKind::window: {
        // Window operations complete here, so they are answered at once with the result or its
        // error message.
        auto result = handle_window_operation(message.name, message.args, actions_);
        if (result) {
            answer(message.id, true, *result);
        } else {
            answer(message.id, false, result.error().message);
        }
        return;
    }
    case MessageKind::emit: {
        // The args are the event payload. The parser leaves them null when the message had none.
        auto sent = window_->emit(message.name, message.args);
        if (sent) {
            answer(message.id, true, nullptr);
        } else {
            answer(message.id, false, sent.error().message);
        }
        return;
    }
    }
}

bool PageHost::allow_navigation(std::string_view uri) const {
    if (is_page_uri(uri)) return true;
    log::info(settings_.log_target, "refused a navigation away from the page: {}", uri.empty() ? "(none)" : uri);
    return false;
}

bool PageHost::allow_new_window(std::string_view uri) const {
    // Refused for every URI, whether or not it is under the origin.
    log::info(settings_.log_target, "refused a new window: {}", uri.empty() ? "(none)" : uri);
    return false;
}

}  // namespace tolk::shell
