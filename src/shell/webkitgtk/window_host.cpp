/*
 * Runs the program's single window on GTK 3 and WebKitGTK. run_window builds an undecorated,
 * fixed-size window around a web view served from the tolk scheme, connects the page bridge and
 * the policy, load and crash signals, loads the host's entry URL and runs the GTK main loop. The
 * window stays hidden until the page reports readiness through kPageReadyScript, a load fails, or
 * a timer started at the first commit fires. GtkWindowActions carries out the page's window
 * operations and reports sizes and positions multiplied by the scale factor. Closing ends the
 * process with _Exit, so gtk_main returns only when a start-up failure quits it.
 */
#include "shell/webkitgtk/window_host.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "log/log.hpp"
#include "shell/page_ready.hpp"
#include "shell/webkitgtk/page_bridge.hpp"
#include "shell/webkitgtk/page_scheme.hpp"

namespace tolk::shell::webkitgtk {
namespace {

// Closing ends the process at once; only buffered output is written first.
[[noreturn]] void end_process() {
    // _Exit runs no destructors and no atexit handlers, so the stdio buffers have to be flushed by
    // hand first.
    std::fflush(nullptr);
    std::_Exit(0);
}

// ---- GLib log records -> tolk::log ----------------------------------------

log::Level level_of(GLogLevelFlags flags) {
    // flags may carry several bits, and they are tested from most to least severe, so the most
    // severe wins. Example: WARNING together with G_LOG_FLAG_FATAL gives warn; DEBUG or no level
    // bit at all gives debug.
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::error;
    if (flags & G_LOG_LEVEL_WARNING) return log::Level::warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::info;
    return log::Level::debug;
}

GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    const log::Level level = level_of(flags);
    // A record below the enabled level is still reported as handled, so GLib does not print it
    // through a writer of its own.
    if (!log::enabled(kLogTarget, level)) return G_LOG_WRITER_HANDLED;
    // A record without GLIB_DOMAIN is labelled "GLib", and one without MESSAGE is logged with an
    // empty message.
    std::string_view domain = "GLib";
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        // A length of -1 means a NUL-terminated string.
        auto text = [&] {
            const char* value = static_cast<const char*>(fields[i].value);
            return fields[i].length < 0 ? std::string_view(value)
                                        : std::string_view(value, static_cast<std::size_t>(fields[i].length));
        };
        // If a key occurs more than once, the last occurrence wins.
        if (g_strcmp0(fields[i].key, "MESSAGE") == 0) message = text();
        if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0) domain = text();
    }
    log::write(level, kLogTarget, fmt::format("{}: {}", domain, message));
    return G_LOG_WRITER_HANDLED;
}

// ---- Window operations for the page ---------------------------------------

struct ButtonPress {
    guint button;
    gdouble x_root;
    gdouble y_root;
    guint32 time;
};

Json monitor_json(GdkMonitor* monitor) {
    // A missing monitor is reported as JSON null.
    if (monitor == nullptr) return nullptr;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // GDK geometry is in logical pixels, so each value is multiplied by the scale factor: a
    // 1920x1080 area at scale 2 is reported as 3840x2160. A monitor without a model gets a null
    // name.
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return {{"name", model ? Json(model) : Json(nullptr)},
            {"position", {{"x", area.x * scale}, {"y", area.y * scale}}},
            {"size", {{"width", area.width * scale}, {"height", area.height * scale}}},
            {"scale_factor", scale}};
}

// A close asked for (the window manager, the page): ends the process unless
// a flash runs and the close is not confirmed (shell/closing.hpp).
struct Closing {
    FlashGuard flash;
    std::shared_ptr<const HostEvents> page;

    void asked(bool confirmed) const {
        // When close_now refuses the close, nothing happens: the window stays and the process
        // keeps running.
        if (close_now(flash, *page, confirmed, kLogTarget)) end_process();
    }
};

class GtkWindowActions final : public WindowActions {
public:
    // closing_ is a reference, so the Closing must outlive the actions; run_window keeps both in
    // its own frame for the whole main loop.
    GtkWindowActions(GtkWindow* window, const Closing& closing) : window_(window), closing_(closing) {}

    // The drag starts from the press that made the page ask for it.
    void remember_press(const GdkEventButton& event) {
        // Only primary-button presses are kept, and each one replaces the last. Root coordinates
        // are stored because the move drag takes screen coordinates.
        if (event.button == GDK_BUTTON_PRIMARY) press_ = ButtonPress{event.button, event.x_root, event.y_root, event.time};
    }

    void close(bool confirmed) override { closing_.asked(confirmed); }

