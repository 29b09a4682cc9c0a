// The yardstick for the window's memory: a bare WebKitGTK window of a given
// size showing one local HTML file, with the engine's default settings and a
// default web context. bench/footprint.sh measures it beside korvale's
// window under the same X server.
//
//   bare_window WIDTH HEIGHT FILE
//
// Prints "loaded" on standard output once the page has finished loading;
// ends on SIGTERM or SIGINT, or when the window is closed. With
// BARE_WINDOW_AUTOMATION=1 and WEBKIT_INSPECTOR_SERVER set, a WebDriver
// session may attach, as it does to korvale's window under test, so both can
// be measured with the same automation in place.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static WebKitWebView* view;

static void onLoadChanged(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
  (void)web_view;
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) {
    puts("loaded");
    fflush(stdout);
  }
}

static gboolean onSignal(gpointer data) {
  (void)data;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

static WebKitWebView* onCreateWebView(WebKitAutomationSession* session, gpointer data) {
  (void)session;
  (void)data;
  return view;
}

static void onAutomationStarted(WebKitWebContext* context, WebKitAutomationSession* session,
                                gpointer data) {
  (void)context;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare_window");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onCreateWebView), data);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: bare_window WIDTH HEIGHT FILE\n");
    return 2;
  }
  const int width = atoi(argv[1]);
  const int height = atoi(argv[2]);
  if (width <= 0 || height <= 0) {
    fprintf(stderr, "bare_window: bad size %s x %s\n", argv[1], argv[2]);
    return 2;
  }
  GError* error = NULL;
  gchar* uri = g_filename_to_uri(argv[3], NULL, &error);
  if (!uri) {
    fprintf(stderr, "bare_window: %s\n", error->message);
    g_error_free(error);
    return 2;
  }
  if (!gtk_init_check(NULL, NULL)) {
    fprintf(stderr, "bare_window: no display\n");
    return 1;
  }
  const char* automation = getenv("BARE_WINDOW_AUTOMATION");
  const gboolean automated = automation && strcmp(automation, "1") == 0;
  WebKitWebContext* context = webkit_web_context_get_default();
  if (automated) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), NULL);
  }
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "is-controlled-by-automation", automated, NULL));
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_title(GTK_WINDOW(window), "bare_window");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_unix_signal_add(SIGTERM, onSignal, NULL);
  g_unix_signal_add(SIGINT, onSignal, NULL);

  webkit_web_view_load_uri(view, uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
