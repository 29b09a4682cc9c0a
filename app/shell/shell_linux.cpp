// The window shell on Linux: one GTK 3 window holding a WebKitGTK web view.
//
// Threads: GTK and WebKit are used on the UI thread (the thread of RunShell)
// only. Bound-method calls and hooks run on threads of CallThreads; whatever
// they hand back to the page goes through postToUi. EmitEvent, AskQuestion
// and Quit may be called from any thread, also after RunShell returned (App
// keeps the pointer for the life of the process), so the shell object is
// never destroyed and turns into a no-op once closed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/shell/bridge.h"
#include "app/shell/embedded_files.h"
#include "app/shell/hidden_events.h"
#include "app/shell/lifecycle.h"
#include "app/shell/shell.h"
#include "app/shell/single_instance.h"
#include "internal/core/base/log.h"

namespace korvale {
namespace {

// Titles of the page's confirm() and alert() dialogs.
constexpr char kConfirmTitle[] = "请确认";
constexpr char kAlertTitle[] = "提示";

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

// Automation lets another local process drive the window and every bound
// method. It is only switched on for our UI tests, which set
// KORVALE_TEST_AUTOMATION=1 and point WEBKIT_INSPECTOR_SERVER at a loopback
// port for WebKitWebDriver. In every other run the inspector variable is
// removed before WebKit can read it.
bool automationRequested() {
  const char* flag = std::getenv("KORVALE_TEST_AUTOMATION");
  const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
  const bool wanted =
      flag && std::strcmp(flag, "1") == 0 && server && std::strncmp(server, "127.0.0.1:", 10) == 0;
  if (!wanted) {
    unsetenv("WEBKIT_INSPECTOR_SERVER");
    unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  return wanted;
}

// The web process paints the page with the CPU instead of through OpenGL.
// For a page of text and a few controls the GPU path buys nothing and costs
// much of the web process's memory: its GL context, the compositor's tiles
// and textures and the painting threads' buffers grow with every change of
// the page (private memory 109 MB idle and 170 MB connected with it, 59 and
// 72 MB without, against 72 MB for a bare web view: bench/results/footprint*).
// It keeps accelerated compositing, so the window's snapshots, which the
// automation takes, still work; the hardware-acceleration policy "never"
// would save a little more but WebKitGTK 2.50 then answers no snapshot.
// One painting thread instead of the engine's pool (six here): the window's
// few tiles need no more, and each extra thread kept memory of its own once
// the page had changed, about 2 MB of the web process's heap after a connect
// (bench/results/footprint-notes.txt).
//
// The page's script runs in JavaScriptCore's interpreter, without its JIT
// compilers: the page runs little script, in short bursts (a view, an event,
// a key), which the interpreter handles within a frame, while the JIT's
// compiled code, its profiles and the compilers' own pages kept 6-7 MB of
// the web process's private memory from the first connect on. With 89,241
// nodes a tab switch and a search key stay under 100 ms; sorting that list
// takes about twice as long (bench/results/footprint-notes.txt).
//
// One garbage-collector marking thread instead of one per core (up to
// eight): the page's script heap is a few megabytes, and every collection
// woke all of them, also in a hidden window (7.8 wake-ups a second after
// hiding, against 2.0 with one; bench/footprint.sh build hidden).
//
// The web process reads the variables when it starts; a value the user set
// wins.
void useLeanWebProcess() {
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  g_setenv("WEBKIT_SKIA_CPU_PAINTING_THREADS", "1", FALSE);
  g_setenv("JSC_useJIT", "0", FALSE);
  g_setenv("JSC_numberOfGCMarkers", "1", FALSE);
}

// The page's font stack names the system font first, which on macOS has
// Chinese. Linux's has none, and WebKitGTK does not know -apple-system: each
// weight of the page looked it up in vain before the family with both Latin
// and Chinese, about 12 ms of the first paint. Here that family comes first.
// An author-level sheet, more specific than the page's :root, so it wins
// whatever the order.
void useLinuxFonts(WebKitUserContentManager* content) {
  WebKitUserStyleSheet* fonts = webkit_user_style_sheet_new(
      "html:root { --font: \"Noto Sans CJK SC\", sans-serif; }",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_AUTHOR, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content, fonts);
  webkit_user_style_sheet_unref(fonts);
}

class LinuxShell final : public Shell {
 public:
  explicit LinuxShell(const ShellOptions& options)
      : options_(options),
        bridge_(options.methods),
        life_(options_, &LinuxShell::postToUiAlways, [this] { finishClose(); }) {}

  Status Run();

  void EmitEvent(const std::string& name, const std::string& payloadJson) override;
  Result<std::string> AskQuestion(const QuestionDialog& dialog) override;
  void Quit() override;
  Status CopyText(const std::string& text) override;

 private:
  // Posts `fn` to the UI thread unless the shell has closed.
  void postToUi(std::function<void()> fn);
  // Posts `fn` whatever the state; used by the shell's own threads, which are
  // joined before the final drain of the main loop.
  static void postToUiAlways(std::function<void()> fn);
  static gboolean runPosted(gpointer data);

  Status buildWindow();
  void beginClose();   // UI thread: the user (or the page) closes the window
  void finishClose();  // UI thread: destroy the window, end the main loop
  void showDialog(const QuestionDialog& dialog, const std::shared_ptr<PendingDialog>& pending);
  void runScript(const std::string& script);  // UI thread, the view present

  // Signal handlers (UI thread).
  static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void onViewClose(WebKitWebView*, gpointer self);
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer self);
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self);
  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                     gpointer self);
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self);
  static WebKitWebView* onAutomationCreateWebView(WebKitAutomationSession*, gpointer self);

  const ShellOptions options_;
  const Bridge bridge_;
  ShellLifecycle life_;
  bool automation_ = false;
  std::thread::id uiThread_;

  // UI thread only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool quitting_ = false;  // gtk_main_quit has been called
  bool hidden_ = false;    // minimised or unmapped
  HiddenEvents held_;      // any thread
  std::vector<std::pair<GtkWidget*, std::shared_ptr<PendingDialog>>> openDialogs_;
};

