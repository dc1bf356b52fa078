// qbrowser: a small browser that hosts the deployment control in its pages.
//
//   qbrowser --ca ROOTS.pem [--module libquillan.so] [--snapshot FILE.png]
//            [--until-title TEXT [--then close|minimize]] [--timeout SECONDS]
//            [--snapshot-at TEXT=FILE.png]... [--act-at TEXT=ACTION]... URL
//   qbrowser URL   (started by a page's launch by address: the roots of the
//                   qbrowser that started it, from QBROWSER_CA)
//
// A GTK window with one web view, on an ephemeral profile (nothing is kept
// between runs). TLS: only the roots in --ca are trusted. A certificate the
// engine refuses is checked against them and, when it verifies for the host,
// allowed for that host and the page loaded again; every main-frame
// certificate the engine accepted is checked again against the same roots
// when the load commits (a root the system trusts counts for nothing). Only
// then does the page's web process hear "qbrowser-trusted" with the checked
// address, and only then are its controls created (qbrowser_ext.cpp).
//
// Output, one line each on standard output: "title: <text>" whenever the
// page's title changes, "tls-refused: <address>" (exit 3), "load-failed:
// <address>: <error>". With --until-title the program ends when the title
// contains TEXT: it first writes the snapshot of the web view (--snapshot)
// and exits 0; after --timeout seconds (default 60) it exits 2. With --then
// it instead closes or minimises the window, as the user would, and ends
// when the page has answered ("close: ...", "minimize: seen by the page").
// Each --snapshot-at writes the web view's snapshot to FILE.png the first
// time the title contains TEXT and goes on ("snapshot: FILE.png", or
// "snapshot-failed: FILE.png"). Each --act-at does ACTION, as the user
// would, the first time the title contains TEXT and goes on: "close" closes
// the window (as --then close, without ending on a cancelled close),
// "tray-disconnect" picks Disconnect in the menu of the control's tray icon
// ("tray: clicked", or "tray: no icon").
//
// The browser window: closing it asks the page first ("qbrowser-close"; the
// control's hooks decide) and the window stays until the answer comes
// ("close: goes on", then the program ends, or "close: cancelled"). A close
// the control itself asks for (its tray menu's Disconnect) comes as
// "qbrowser-closed" once the control has ended: "close: goes on" and the
// program ends.
// Minimising and restoring it tell the page ("qbrowser-minimize"). What the
// control does to its browser window comes back as "qbrowser-show" with a
// show command: the window is hidden, minimised or shown again ("window: N").
//
// "The process's own executable" for the control in the web process is
// this program: its path goes to the extension in the initialisation data,
// so a page's launch by address starts a new qbrowser with the address.
//
// The web process is kept for the page's life: the back-forward cache is
// off, and cross-site process swapping is turned off where the engine
// offers it as a feature, so a live control is never left in a suspended
// process.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
// GTK and the engine keep caches to the end of the process.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

struct Browser {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  GTlsDatabase* roots = nullptr;
  std::string until_title;
  std::string snapshot;
  std::string then;
  bool closing = false;
  bool iconified = false;
  int exit_code = 2;
  bool finishing = false;
};
Browser g_browser;

// The --snapshot-at requests: a snapshot when the title first contains the text.
struct TitleSnapshot {
  std::string text;
  std::string file;
  bool taken = false;
};
std::vector<TitleSnapshot> g_title_snapshots;

// The --act-at requests: the user's action when the title first contains the text.
struct TitleAction {
  std::string text;
  std::string action;
  bool done = false;
};
std::vector<TitleAction> g_title_actions;
constexpr guint32 kTrayDisconnect = 0x8001;  // the tray menu's "&Disconnect"

void finish(int code) {
  g_browser.exit_code = code;
  gtk_main_quit();
}

