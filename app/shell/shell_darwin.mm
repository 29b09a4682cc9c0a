// The window shell on macOS 11+: one NSWindow holding a WKWebView.
//
// Threads as on Linux (shell_linux.cpp): AppKit and WebKit on the main
// thread only; calls and hooks on the threads of ShellLifecycle
// (lifecycle.h, which holds everything that is not AppKit or WebKit);
// results back through dispatch_async to the main queue. The shell object is
// never destroyed, so App may still call it (as a no-op) after the window
// has gone.
//
// Quitting (the menu, Cmd-Q, the Dock, log-out, shutdown, the page, the
// window's close button) always goes through -terminate: and
// applicationShouldTerminate:, which answers NSTerminateLater: the teardown
// runs off the main thread, so AppKit keeps serving the Dock and loginwindow,
// with a deadline for calls still under way; then the shell replies and
// AppKit ends the process.
//
// Written against the AppKit and WebKit documentation; it has not been
// compiled or run on a Mac yet.
#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/bridge.h"
#include "app/shell/embedded_files.h"
#include "app/shell/hidden_events.h"
#include "app/shell/lifecycle.h"
#include "app/shell/shell.h"
#include "app/shell/single_instance.h"
#include "internal/core/base/log.h"

namespace korvale {
class DarwinShell;
}

namespace {

NSString* const kAboutMessage = @"轻量代理客户端（sing-box）";
// How long a quit waits for calls under way (an install may take minutes)
// before the process ends without them: loginwindow gives up on a log-out
// whose applications take much longer.
constexpr std::chrono::seconds kQuitCallDeadline{5};
// The Escape key's code, for a cancel button that is also the default one.
constexpr unsigned short kEscapeKeyCode = 53;

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

NSString* ns(const std::string& s) { return [NSString stringWithUTF8String:s.c_str()] ?: @""; }

NSString* pageIndexURL() { return [NSString stringWithUTF8String:korvale::kPageIndexUrl]; }

}  // namespace

// A web view without a context menu outside a debug build.
@interface KVWebView : WKWebView
@end

@interface KVDelegate : NSObject <NSApplicationDelegate,
                                  NSWindowDelegate,
                                  WKNavigationDelegate,
                                  WKUIDelegate,
                                  WKURLSchemeHandler,
                                  WKScriptMessageHandlerWithReply>
@property(nonatomic, assign) korvale::DarwinShell* shell;
@end

namespace korvale {

class DarwinShell final : public Shell {
 public:
  explicit DarwinShell(const ShellOptions& options)
      : options_(options),
        bridge_(options.methods),
        life_(
            options_,
            [](std::function<void()> fn) {
              dispatch_async(dispatch_get_main_queue(), ^{
                fn();
              });
            },
            [this] { finishClose(); }) {}

  Status Run();
  void EmitEvent(const std::string& name, const std::string& payloadJson) override;
  Result<std::string> AskQuestion(const QuestionDialog& dialog) override;
  void Quit() override;
  Status CopyText(const std::string& text) override;

  // Main thread.
  void beginClose();
  void finishClose();  // the window goes, then the application terminates
  NSApplicationTerminateReply shouldTerminate();
  void handleCall(NSString* body, void (^reply)(id, NSString*));
  bool mayReload() { return life_.MayReload(); }
  // The window became hidden (minimised or fully covered) or visible again:
  // tells the application once per change.
  void occlusionChanged();
  NSWindow* window() const { return window_; }

 private:
  void runScript(const std::string& script);  // main thread, the view present
  void buildMenu();
  void buildWindow();
  void showDialog(const QuestionDialog& dialog, std::shared_ptr<PendingDialog> pending);
  void closeWindow();

  const ShellOptions options_;
  const Bridge bridge_;
  ShellLifecycle life_;
  KVDelegate* delegate_ = nil;

  // Main thread only.
  NSWindow* window_ = nil;
  KVWebView* view_ = nil;
  bool terminating_ = false;
  bool shown_ = true;
  std::vector<std::shared_ptr<PendingDialog>> openDialogs_;
  HiddenEvents held_;  // any thread
};

}  // namespace korvale

@implementation KVWebView
- (void)willOpenMenu:(NSMenu*)menu withEvent:(NSEvent*)event {
  if (!kDebugBuild) [menu removeAllItems];
  [super willOpenMenu:menu withEvent:event];
}
@end