// --- threads --------------------------------------------------------------

gboolean LinuxShell::runPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void LinuxShell::postToUiAlways(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &LinuxShell::runPosted,
                  new std::function<void()>(std::move(fn)),
                  [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void LinuxShell::postToUi(std::function<void()> fn) {
  if (life_.Closed()) return;
  postToUiAlways(std::move(fn));
}

// --- Shell ------------------------------------------------------------------

void LinuxShell::EmitEvent(const std::string& name, const std::string& payloadJson) {
  std::string script = EventScript(name, payloadJson);
  if (held_.Hold(name, script)) return;  // the UI thread sleeps on
  postToUi([this, name, script = std::move(script)]() mutable {
    if (!view_ || held_.HoldLate(name, script)) return;
    runScript(script);
  });
}

void LinuxShell::runScript(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean LinuxShell::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* shell = static_cast<LinuxShell*>(self);
  const bool hidden =
      (event->new_window_state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) != 0;
  if (hidden == shell->hidden_) return FALSE;
  shell->hidden_ = hidden;
  Logf("窗口{}", hidden ? "已隐藏，流量数据暂停刷新" : "已显示");
  const std::string held = shell->held_.SetHidden(hidden);
  if (shell->options_.onVisibility) shell->options_.onVisibility(!hidden);
  if (shell->view_ && !held.empty()) shell->runScript(held);
  return FALSE;
}

Result<std::string> LinuxShell::AskQuestion(const QuestionDialog& dialog) {
  if (std::this_thread::get_id() == uiThread_) return Error("对话框不能在界面线程上等待");
  auto pending = life_.OpenDialog();
  if (!pending.ok()) return pending.error();
  postToUiAlways([this, dialog, pending = *pending] { showDialog(dialog, pending); });
  return (*pending)->Wait();
}

void LinuxShell::Quit() {
  postToUi([this] { finishClose(); });
}

// The clipboard belongs to the UI thread. The caller waits for it as for a
// dialog's answer, so the teardown releases it too (kWindowClosed) should
// the window go first.
Status LinuxShell::CopyText(const std::string& text) {
  if (std::this_thread::get_id() == uiThread_) return Error("剪贴板不能在界面线程上等待");
  auto pending = life_.OpenDialog();
  if (!pending.ok()) return pending.error();
  postToUiAlways([this, text, done = *pending] {
    if (!window_) {
      done->Settle(Error(kWindowClosed));
      return;
    }
    // The program serves the text to whoever pastes it for as long as it runs.
    GtkClipboard* clipboard = gtk_widget_get_clipboard(window_, GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
    done->Settle(std::string());
  });
  auto copied = (*pending)->Wait();
  if (!copied.ok()) return copied.error();
  return Status::Ok();
}

void LinuxShell::showDialog(const QuestionDialog& dialog,
                            const std::shared_ptr<PendingDialog>& pending) {
  if (!window_) {
    pending->Settle(Error(kWindowClosed));
    return;
  }
  GtkWidget* widget = gtk_message_dialog_new(
      GTK_WINDOW(window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", dialog.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s",
                                           dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  for (size_t i = 0; i < dialog.buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.buttons[i].c_str(), static_cast<gint>(i));
    if (dialog.buttons[i] == dialog.defaultButton) {
      gtk_dialog_set_default_response(GTK_DIALOG(widget), static_cast<gint>(i));
    }
  }
  struct Context {
    LinuxShell* shell;
    QuestionDialog dialog;
    std::shared_ptr<PendingDialog> pending;
  };
  auto* context = new Context{this, dialog, pending};
  g_signal_connect_data(
      widget, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* c = static_cast<Context*>(data);
        // A button gives its label; Escape or the window's close button give
        // the cancel label.
        c->pending->Settle(DialogAnswer(c->dialog, response));
        std::erase_if(c->shell->openDialogs_,
                      [&](const auto& entry) { return entry.first == GTK_WIDGET(d); });
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      context, [](gpointer data, GClosure*) { delete static_cast<Context*>(data); },
      GConnectFlags(0));
  openDialogs_.emplace_back(widget, pending);
  gtk_widget_show_all(widget);
}

// --- window -----------------------------------------------------------------

// The page is a few small local files with text and a handful of controls:
// no media, no canvas, no 3D, no history. Everything the engine would keep or
// start for such content is switched off, which keeps the web process small
// and idle between changes of the page.
void applyLeanSettings(WebKitSettings* settings) {
  // The hardware-acceleration policy stays at the engine's default: with
  // "never" WebKitGTK 2.50 answers none of the automation's window snapshots
  // (see useLeanWebProcess for what is done instead).
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);  // one page, no history
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, FALSE);
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
}

Status LinuxShell::buildWindow() {
  WebKitWebContext* context = webkit_web_context_get_default();
  // The embedded files are served from memory anyway: no resource cache.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kPageScheme, &LinuxShell::onSchemeRequest, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  if (automation_) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&LinuxShell::onAutomationStarted),
                     this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string runtime = RuntimeScript(bridge_);
  WebKitUserScript* script =
      webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  useLinuxFonts(content);
  g_signal_connect(content, "script-message-with-reply-received::korvale",
                   G_CALLBACK(&LinuxShell::onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kCallHandlerName,
                                                                         nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, kDebugBuild);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, kDebugBuild || automation_);
  applyLeanSettings(settings);

  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  const GdkRGBA background = {options_.background[0] / 255.0, options_.background[1] / 255.0,
                              options_.background[2] / 255.0, options_.background[3] / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&LinuxShell::onDecidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&LinuxShell::onCreate), this);
  g_signal_connect(view_, "close", G_CALLBACK(&LinuxShell::onViewClose), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&LinuxShell::onWebProcessTerminated),
                   this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(&LinuxShell::onScriptDialog), this);
  if (!kDebugBuild) {
    g_signal_connect(view_, "context-menu", G_CALLBACK(&LinuxShell::onContextMenu), this);
  }

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
  if (options_.minWidth > 0 || options_.minHeight > 0) {
    GdkGeometry hints{};
    hints.min_width = options_.minWidth;
    hints.min_height = options_.minHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule =
      fmt::format("window {{ background-color: rgba({},{},{},{}); }}", options_.background[0],
                  options_.background[1], options_.background[2], options_.background[3] / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&LinuxShell::onDeleteEvent), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&LinuxShell::onWindowState), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  webkit_web_view_load_uri(view_, kPageIndexUrl);
  gtk_widget_show_all(window_);
  return Status::Ok();
}