    void start_dragging() override {
        // Before any primary press has been seen there is nothing to drag from, and the request is
        // silently ignored.
        if (!press_) return;
        gtk_window_begin_move_drag(window_, static_cast<gint>(press_->button), static_cast<gint>(press_->x_root),
                                   static_cast<gint>(press_->y_root), press_->time);
    }

    Result<void> open_url(const std::string& url) override {
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return success();
        // The Error is built before g_clear_error, because the message text belongs to the GError
        // that call frees.
        Error failure{error ? error->message : "the link could not be opened"};
        g_clear_error(&error);
        return failure;
    }

    // Names are matched exactly, and an unknown name yields null. Before the window is realized
    // there is no GdkWindow: state is empty and the frame and origin values stay 0.
    Json property(std::string_view name) override {
        GtkWidget* widget = GTK_WIDGET(window_);
        GdkWindow* surface = gtk_widget_get_window(widget);
        const int scale = gtk_widget_get_scale_factor(widget);
        const GdkWindowState state = surface ? gdk_window_get_state(surface) : GdkWindowState{};
        auto size = [&](int width, int height) { return Json{{"width", width * scale}, {"height", height * scale}}; };
        auto position = [&](int x, int y) { return Json{{"x", x * scale}, {"y", y * scale}}; };
        GdkDisplay* display = gtk_widget_get_display(widget);

        if (name == "scale_factor") return scale;
        if (name == "inner_size") return size(gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
        if (name == "outer_size" || name == "outer_position") {
            GdkRectangle frame{};
            // Frame extents include the window manager's frame, while the inner values cover only
            // the window's own area.
            if (surface) gdk_window_get_frame_extents(surface, &frame);
            return name == "outer_size" ? size(frame.width, frame.height) : position(frame.x, frame.y);
        }
        if (name == "inner_position") {
            int x = 0, y = 0;
            if (surface) gdk_window_get_origin(surface, &x, &y);
            return position(x, y);
        }
        if (name == "is_fullscreen") return (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        if (name == "is_minimized") return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        if (name == "is_maximized") return (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        if (name == "is_focused") return gtk_window_is_active(window_) != FALSE;
        if (name == "is_decorated") return gtk_window_get_decorated(window_) != FALSE;
        if (name == "is_resizable") return gtk_window_get_resizable(window_) != FALSE;
        // The window's configuration: maximizable and minimizable (GTK has no switch for either).
        if (name == "is_maximizable" || name == "is_minimizable") return true;
        if (name == "is_closable") return gtk_window_get_deletable(window_) != FALSE;
        if (name == "is_visible") return gtk_widget_get_visible(widget) != FALSE;
        // A window without a title reports "" instead of null.
        if (name == "title") return gtk_window_get_title(window_) ? gtk_window_get_title(window_) : "";
        if (name == "current_monitor") {
            return surface ? monitor_json(gdk_display_get_monitor_at_window(display, surface)) : Json(nullptr);
        }
        if (name == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
        if (name == "available_monitors") {
            Json monitors = Json::array();
            for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
                monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
            }
            return monitors;
        }
        if (name == "theme") return prefers_dark() ? "dark" : "light";
        return nullptr;
    }

private:
    // Dark if either setting says so: the application's dark preference, or a theme name ending in
    // "-dark", such as "Adwaita-dark".
    static bool prefers_dark() {
        gboolean dark = FALSE;
        gchar* theme = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme,
                     nullptr);
        const bool dark_theme = theme != nullptr && g_str_has_suffix(theme, "-dark");
        g_free(theme);
        return dark || dark_theme;
    }

    GtkWindow* window_;
    const Closing& closing_;
    // Empty until the first primary press arrives.
    std::optional<ButtonPress> press_;
};

// ---- Web view policies ----------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    const auto* host = static_cast<const PageHost*>(data);
    // Response decisions and any other types are left to WebKit by returning FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Navigation and new windows are checked through separate host calls; a request without a URI
    // is checked as "".
    const bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? host->allow_new_window(uri ? uri : "")
                                                                                : host->allow_navigation(uri ? uri : "");
    if (allowed) return FALSE;  // WebKit's default: go ahead
    webkit_policy_decision_ignore(decision);
    // TRUE tells WebKit the decision has been made, here an ignore.
    return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // The page is granted nothing; asking for notifications answers "denied".
    static_assert(!PageHost::grant_permission());
    webkit_permission_request_deny(request);
    return TRUE;
}

// ---- The first frame is the finished page --------------------------------

// The page's readiness: shell/page_ready.hpp. The window counts the time
// to show it anyway from the moment the page's document arrived.
constexpr guint kShowAnywayMs = static_cast<guint>(kShowPageAnyway.count());

// What run() watches while the window starts.
struct StartState {
    // page_committed turns true at the first commit; show_anyway holds the timer's source id, or 0
    // when no timer is pending; failure is set only when the web process ends before that commit.
    GtkWindow* window = nullptr;
    bool page_committed = false;
    bool shown = false;
    guint show_anyway = 0;
    std::optional<std::string> failure;
};

// The window appears once, when its page is ready to be drawn in full (or
// at the latest kShowAnywayMs after the page's document arrived).
void show_window(StartState& start) {
    // The readiness callback, the timer and a load failure can all call this function, and the
    // flag keeps the window from being shown more than once.
    if (start.shown) return;
    start.shown = true;
    // Removing the pending timer keeps it from firing and logging its warning after the window is
    // already up.
    if (start.show_anyway != 0) g_source_remove(start.show_anyway);
    start.show_anyway = 0;
    gtk_widget_show_all(GTK_WIDGET(start.window));
    gtk_window_present(start.window);
}

// Between the window's appearing and the web view's first picture, the
// window shows its own background and the view's: both take the page's
// background colour (when it is opaque), so that moment looks like the
// page's backdrop and not like an empty window.
void take_page_background(GtkWindow* window, WebKitWebView* view, const char* colour) {
    GdkRGBA rgba;
    // A missing, unparsable or translucent colour (alpha below 1, such as "rgba(0,0,0,0.5)")
    // leaves both backgrounds as they are.
    if (colour == nullptr || !gdk_rgba_parse(&rgba, colour) || rgba.alpha < 1.0) return;
    webkit_web_view_set_background_color(view, &rgba);
    gchar* text = gdk_rgba_to_string(&rgba);
    // The doubled braces are fmt escapes for literal CSS braces. Example: "#202020" becomes
    // "window { background-color: rgb(32,32,32); }".
    const std::string css = fmt::format("window {{ background-color: {}; }}", text);
    g_free(text);
    GtkCssProvider* provider = gtk_css_provider_new();
    if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr)) {
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    // The style context keeps its own reference to the provider.
    g_object_unref(provider);
}