@implementation KVDelegate

// --- application and window ---

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  // Before this the application is not ready to become active.
  [NSApp activateIgnoringOtherApps:YES];
}

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  return self.shell->shouldTerminate();
}

- (BOOL)windowShouldClose:(NSWindow*)window {
  self.shell->beginClose();  // the window goes once the before-close hook has run
  return NO;
}

- (void)windowDidChangeOcclusionState:(NSNotification*)notification {
  self.shell->occlusionChanged();
}

- (void)quitFromMenu:(id)sender {
  [NSApp terminate:nil];
}

- (void)showAbout:(id)sender {
  NSImage* noIcon = [[NSImage alloc] initWithSize:NSMakeSize(1, 1)];
  NSAttributedString* credits = [[NSAttributedString alloc] initWithString:kAboutMessage];
  [NSApp orderFrontStandardAboutPanelWithOptions:@{
    NSAboutPanelOptionApplicationName : @"云梭",
    NSAboutPanelOptionCredits : credits,
    NSAboutPanelOptionApplicationIcon : noIcon,
  }];
}

// --- page content ---

- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)task {
  NSURL* url = task.request.URL;
  const korvale::EmbeddedFile* file = korvale::PageFileForUrl(url.absoluteString.UTF8String ?: "");
  if (!file) {
    [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain
                                               code:NSURLErrorFileDoesNotExist
                                           userInfo:nil]];
    return;
  }
  NSString* mime = [[NSString alloc] initWithBytes:file->mimeType.data()
                                            length:file->mimeType.size()
                                          encoding:NSUTF8StringEncoding];
  NSMutableDictionary<NSString*, NSString*>* headers = [NSMutableDictionary dictionary];
  headers[@"Content-Type"] = mime;
  headers[@"Content-Length"] = [@(file->data.size()) stringValue];
  for (const auto& [name, value] : korvale::PageResponseHeaders()) {
    headers[ns(name)] = ns(value);
  }
  NSHTTPURLResponse* response = [[NSHTTPURLResponse alloc] initWithURL:url
                                                            statusCode:200
                                                           HTTPVersion:@"HTTP/1.1"
                                                          headerFields:headers];
  [task didReceiveResponse:response];
  // The embedded bytes are static: no copy.
  [task didReceiveData:[NSData dataWithBytesNoCopy:const_cast<char*>(file->data.data())
                                            length:file->data.size()
                                      freeWhenDone:NO]];
  [task didFinish];
}

- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)task {
  // Every task finishes inside startURLSchemeTask; nothing to stop.
}

- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)action
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler {
  if (korvale::IsPageUrl(action.request.URL.absoluteString.UTF8String ?: "")) {
    decisionHandler(WKNavigationActionPolicyAllow);
    return;
  }
  korvale::LogLine("已拒绝页面外的导航");
  decisionHandler(WKNavigationActionPolicyCancel);
}

- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)action
                    windowFeatures:(WKWindowFeatures*)features {
  return nil;  // no new windows
}

// window.close() of the page closes the window as its close button does.
- (void)webViewDidClose:(WKWebView*)webView {
  self.shell->beginClose();
}

- (void)webViewWebContentProcessDidTerminate:(WKWebView*)webView {
  korvale::LogLine("网页进程意外退出");
  if (self.shell->mayReload()) {
    [webView loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:pageIndexURL()]]];
  }
}

// WKWebView shows no confirm() or alert() of its own: without these the
// page's quit confirmation would always answer "no".
- (void)webView:(WKWebView*)webView
    runJavaScriptConfirmPanelWithMessage:(NSString*)message
                        initiatedByFrame:(WKFrameInfo*)frame
                       completionHandler:(void (^)(BOOL))completionHandler {
  NSAlert* alert = [[NSAlert alloc] init];
  alert.messageText = message;
  [alert addButtonWithTitle:@"确定"];
  [alert addButtonWithTitle:@"取消"];
  [alert beginSheetModalForWindow:webView.window
                completionHandler:^(NSModalResponse r) {
                  completionHandler(r == NSAlertFirstButtonReturn);
                }];
}

- (void)webView:(WKWebView*)webView
    runJavaScriptAlertPanelWithMessage:(NSString*)message
                      initiatedByFrame:(WKFrameInfo*)frame
                     completionHandler:(void (^)(void))completionHandler {
  NSAlert* alert = [[NSAlert alloc] init];
  alert.messageText = message;
  [alert addButtonWithTitle:@"确定"];
  [alert beginSheetModalForWindow:webView.window
                completionHandler:^(NSModalResponse) {
                  completionHandler();
                }];
}