void LinuxShell::beginClose() {
  if (window_) life_.BeginClose();
}

void LinuxShell::finishClose() {
  for (auto& [widget, pending] : openDialogs_) {
    pending->Settle(Error(kWindowClosed));
    gtk_widget_destroy(widget);
  }
  openDialogs_.clear();
  if (window_) {
    gtk_widget_destroy(window_);  // also destroys the web view
    window_ = nullptr;
    view_ = nullptr;
  }
  if (!quitting_) {
    quitting_ = true;
    gtk_main_quit();
  }
}

gboolean LinuxShell::onDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  // The window stays until the before-close hook has run; it never vetoes.
  static_cast<LinuxShell*>(self)->beginClose();
  return TRUE;
}

void LinuxShell::onViewClose(WebKitWebView*, gpointer self) {
  static_cast<LinuxShell*>(self)->beginClose();
}

// --- page content -----------------------------------------------------------

void LinuxShell::onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  const EmbeddedFile* file = PageFileForUrl(webkit_uri_scheme_request_get_uri(request));
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The embedded bytes are static: the stream reads them in place.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->data.size()));
  const std::string mime(file->mimeType);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : PageResponseHeaders()) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean LinuxShell::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      if (IsPageUrl(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
        webkit_policy_decision_use(decision);
      } else {
        // The target itself is not logged: it may carry a link's secrets.
        LogLine("已拒绝页面外的导航");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;  // responses: the default (show what was loaded)
  }
}