// True when `cert` (with its issuers) verifies for the host of `uri` under our roots only.
bool verified_by_our_roots(GTlsCertificate* cert, const char* uri) {
  if (!cert || !uri) return false;
  GError* error = nullptr;
  GSocketConnectable* identity = g_network_address_parse_uri(uri, 443, &error);
  if (!identity) {
    g_clear_error(&error);
    return false;
  }
  GTlsCertificateFlags flags = g_tls_database_verify_chain(g_browser.roots, cert, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                                           identity, nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
  g_clear_error(&error);
  g_object_unref(identity);
  return flags == 0;
}

gboolean on_tls_errors(WebKitWebView*, const char* uri, GTlsCertificate* cert, GTlsCertificateFlags, gpointer) {
  static std::string allowed_for;
  if (verified_by_our_roots(cert, uri) && allowed_for != uri) {
    allowed_for = uri;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed) {
      webkit_web_context_allow_tls_certificate_for_host(g_browser.context, cert, g_uri_get_host(parsed));
      g_uri_unref(parsed);
      // Loaded again once the engine has finished with the failed load.
      g_idle_add(
          +[](gpointer p) {
            webkit_web_view_load_uri(g_browser.view, static_cast<char*>(p));
            g_free(p);
            return G_SOURCE_REMOVE;
          },
          g_strdup(uri));
      return TRUE;
    }
  }
  std::printf("tls-refused: %s\n", uri);
  std::fflush(stdout);
  finish(3);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || g_ascii_strncasecmp(uri, "https:", 6) != 0) return;  // no control is trusted off https
  GTlsCertificate* cert = nullptr;
  GTlsCertificateFlags errors;
  if (!webkit_web_view_get_tls_info(view, &cert, &errors) || !verified_by_our_roots(cert, uri)) {
    webkit_web_view_stop_loading(view);
    std::printf("tls-refused: %s\n", uri);
    std::fflush(stdout);
    finish(3);
    return;
  }
  webkit_web_view_send_message_to_page(view, webkit_user_message_new("qbrowser-trusted", g_variant_new_string(uri)),
                                       nullptr, nullptr, nullptr);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer) {
  std::printf("load-failed: %s: %s\n", uri, error ? error->message : "");
  std::fflush(stdout);
  return FALSE;
}

void on_close_answer(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  WebKitUserMessage* answer = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  bool goes_on = true;  // no page to ask (no extension, no control): the window closes
  if (answer) {
    GVariant* p = webkit_user_message_get_parameters(answer);
    if (p && g_variant_is_of_type(p, G_VARIANT_TYPE_BOOLEAN)) goes_on = g_variant_get_boolean(p);
    g_object_unref(answer);
  }
  g_clear_error(&error);
  g_browser.closing = false;
  std::printf("close: %s\n", goes_on ? "goes on" : "cancelled");
  std::fflush(stdout);
  if (goes_on) finish(0);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) {
  if (!g_browser.closing) {
    g_browser.closing = true;
    webkit_web_view_send_message_to_page(g_browser.view, webkit_user_message_new("qbrowser-close", nullptr), nullptr,
                                         on_close_answer, nullptr);
  }
  return TRUE;  // the window stays until the page answers
}

void on_minimize_answer(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  WebKitUserMessage* answer = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::printf("minimize: %s\n", answer ? "seen by the page" : "no page");
  std::fflush(stdout);
  if (answer) g_object_unref(answer);
  g_clear_error(&error);
  if (g_browser.then == "minimize") finish(0);
}

void tell_minimized(bool minimized) {
  g_browser.iconified = minimized;
  webkit_web_view_send_message_to_page(g_browser.view,
                                       webkit_user_message_new("qbrowser-minimize", g_variant_new_boolean(minimized)),
                                       nullptr, on_minimize_answer, nullptr);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer) {
  if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
    bool now = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (now != g_browser.iconified) tell_minimized(now);
  }
  return FALSE;
}

void on_tray_answer(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  WebKitUserMessage* answer = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  bool clicked = false;
  if (answer) {
    GVariant* p = webkit_user_message_get_parameters(answer);
    clicked = p && g_variant_is_of_type(p, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(p);
    g_object_unref(answer);
  }
  g_clear_error(&error);
  std::printf("tray: %s\n", clicked ? "clicked" : "no icon");
  std::fflush(stdout);
}

// The user picks a command in the menu of the control's tray icon (the
// notification area is the control's stand-in, in the web process).
void tray_pick(guint32 command) {
  webkit_web_view_send_message_to_page(g_browser.view,
                                       webkit_user_message_new("qbrowser-tray-menu", g_variant_new_uint32(command)),
                                       nullptr, on_tray_answer, nullptr);
}

// The control's show commands for its browser window, and its own close.
gboolean on_page_message(WebKitWebView*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "qbrowser-closed") == 0) {
    std::printf("close: goes on\n");
    std::fflush(stdout);
    finish(0);
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), "qbrowser-show") != 0) return FALSE;
  GVariant* p = webkit_user_message_get_parameters(message);
  if (!p || !g_variant_is_of_type(p, G_VARIANT_TYPE_INT32)) return TRUE;
  int command = g_variant_get_int32(p);
  std::printf("window: %d\n", command);
  std::fflush(stdout);
  GtkWindow* w = GTK_WINDOW(g_browser.window);
  if (command == 0) {
    gtk_widget_hide(g_browser.window);
  } else if (command == 2 || command == 6 || command == 7) {
    g_browser.iconified = true;
    gtk_window_iconify(w);
  } else {
    g_browser.iconified = false;
    gtk_widget_show(g_browser.window);
    gtk_window_deiconify(w);
    gtk_window_present(w);
  }
  return TRUE;
}