// --- calls ---

- (void)userContentController:(WKUserContentController*)controller
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:(void (^)(id, NSString*))replyHandler {
  NSString* body = [message.body isKindOfClass:[NSString class]] ? message.body : @"";
  self.shell->handleCall(body, replyHandler);
}

@end

namespace korvale {

void DarwinShell::EmitEvent(const std::string& name, const std::string& payloadJson) {
  if (life_.Closed()) return;
  std::string script = EventScript(name, payloadJson);
  if (held_.Hold(name, script)) return;  // the main thread sleeps on
  // The block copies both strings; the NSString is made on the main queue,
  // which has an autorelease pool (App's threads have none).
  const std::string event = name;
  dispatch_async(dispatch_get_main_queue(), ^{
    std::string late = script;
    if (!view_ || held_.HoldLate(event, late)) return;
    runScript(late);
  });
}

void DarwinShell::runScript(const std::string& script) {
  [view_ evaluateJavaScript:ns(script) completionHandler:nil];
}

void DarwinShell::handleCall(NSString* body, void (^reply)(id, NSString*)) {
  std::string message = body.UTF8String ?: "";
  const bool started = life_.StartCall([this, message, reply] {
    @autoreleasepool {  // the call's thread has no pool of its own
      NSString* answer = ns(bridge_.Dispatch(message));
      // The reply handler must be called exactly once, window or not.
      dispatch_async(dispatch_get_main_queue(), ^{
        reply(answer, nil);
      });
    }
  });
  if (!started) reply(ns(RejectionReply(kWindowClosed)), nil);
}

Result<std::string> DarwinShell::AskQuestion(const QuestionDialog& dialog) {
  if ([NSThread isMainThread]) return Error("对话框不能在界面线程上等待");
  auto pending = life_.OpenDialog();
  if (!pending.ok()) return pending.error();
  QuestionDialog copy = dialog;
  std::shared_ptr<PendingDialog> shown = *pending;
  dispatch_async(dispatch_get_main_queue(), ^{
    showDialog(copy, shown);
  });
  return shown->Wait();
}

void DarwinShell::showDialog(const QuestionDialog& dialog, std::shared_ptr<PendingDialog> pending) {
  if (!window_ || life_.Closing() || terminating_) {
    pending->Settle(Error(kWindowClosed));
    return;
  }
  NSAlert* alert = [[NSAlert alloc] init];
  alert.alertStyle = NSAlertStyleInformational;
  alert.messageText = ns(dialog.title);
  alert.informativeText = ns(dialog.message);
  // An alert button takes one key: Return for the default button, Escape for
  // the cancel button; a button that is both gets Return, and Escape is
  // caught below while the sheet is up.
  long escapeIndex = -1;
  for (size_t i = 0; i < dialog.buttons.size(); ++i) {
    NSButton* button = [alert addButtonWithTitle:ns(dialog.buttons[i])];
    const DialogKeys keys = KeysOfButton(dialog, i);
    button.keyEquivalent = keys.returnKey ? @"\r" : keys.escapeKey ? @"\033" : @"";
    if (keys.escapeKey && keys.returnKey) escapeIndex = static_cast<long>(i);
  }
  id escapeMonitor = nil;
  if (escapeIndex >= 0) {
    NSWindow* sheet = alert.window;
    const NSModalResponse response = NSAlertFirstButtonReturn + escapeIndex;
    escapeMonitor = [NSEvent
        addLocalMonitorForEventsMatchingMask:NSEventMaskKeyDown
                                     handler:^NSEvent*(NSEvent* event) {
                                       if (event.keyCode != kEscapeKeyCode || !sheet.isKeyWindow) {
                                         return event;
                                       }
                                       [window_ endSheet:sheet returnCode:response];
                                       return nil;
                                     }];
  }
  openDialogs_.push_back(pending);
  const QuestionDialog asked = dialog;
  [alert beginSheetModalForWindow:window_
                completionHandler:^(NSModalResponse response) {
                  if (escapeMonitor) [NSEvent removeMonitor:escapeMonitor];
                  pending->Settle(
                      DialogAnswer(asked, static_cast<long>(response - NSAlertFirstButtonReturn)));
                  std::erase(openDialogs_, pending);
                }];
}

// The pasteboard is used on the main thread, as the rest of AppKit. The
// caller waits for it as for a dialog's answer, so the teardown releases it
// too (kWindowClosed) should the application quit first.
Status DarwinShell::CopyText(const std::string& text) {
  if ([NSThread isMainThread]) return Error("剪贴板不能在界面线程上等待");
  auto pending = life_.OpenDialog();
  if (!pending.ok()) return pending.error();
  std::shared_ptr<PendingDialog> done = *pending;
  const std::string copy = text;
  dispatch_async(dispatch_get_main_queue(), ^{
    NSPasteboard* board = [NSPasteboard generalPasteboard];
    [board clearContents];
    if ([board setString:ns(copy) forType:NSPasteboardTypeString]) {
      done->Settle(std::string());
    } else {
      done->Settle(Error("系统拒绝写入剪贴板"));
    }
  });
  auto copied = done->Wait();
  if (!copied.ok()) return copied.error();
  return Status::Ok();
}

void DarwinShell::Quit() {
  if (life_.Closed()) return;
  dispatch_async(dispatch_get_main_queue(), ^{
    [NSApp terminate:nil];
  });
}

void DarwinShell::occlusionChanged() {
  if (!window_) return;
  const bool shown = (window_.occlusionState & NSWindowOcclusionStateVisible) != 0;
  if (shown == shown_) return;
  shown_ = shown;
  const std::string held = held_.SetHidden(!shown);
  if (options_.onVisibility) options_.onVisibility(shown);
  if (view_ && !held.empty()) runScript(held);
}

void DarwinShell::beginClose() {
  if (window_) life_.BeginClose();
}

void DarwinShell::closeWindow() {
  for (auto& pending : openDialogs_) pending->Settle(Error(kWindowClosed));
  openDialogs_.clear();
  if (window_) {
    window_.delegate = nil;
    [window_ orderOut:nil];
    [window_ close];
    window_ = nil;
    view_ = nil;
  }
}

void DarwinShell::finishClose() {
  closeWindow();
  [NSApp terminate:nil];
}

NSApplicationTerminateReply DarwinShell::shouldTerminate() {
  if (terminating_) return NSTerminateLater;  // already under way; its reply ends the process
  terminating_ = true;
  closeWindow();
  // Off the main thread: the shutdown hook disconnects (it may wait on the
  // helper), and calls under way get kQuitCallDeadline. The main queue is
  // still served while AppKit waits for the reply, so replies and events
  // posted meanwhile run.
  std::thread([this] {
    const bool allEnded = life_.Teardown(std::chrono::steady_clock::now() + kQuitCallDeadline);
    dispatch_async(dispatch_get_main_queue(), ^{
      if (options_.onExit) options_.onExit();
      if (!allEnded) {
        // A call is still running on App: the normal exit would destroy
        // what it uses under it. The log is written through; nothing else
        // is left to save.
        std::_Exit(0);
      }
      [NSApp replyToApplicationShouldTerminate:YES];
    });
  }).detach();
  return NSTerminateLater;
}

void DarwinShell::buildMenu() {
  NSMenu* bar = [[NSMenu alloc] init];
  NSMenuItem* appItem = [[NSMenuItem alloc] init];
  NSMenu* appMenu = [[NSMenu alloc] init];
  NSMenuItem* about = [appMenu addItemWithTitle:@"关于云梭"
                                         action:@selector(showAbout:)
                                  keyEquivalent:@""];
  about.target = delegate_;
  [appMenu addItem:[NSMenuItem separatorItem]];
  [appMenu addItemWithTitle:@"隐藏云梭" action:@selector(hide:) keyEquivalent:@"h"];
  NSMenuItem* quit = [appMenu addItemWithTitle:@"退出云梭"
                                        action:@selector(quitFromMenu:)
                                 keyEquivalent:@"q"];
  quit.target = delegate_;
  appItem.submenu = appMenu;
  [bar addItem:appItem];

  // Without an Edit menu the usual shortcuts (copy, paste a subscription
  // link) do nothing in the web view.
  NSMenuItem* editItem = [[NSMenuItem alloc] init];
  NSMenu* edit = [[NSMenu alloc] initWithTitle:@"编辑"];
  [edit addItemWithTitle:@"撤销" action:@selector(undo:) keyEquivalent:@"z"];
  [edit addItemWithTitle:@"重做" action:@selector(redo:) keyEquivalent:@"Z"];
  [edit addItem:[NSMenuItem separatorItem]];
  [edit addItemWithTitle:@"剪切" action:@selector(cut:) keyEquivalent:@"x"];
  [edit addItemWithTitle:@"拷贝" action:@selector(copy:) keyEquivalent:@"c"];
  [edit addItemWithTitle:@"粘贴" action:@selector(paste:) keyEquivalent:@"v"];
  [edit addItemWithTitle:@"全选" action:@selector(selectAll:) keyEquivalent:@"a"];
  editItem.submenu = edit;
  [bar addItem:editItem];
  NSApp.mainMenu = bar;
}

void DarwinShell::buildWindow() {
  WKWebViewConfiguration* config = [[WKWebViewConfiguration alloc] init];
  [config setURLSchemeHandler:delegate_ forURLScheme:ns(kPageScheme)];
  WKUserScript* runtime =
      [[WKUserScript alloc] initWithSource:ns(RuntimeScript(bridge_))
                             injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                          forMainFrameOnly:YES
                            inContentWorld:[WKContentWorld pageWorld]];
  [config.userContentController addUserScript:runtime];
  [config.userContentController addScriptMessageHandlerWithReply:delegate_
                                                    contentWorld:[WKContentWorld pageWorld]
                                                            name:ns(kCallHandlerName)];
  config.preferences.javaScriptCanOpenWindowsAutomatically = NO;
  if (kDebugBuild) [config.preferences setValue:@YES forKey:@"developerExtrasEnabled"];

  const NSRect frame = NSMakeRect(0, 0, options_.width, options_.height);
  window_ = [[NSWindow alloc]
      initWithContentRect:frame
                styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                          NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable |
                          NSWindowStyleMaskFullSizeContentView
                  backing:NSBackingStoreBuffered
                    defer:NO];
  window_.releasedWhenClosed = NO;
  window_.title = ns(options_.title);
  window_.contentMinSize = NSMakeSize(options_.minWidth, options_.minHeight);
  // Title bar: transparent, title hidden, content under it, and a toolbar so
  // the window buttons sit inset; no separator line.
  window_.titlebarAppearsTransparent = YES;
  window_.titleVisibility = NSWindowTitleHidden;
  NSToolbar* toolbar = [[NSToolbar alloc] initWithIdentifier:@"com.korvale.mac.toolbar"];
  toolbar.showsBaselineSeparator = NO;
  window_.toolbar = toolbar;
  window_.titlebarSeparatorStyle = NSTitlebarSeparatorStyleNone;
  window_.appearance = [NSAppearance appearanceNamed:NSAppearanceNameAqua];
  window_.opaque = YES;
  window_.backgroundColor = [NSColor colorWithSRGBRed:options_.background[0] / 255.0
                                                green:options_.background[1] / 255.0
                                                 blue:options_.background[2] / 255.0
                                                alpha:options_.background[3] / 255.0];
  window_.delegate = delegate_;

  view_ = [[KVWebView alloc] initWithFrame:frame configuration:config];
  view_.navigationDelegate = delegate_;
  view_.UIDelegate = delegate_;
  view_.autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
  window_.contentView = view_;
  [view_ loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:pageIndexURL()]]];

  [window_ center];
  [window_ makeKeyAndOrderFront:nil];
}

Status DarwinShell::Run() {
  @autoreleasepool {
    InstanceLock lock;
    if (!TakeInstanceLock(lock, options_.singleInstanceId)) return Status::Ok();

    [NSApplication sharedApplication];
    delegate_ = [[KVDelegate alloc] init];
    delegate_.shell = this;
    NSApp.delegate = delegate_;
    [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
    buildMenu();
    buildWindow();
    if (!window_ || !view_) return Error("无法打开窗口");

    life_.Started(this);
    [NSApp run];  // returns only if something else stops it: quitting ends the process
    closeWindow();
    life_.Teardown();
    return Status::Ok();
  }
}

Status RunShell(const ShellOptions& options) {
  // Never destroyed: App may call EmitEvent from its own threads after the
  // window has gone, and the closed shell ignores it.
  static DarwinShell* shell = nullptr;  // kept reachable, on purpose
  shell = new DarwinShell(options);
  return shell->Run();
}

}  // namespace korvale