GtkWidget* LinuxShell::onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no new windows
}

gboolean LinuxShell::onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                   WebKitHitTestResult*, gpointer) {
  return TRUE;  // no context menu (and so no "Inspect Element") outside a debug build
}

void LinuxShell::onWebProcessTerminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* shell = static_cast<LinuxShell*>(self);
  Logf("网页进程意外退出：reason={}", static_cast<int>(reason));
  if (shell->life_.MayReload()) webkit_web_view_load_uri(view, kPageIndexUrl);
}

// The page's confirm() and alert() as the shell's own question dialog, with
// 确定 and 取消 as on macOS (WebKit's would read "JavaScript - korvale://..."
// with English buttons). The dialog does not block the main loop: WebKit
// waits for webkit_script_dialog_close, which the handler's end calls, also
// when the window goes while the dialog is open. A prompt() and the
// before-unload question, which the page never asks, stay WebKit's.
gboolean LinuxShell::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* shell = static_cast<LinuxShell*>(self);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  if ((!confirm && type != WEBKIT_SCRIPT_DIALOG_ALERT) || !shell->window_) return FALSE;
  GtkWidget* widget = gtk_message_dialog_new(
      GTK_WINDOW(shell->window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(widget), confirm ? kConfirmTitle : kAlertTitle);
  gtk_dialog_add_button(GTK_DIALOG(widget), "确定", GTK_RESPONSE_OK);
  if (confirm) gtk_dialog_add_button(GTK_DIALOG(widget), "取消", GTK_RESPONSE_CANCEL);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
  webkit_script_dialog_ref(dialog);
  g_signal_connect_data(
      widget, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* answered = static_cast<WebKitScriptDialog*>(data);
        if (webkit_script_dialog_get_dialog_type(answered) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
          webkit_script_dialog_confirm_set_confirmed(answered, response == GTK_RESPONSE_OK);
        }
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      dialog,
      // Runs when the widget goes, answered or not: an unanswered confirm()
      // reads as declined.
      [](gpointer data, GClosure*) {
        auto* done = static_cast<WebKitScriptDialog*>(data);
        webkit_script_dialog_close(done);
        webkit_script_dialog_unref(done);
      },
      GConnectFlags(0));
  gtk_widget_show_all(widget);
  return TRUE;
}

// --- calls and automation ---------------------------------------------------

gboolean LinuxShell::onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                     WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<LinuxShell*>(self);
  std::string message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = text;
    g_free(text);
  }
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  const bool started = shell->life_.StartCall([shell, message, reply, js] {
    std::string answer = shell->bridge_.Dispatch(message);
    postToUiAlways([shell, answer = std::move(answer), reply, js] {
      if (shell->view_) {
        JSCValue* result = jsc_value_new_string(js, answer.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  if (!started) {
    // Only the final drain of the main loop gets here: the calls have been
    // joined and App is about to go, so no new call may start.
    JSCValue* result = jsc_value_new_string(js, RejectionReply(kWindowClosed).c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  return TRUE;
}

void LinuxShell::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "korvale");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&LinuxShell::onAutomationCreateWebView),
                   self);
}

WebKitWebView* LinuxShell::onAutomationCreateWebView(WebKitAutomationSession*, gpointer self) {
  return static_cast<LinuxShell*>(self)->view_;  // the driver gets the one window we have
}

// --- run --------------------------------------------------------------------

Status LinuxShell::Run() {
  uiThread_ = std::this_thread::get_id();
  automation_ = automationRequested();

  InstanceLock lock;
  if (!TakeInstanceLock(lock, options_.singleInstanceId)) return Status::Ok();

  useLeanWebProcess();
  if (!gtk_init_check(nullptr, nullptr)) return Error("无法打开窗口：没有可用的图形显示");
  if (Status built = buildWindow(); !built.ok()) return built;
  if (automation_) LogLine("界面自动化已开启（测试运行）");

  life_.Started(this);
  gtk_main();

  // The window is gone. From here on events are dropped and dialogs fail;
  // the shutdown hook runs on a thread of its own while this thread waits.
  life_.Teardown();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return Status::Ok();
}

}  // namespace

Status RunShell(const ShellOptions& options) {
  // Never destroyed: App may call EmitEvent from its own threads after the
  // window has gone, and the closed shell ignores it.
  static LinuxShell* shell = nullptr;  // kept reachable, on purpose
  shell = new LinuxShell(options);
  return shell->Run();
}

}  // namespace korvale
