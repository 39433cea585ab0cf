/*
 * Serves the "tolk" scheme from a PageHost. For each request of the scheme WebKit calls
 * answer_request, which asks the host for the URI's answer. A successful answer becomes a 200
 * response with the host's content type and response_headers(); a failed one becomes a
 * G_IO_ERROR_NOT_FOUND error that carries the host's message. register_page_scheme installs this
 * handler and marks the scheme as secure and CORS-enabled.
 */
#include "shell/webkitgtk/page_scheme.hpp"

#include <string>
#include <utility>
#include <vector>

#include <libsoup/soup.h>

namespace tolk::shell::webkitgtk {
namespace {

// Every failure is reported with the not-found code, whatever the host's error was; only the
// message text differs.
void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void answer_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* host = static_cast<const PageHost*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto answer = host->answer_request(uri ? uri : "");
    if (!answer) {
        finish_with_error(request, answer.error().message);
        return;
    }

    // The body moves into GBytes without a copy; GLib frees it with the stream.
    auto* body = new std::vector<std::uint8_t>(std::move(answer->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); },
                                               body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    // A successful answer always gets status 200, since the host's answer carries no status of its
    // own.
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response_headers(*answer)) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request and the stream hold their own references, so dropping these does not end the
    // body early; the vector is deleted only when the last reference to the bytes goes.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const PageHost& host) {
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), answer_request,
                                           const_cast<PageHost*>(&host), nullptr);
    // A secure origin with CORS, so the page's module script (crossorigin)
    // and its fonts load as they would from https.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tolk::shell::webkitgtk