// After --until-title: what the user does next.
void then_act() {
  if (g_browser.then == "close") {
    on_delete(nullptr, nullptr, nullptr);
  } else if (g_browser.then == "minimize") {
    // Without a window manager iconify may do nothing: the page hears it all the same.
    gtk_window_iconify(GTK_WINDOW(g_browser.window));
    if (!g_browser.iconified) tell_minimized(true);
  } else {
    finish(0);
  }
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    std::fprintf(stderr, "qbrowser: snapshot failed: %s\n", error ? error->message : "");
    g_clear_error(&error);
    finish(4);
    return;
  }
  cairo_status_t status = cairo_surface_write_to_png(surface, g_browser.snapshot.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "qbrowser: cannot write %s\n", g_browser.snapshot.c_str());
    finish(4);
    return;
  }
  then_act();
}

void on_title_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  const auto* request = static_cast<const TitleSnapshot*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  bool ok = surface && cairo_surface_write_to_png(surface, request->file.c_str()) == CAIRO_STATUS_SUCCESS;
  if (surface) cairo_surface_destroy(surface);
  if (!ok) std::fprintf(stderr, "qbrowser: snapshot %s failed: %s\n", request->file.c_str(), error ? error->message : "");
  g_clear_error(&error);
  std::printf("%s: %s\n", ok ? "snapshot" : "snapshot-failed", request->file.c_str());
  std::fflush(stdout);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  std::printf("title: %s\n", title ? title : "");
  std::fflush(stdout);
  for (TitleSnapshot& s : g_title_snapshots) {
    if (s.taken || !title || !std::strstr(title, s.text.c_str())) continue;
    s.taken = true;
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_title_snapshot, &s);
  }
  for (TitleAction& a : g_title_actions) {
    if (a.done || !title || !std::strstr(title, a.text.c_str())) continue;
    a.done = true;
    if (a.action == "close") on_delete(nullptr, nullptr, nullptr);
    else if (a.action == "tray-disconnect") tray_pick(kTrayDisconnect);
  }
  if (g_browser.finishing || g_browser.until_title.empty() || !title || !std::strstr(title, g_browser.until_title.c_str()))
    return;
  g_browser.finishing = true;
  if (g_browser.snapshot.empty()) {
    then_act();
    return;
  }
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot,
                               nullptr);
}

// The window's title follows the page's, as a browser's does.
void on_title_to_window(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  std::string text = title && *title ? std::string(title) + " - Quillan Browser" : "Quillan Browser";
  gtk_window_set_title(GTK_WINDOW(g_browser.window), text.c_str());
}

gboolean on_timeout(gpointer) {
  std::fprintf(stderr, "qbrowser: time-out\n");
  finish(2);
  return G_SOURCE_REMOVE;
}

void turn_off_process_swap(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(f);
    if (id && std::strstr(id, "ProcessSwapOnCrossSiteNavigation")) webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
}

#if defined(__SANITIZE_ADDRESS__)
// The control and the extension are built with the sanitizer: its runtime
// must come first in the web process too.
void preload_sanitizer_runtime() {
  Dl_info info;
  void* sym = dlsym(RTLD_DEFAULT, "__asan_init");
  if (sym && dladdr(sym, &info) && info.dli_fname) setenv("LD_PRELOAD", info.dli_fname, 1);
  setenv("ASAN_OPTIONS", "detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:detect_odr_violation=0", 0);
}
#endif

// The program's own image, which the web process extension reports as the
// process's program to the control (so that a launch by address starts
// this browser, not the engine's web process).
std::string own_program() {
  gchar* path = g_file_read_link("/proc/self/exe", nullptr);
  std::string out = path ? path : "";
  g_free(path);
  return out;
}