void on_page_ready(GObject* view, GAsyncResult* result, gpointer data) {
    auto* start = static_cast<StartState*>(data);
    GError* error = nullptr;
    // On error the value may be null. The error is only logged, and the window is shown below in
    // either case.
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (error != nullptr) {
        log::warn(kLogTarget, "the page's readiness is unknown: {}", error->message);
        g_error_free(error);
    }
    // The colour is only applied while the window is still hidden, since it only matters for the
    // moment before the first picture.
    if (value != nullptr && jsc_value_is_string(value) && !start->shown) {
        gchar* colour = jsc_value_to_string(value);
        take_page_background(start->window, WEBKIT_WEB_VIEW(view), colour);
        g_free(colour);
    }
    if (value != nullptr) g_object_unref(value);
    log::debug(kLogTarget, "the page is ready to be drawn: the window is shown");
    show_window(*start);
}

gboolean show_anyway(gpointer data) {
    auto* start = static_cast<StartState*>(data);
    // Reset first, so show_window does not try to remove this source while it is being dispatched;
    // returning G_SOURCE_REMOVE ends it anyway.
    start->show_anyway = 0;
    log::warn(kLogTarget, "the page was not ready within {} ms; the window is shown all the same", kShowAnywayMs);
    show_window(*start);
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* start = static_cast<StartState*>(data);
    // Only the first commit starts the timer, so the fallback counts from the arrival of the first
    // document and not from later navigations.
    if (event == WEBKIT_LOAD_COMMITTED && !start->page_committed) {
        start->page_committed = true;
        if (!start->shown) start->show_anyway = g_timeout_add(kShowAnywayMs, show_anyway, start);
    }
    // The readiness script is started on every finished load until the window is shown; its result
    // arrives in on_page_ready with this StartState.
    if (event != WEBKIT_LOAD_FINISHED || start->shown) return;
    log::debug(kLogTarget, "the page has loaded: waiting for its fonts and pictures");
    const std::string script(kPageReadyScript);
    webkit_web_view_call_async_javascript_function(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                   nullptr, nullptr, nullptr, on_page_ready, start);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    log::error(kLogTarget, "loading {} failed: {}", uri ? uri : "(none)", error ? error->message : "unknown error");
    // The window is shown at once so that a failed load is visible and not hidden; FALSE leaves
    // WebKit's own handling in place.
    show_window(*static_cast<StartState*>(data));
    return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* start = static_cast<StartState*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED            ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                       : "was terminated";
    // Before the first commit, the failure is recorded and the main loop quit, which makes
    // run_window return it as an error. After that, the crash is only logged.
    if (!start->page_committed) {
        // The web view never came up: a start-up failure.
        start->failure = fmt::format("the web view's process {} before the page loaded", why);
        gtk_main_quit();
        return;
    }
    log::error(kLogTarget, "the web view's process {}", why);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer actions) {
    // This press is the one start_dragging later uses, when the page asks to move the window.
    static_cast<GtkWindowActions*>(actions)->remember_press(*event);
    return FALSE;  // the page gets the press as usual
}

