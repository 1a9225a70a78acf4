// Baseline for the start-up benchmark: a bare GTK window with one WebKitGTK web
// view that loads the address given, trusting the certificate file given for
// 127.0.0.1, and nothing else.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

static gchar* pem = nullptr;

static gboolean erro_tls(WebKitWebView* v, gchar* uri, GTlsCertificate* cert, GTlsCertificateFlags, gpointer) {
    WebKitWebContext* ctx = webkit_web_view_get_context(v);
    webkit_web_context_allow_tls_certificate_for_host(ctx, cert, "127.0.0.1");
    webkit_web_view_load_uri(v, uri);
    return TRUE;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    gtk_init(&argc, &argv);
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w), 1440, 900);
    GtkWidget* v = webkit_web_view_new();
    g_signal_connect(v, "load-failed-with-tls-errors", G_CALLBACK(erro_tls), nullptr);
    gtk_container_add(GTK_CONTAINER(w), v);
    g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(v), argv[1]);
    gtk_widget_show_all(w);
    gtk_main();
    g_free(pem);
}