// The roots: --ca, or else those of the qbrowser whose page started this
// one (a launch by address passes only the address). Handed on to the
// programs this one starts through QBROWSER_CA.
bool settle_roots(std::string* ca) {
  if (ca->empty()) {
    const char* inherited = std::getenv("QBROWSER_CA");
    if (!inherited || !*inherited) return false;
    *ca = inherited;
  }
  gchar* absolute = g_canonicalize_filename(ca->c_str(), nullptr);
  setenv("QBROWSER_CA", absolute, 1);
  g_free(absolute);
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: qbrowser --ca ROOTS.pem [--module PATH] [--snapshot FILE.png] [--until-title TEXT] "
               "[--then close|minimize] [--timeout SECONDS] [--snapshot-at TEXT=FILE.png]... "
               "[--act-at TEXT=close|tray-disconnect]... URL\n"
               "       qbrowser URL   (the roots from QBROWSER_CA, as a launch by address starts it)\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ca, module, url;
  int timeout = 60;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--ca" && (v = value())) ca = v;
    else if (a == "--module" && (v = value())) module = v;
    else if (a == "--snapshot" && (v = value())) g_browser.snapshot = v;
    else if (a == "--until-title" && (v = value())) g_browser.until_title = v;
    else if (a == "--timeout" && (v = value())) timeout = std::atoi(v);
    else if (a == "--then" && (v = value())) g_browser.then = v;
    else if (a == "--snapshot-at" && (v = value()) && std::strchr(v, '=') && *v != '=') {
      const char* eq = std::strchr(v, '=');
      g_title_snapshots.push_back({std::string(v, eq), eq + 1});
    }
    else if (a == "--act-at" && (v = value()) && std::strchr(v, '=') && *v != '=') {
      const char* eq = std::strchr(v, '=');
      std::string action = eq + 1;
      if (action != "close" && action != "tray-disconnect") return usage();
      g_title_actions.push_back({std::string(v, eq), action});
    }
    else if (!a.empty() && a[0] != '-' && url.empty()) url = a;
    else return usage();
  }
  if (!settle_roots(&ca) || url.empty() || timeout <= 0) return usage();
  if (!g_browser.then.empty() && g_browser.then != "close" && g_browser.then != "minimize") return usage();
#if defined(__SANITIZE_ADDRESS__)
  preload_sanitizer_runtime();
#endif
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "qbrowser: no display\n");
    return 5;
  }
  GError* error = nullptr;
  gchar* ca_path = g_canonicalize_filename(ca.c_str(), nullptr);  // the database wants an absolute path
  g_browser.roots = g_tls_file_database_new(ca_path, &error);
  g_free(ca_path);
  if (!g_browser.roots) {
    std::fprintf(stderr, "qbrowser: cannot read the roots %s: %s\n", ca.c_str(), error ? error->message : "");
    return 64;
  }

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  webkit_website_data_manager_set_tls_errors_policy(data, WEBKIT_TLS_ERRORS_POLICY_FAIL);
  g_browser.context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  webkit_web_context_set_cache_model(g_browser.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const char* ext_dir = std::getenv("QBROWSER_EXTENSION_DIR");
  webkit_web_context_set_web_extensions_directory(g_browser.context, ext_dir ? ext_dir : QBROWSER_EXTENSION_DIR);
  webkit_web_context_set_web_extensions_initialization_user_data(
      g_browser.context, g_variant_new("(ss)", module.c_str(), own_program().c_str()));

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_page_cache(settings, FALSE);
  turn_off_process_swap(settings);
  g_browser.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_browser.context, "settings",
                                                settings, nullptr));
  g_signal_connect(g_browser.view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), nullptr);
  g_signal_connect(g_browser.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(g_browser.view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(g_browser.view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                     std::printf("web-process-ended: %d\n", static_cast<int>(reason));
                     std::fflush(stdout);
                   }),
                   nullptr);
  g_signal_connect(g_browser.view, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  g_signal_connect(g_browser.view, "notify::title", G_CALLBACK(on_title), nullptr);

  g_browser.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_browser.window), "Quillan Browser");
  gtk_window_set_default_size(GTK_WINDOW(g_browser.window), 800, 600);
  gtk_container_add(GTK_CONTAINER(g_browser.window), GTK_WIDGET(g_browser.view));
  g_signal_connect(g_browser.window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(g_browser.window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
  g_signal_connect(g_browser.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { finish(0); }), nullptr);
  g_signal_connect(g_browser.view, "notify::title", G_CALLBACK(on_title_to_window), nullptr);
  gtk_widget_show_all(g_browser.window);

  g_timeout_add_seconds(static_cast<guint>(timeout), on_timeout, nullptr);
  webkit_web_view_load_uri(g_browser.view, url.c_str());
  gtk_main();
  return g_browser.exit_code;
}