void set_icon(GtkWindow* window, std::span<const std::uint8_t> png) {
    // Without icon data no icon is set and no warning is logged.
    if (png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    GError* error = nullptr;
    if (loader != nullptr && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
        gdk_pixbuf_loader_close(loader, &error)) {
        gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader));
    } else {
        log::warn(kLogTarget, "the window icon could not be read: {}", error ? error->message : "no PNG loader");
        // The loader is closed on the failure path too, so it is not finalized while still open.
        if (loader != nullptr) gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_clear_error(&error);
    if (loader != nullptr) g_object_unref(loader);
}

WebKitWebContext* make_web_context(const WindowSettings& settings, const PageHost& host) {
    // The data and cache folders are data_folder under the user's XDG data and cache directories,
    // for example ~/.local/share/<data_folder>.
    gchar* data_dir = g_build_filename(g_get_user_data_dir(), settings.data_folder.c_str(), nullptr);
    gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), settings.data_folder.c_str(), nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                     "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The scheme is registered before any view uses this context, so the first load can already be
    // answered.
    register_page_scheme(context, host);
    return context;
}

}  // namespace

void route_glib_logging() {
    // The static initializer installs the writer only on the first call, since GLib accepts a
    // writer function only once per process.
    static const bool routed = [] {
        g_log_set_writer_func(write_glib_record, nullptr, nullptr);
        return true;
    }();
    (void)routed;
}

}  // namespace tolk::shell::webkitgtk

namespace tolk::shell {

using namespace webkitgtk;

Result<void> run_window(const WindowSettings& settings, CommandHandler commands) {
    route_glib_logging();
    // The error names both display variables, for example: cannot open a display (DISPLAY unset,
    // WAYLAND_DISPLAY unset).
    if (!gtk_init_check(nullptr, nullptr)) {
        auto shown = [](const char* name) {
            const char* value = g_getenv(name);
            return value ? fmt::format("{}=\"{}\"", name, value) : fmt::format("{} unset", name);
        };
        return Error{fmt::format("cannot open a display ({}, {})", shown("DISPLAY"), shown("WAYLAND_DISPLAY"))};
    }

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    set_icon(window, settings.icon_png);
    // Lives as long as the window: this function does not return while it is up.
    const auto host_events = settings.host_events ? settings.host_events : std::make_shared<HostEvents>();
    const Closing closing{settings.flash, host_events};
    // The window manager's close (its button, Alt+F4): handled here, the
    // window is never destroyed by it.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         // Returning TRUE stops GTK's default handler, which would destroy the
                         // window.
                         static_cast<const Closing*>(data)->asked(false);
                         return TRUE;
                     }),
                     const_cast<Closing*>(&closing));

    // actions, closing, host and start are locals that signal handlers point to. This is sound
    // only because the frame stays alive until gtk_main returns.
    GtkWindowActions actions(window, closing);
    auto page_view = std::make_shared<GtkPageView>();
    PageHost host({std::string(kPageOrigin), settings.assets, kLogTarget}, std::move(commands), actions, page_view);
    host_events->connect(host.window());

    WebKitWebContext* context = make_web_context(settings, host);
    GtkWidget* view_widget = webkit_web_view_new_with_context(context);
    g_object_unref(context);  // the view keeps it
    if (view_widget == nullptr) return Error{"the web view could not be created"};
    WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
    // A non-resizable GTK window takes the size its content asks for.
    gtk_widget_set_size_request(view_widget, settings.width, settings.height);
    gtk_container_add(GTK_CONTAINER(window), view_widget);

    StartState start;
    start.window = window;
    // The page view is attached before the bridge is installed and the page loaded, so deliver
    // works from the page's first message onward.
    page_view->attach(view);
    install_page_bridge(view, host);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &host);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &start);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &start);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &start);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), &actions);

    // Loading starts only after every signal is connected, so the first commit and finish are not
    // missed.
    webkit_web_view_load_uri(view, host.entry_url().c_str());
    // Shown by on_page_ready once the page is ready to be drawn in full.
    gtk_main();

    // Only a start-up failure quits the loop; closing ends the process.
    gtk_widget_destroy(GTK_WIDGET(window));
    // A failure is present only when on_web_process_terminated quit the loop before the page's
    // first commit.
    if (start.failure) return Error{*start.failure};
    return success();
}

// Standard error is where a Linux program reports; nothing more to show.
void tell_start_failure(const Error&) {}

}  // namespace tolk::shell
