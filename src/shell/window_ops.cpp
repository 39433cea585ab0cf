#include "shell/window_ops.hpp"

#include <algorithm>
#include <array>

namespace tolk::shell {
namespace {

// The application's identity as the page may read it. The shell is part of
// the program, so its version is the program's.
constexpr std::string_view kAppName = "tolk-updater";
constexpr std::string_view kAppVersion = "0.0.0";
constexpr std::string_view kShellVersion = "0.0.0";

// The window properties the page may read (all other window.* are refused).
constexpr std::array<std::string_view, 20> kReadableProperties{
    "scale_factor",    "inner_size",      "outer_size",         "inner_position", "outer_position",
    "is_fullscreen",   "is_minimized",    "is_maximized",       "is_focused",     "is_decorated",
    "is_resizable",    "is_maximizable",  "is_minimizable",     "is_closable",    "is_visible",
    "title",           "current_monitor", "primary_monitor",    "available_monitors", "theme",
};

Error refused(std::string_view operation) {
    return Error{"window operation " + std::string(operation) + " is not allowed"};
}

}  // namespace

bool is_openable_link(std::string_view url) {
    // Matches ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+ as a JavaScript
    // regular expression would, written out by hand: std::regex recurses
    // once per character of ".+" and a long link from the page would
    // overflow the stack. The pattern holds exactly when a scheme prefix is
    // followed by a word character and then by any character that is not a
    // line terminator (".+" needs only one).
    std::size_t after_prefix = 0;
    for (const std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
        if (url.starts_with(prefix)) after_prefix = prefix.size();
    }
    if (after_prefix == 0 || url.size() < after_prefix + 2) return false;
    const auto is_word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    if (!is_word(url[after_prefix])) return false;
    const std::string_view rest = url.substr(after_prefix + 1);
    // Line terminators: LF, CR and, in UTF-8, U+2028 and U+2029.
    return !(rest.front() == '\n' || rest.front() == '\r' || rest.starts_with("\xE2\x80\xA8") ||
             rest.starts_with("\xE2\x80\xA9"));
}

Result<Json> handle_window_operation(std::string_view operation, const Json& arguments, WindowActions& actions) {
    if (operation == "window.close") {
        // {"confirmed": true}: the person chose to close during a flash.
        bool confirmed = false;
        if (arguments.is_object()) {
            const auto given = arguments.find("confirmed");
            if (given != arguments.end()) {
                if (!given->is_boolean()) return Error{"window.close takes a boolean argument `confirmed`"};
                confirmed = given->get<bool>();
            }
        }
        actions.close(confirmed);
        return Json(nullptr);
    }
    if (operation == "window.start_dragging") {
        actions.start_dragging();
        return Json(nullptr);
    }
    if (operation == "shell.open") {
        const auto url = arguments.is_object() ? arguments.find("url") : arguments.end();
        if (url == arguments.end() || !url->is_string()) {
            return Error{"shell.open needs a string argument `url`"};
        }
        const auto& link = url->get_ref<const std::string&>();
        if (!is_openable_link(link)) return Error{"shell.open refused the link " + link};
        if (auto opened = actions.open_url(link); !opened) return opened.error();
        return Json(nullptr);
    }
    if (operation == "app.name") return Json(kAppName);
    if (operation == "app.version") return Json(kAppVersion);
    if (operation == "app.shell_version") return Json(kShellVersion);
    if (operation == "notification.request_permission") return Json("denied");
    if (operation == "notification.is_permission_granted") return Json(false);
    if (operation.starts_with("window.")) {
        const std::string_view property = operation.substr(std::string_view("window.").size());
        if (std::find(kReadableProperties.begin(), kReadableProperties.end(), property) !=
            kReadableProperties.end()) {
            return actions.property(property);
        }
    }
    return refused(operation);
}

}  // namespace tolk::shell
