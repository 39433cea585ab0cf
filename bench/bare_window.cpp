// The yardstick of the first-frame benchmark: a bare WebKitGTK window as a
// program usually opens one: an undecorated, fixed 800 x 405 window with a
// web view on a trivial page, shown at once.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kTrivialPage =
    "<!doctype html><html><body style=\"margin:0;background:#0c0c0c;color:#fff;font:24px sans-serif\">"
    "<p>TOLK</p></body></html>";

}  // namespace

int main() {
    if (!gtk_init_check(nullptr, nullptr)) return 101;
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, "bare");
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_widget_set_size_request(view, 800, 405);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kTrivialPage, nullptr);
    gtk_widget_show_all(GTK_WIDGET(window));
    gtk_main();
    return 0;
}
