// The window shell on macOS 11+: one NSWindow holding a WKWebView.
//
// Threads as on Linux (shell_linux.cpp): AppKit and WebKit on the main
// thread only; calls and hooks on CallThreads; results back through
// dispatch_async to the main queue. The shell object is never destroyed, so
// App may still call it (as a no-op) after the window has gone.
//
// Written against the AppKit and WebKit documentation; it has not been
// compiled or run on a Mac yet.
#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/embedded_files.h"
#include "app/shell/bridge.h"
#include "app/shell/shell.h"
#include "app/single_instance.h"
#include "internal/core/base/log.h"
#include "internal/core/base/stop_token.h"

namespace korvale {
class DarwinShell;
}

namespace {

NSString* const kScheme = @"korvale";
NSString* const kHost = @"app";
NSString* const kIndexURL = @"korvale://app/index.html";
NSString* const kAboutMessage = @"轻量代理客户端（sing-box）";
NSString* const kContentSecurityPolicy =
    @"default-src 'none'; script-src korvale://app; style-src korvale://app; "
    @"img-src korvale://app data:; font-src korvale://app; connect-src 'none'; "
    @"media-src 'none'; object-src 'none'; frame-src 'none'; worker-src 'none'; "
    @"base-uri 'none'; form-action 'none'";

#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

NSString* ns(const std::string& s) { return [NSString stringWithUTF8String:s.c_str()] ?: @""; }

struct PendingDialog {
  std::mutex mu;  // guards answer
  std::condition_variable cv;
  std::optional<korvale::Result<std::string>> answer;

  void Settle(korvale::Result<std::string> value) {
    {
      std::lock_guard lock(mu);
      if (answer) return;
      answer.emplace(std::move(value));
    }
    cv.notify_all();
  }
};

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
  explicit DarwinShell(const ShellOptions& options) : options_(options), bridge_(options.methods) {}

  Status Run();
  void EmitEvent(const std::string& name, const nlohmann::json& payload) override;
  Result<std::string> AskQuestion(const QuestionDialog& dialog) override;
  void Quit() override;

  // Main thread.
  void beginClose();
  void finishClose();
  void teardown();  // after the window: shutdown hook, joins; idempotent
  void handleCall(NSString* body, void (^reply)(id, NSString*));
  // A content process that keeps crashing is not reloaded forever.
  bool mayReload() { return reloads_++ < 3; }
  NSWindow* window() const { return window_; }

 private:
  void buildMenu();
  void buildWindow();
  void showDialog(const QuestionDialog& dialog, std::shared_ptr<PendingDialog> pending);
  bool isClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  const ShellOptions options_;
  const Bridge bridge_;
  KVDelegate* delegate_ = nil;

  // Main thread only.
  NSWindow* window_ = nil;
  KVWebView* view_ = nil;
  bool closing_ = false;
  bool stopped_ = false;
  bool tornDown_ = false;
  int reloads_ = 0;
  std::vector<std::shared_ptr<PendingDialog>> openDialogs_;

  std::mutex mu_;  // guards closed_ and pendingDialogs_; never held while calling out
  bool closed_ = false;
  // Every dialog asked for, shown or not yet: the main queue is no longer
  // served after the run loop ends, so teardown settles them here.
  std::vector<std::weak_ptr<PendingDialog>> pendingDialogs_;

  CallThreads calls_;
  CallThreads hooks_;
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

- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  // Logout or shutdown: finish our own teardown (the shutdown hook
  // disconnects) before the process goes.
  self.shell->teardown();
  return NSTerminateNow;
}

- (BOOL)windowShouldClose:(NSWindow*)window {
  self.shell->beginClose();  // the window goes once the before-close hook has run
  return NO;
}

- (void)quitFromMenu:(id)sender {
  self.shell->finishClose();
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
  const korvale::EmbeddedFile* file = nullptr;
  if ([url.scheme isEqualToString:kScheme] && [url.host isEqualToString:kHost]) {
    NSString* path = url.path.length > 1 ? [url.path substringFromIndex:1] : @"index.html";
    file = korvale::FindEmbeddedFile(path.UTF8String);
  }
  if (!file) {
    [task didFailWithError:[NSError errorWithDomain:NSURLErrorDomain
                                               code:NSURLErrorFileDoesNotExist
                                           userInfo:nil]];
    return;
  }
  NSString* mime = [[NSString alloc] initWithBytes:file->mimeType.data()
                                            length:file->mimeType.size()
                                          encoding:NSUTF8StringEncoding];
  NSHTTPURLResponse* response =
      [[NSHTTPURLResponse alloc] initWithURL:url
                                  statusCode:200
                                 HTTPVersion:@"HTTP/1.1"
                                headerFields:@{
                                  @"Content-Type" : mime,
                                  @"Content-Length" : [@(file->data.size()) stringValue],
                                  @"Content-Security-Policy" : kContentSecurityPolicy,
                                  @"X-Content-Type-Options" : @"nosniff",
                                  @"Cache-Control" : @"no-store",
                                }];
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
  NSURL* url = action.request.URL;
  if ([url.scheme isEqualToString:kScheme] && [url.host isEqualToString:kHost]) {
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
  // A few reloads bring the page back; a page that keeps crashing stays blank
  // rather than spinning.
  if (self.shell->mayReload()) {
    [webView loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:kIndexURL]]];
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

void DarwinShell::EmitEvent(const std::string& name, const nlohmann::json& payload) {
  if (isClosed()) return;
  NSString* script = ns(EventScript(name, payload));
  dispatch_async(dispatch_get_main_queue(), ^{
    if (view_) [view_ evaluateJavaScript:script completionHandler:nil];
  });
}

void DarwinShell::handleCall(NSString* body, void (^reply)(id, NSString*)) {
  std::string message = body.UTF8String ?: "";
  calls_.Start([this, message = std::move(message), reply] {
    NSString* answer = ns(bridge_.Dispatch(message));
    // The reply handler must be called exactly once, window or not.
    dispatch_async(dispatch_get_main_queue(), ^{
      reply(answer, nil);
    });
  });
}

Result<std::string> DarwinShell::AskQuestion(const QuestionDialog& dialog) {
  if ([NSThread isMainThread]) return Error("对话框不能在界面线程上等待");
  auto pending = std::make_shared<PendingDialog>();
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("窗口已关闭");
    std::erase_if(pendingDialogs_, [](const auto& w) { return w.expired(); });
    pendingDialogs_.push_back(pending);
  }
  QuestionDialog copy = dialog;
  dispatch_async(dispatch_get_main_queue(), ^{
    showDialog(copy, pending);
  });
  std::unique_lock lock(pending->mu);
  pending->cv.wait(lock, [&] { return pending->answer.has_value(); });
  return *pending->answer;
}

void DarwinShell::showDialog(const QuestionDialog& dialog, std::shared_ptr<PendingDialog> pending) {
  if (!window_ || closing_) {
    pending->Settle(Error("窗口已关闭"));
    return;
  }
  NSAlert* alert = [[NSAlert alloc] init];
  alert.alertStyle = NSAlertStyleInformational;
  alert.messageText = ns(dialog.title);
  alert.informativeText = ns(dialog.message);
  for (const std::string& label : dialog.buttons) {
    NSButton* button = [alert addButtonWithTitle:ns(label)];
    // Return picks the default button, Escape the cancel button.
    if (label == dialog.defaultButton) {
      button.keyEquivalent = @"\r";
    } else if (label == dialog.cancelButton) {
      button.keyEquivalent = @"\033";
    } else {
      button.keyEquivalent = @"";
    }
  }
  openDialogs_.push_back(pending);
  const std::vector<std::string> buttons = dialog.buttons;
  const std::string cancel = dialog.cancelButton;
  [alert beginSheetModalForWindow:window_
                completionHandler:^(NSModalResponse response) {
                  const long index = static_cast<long>(response - NSAlertFirstButtonReturn);
                  std::string label = cancel;
                  if (index >= 0 && static_cast<size_t>(index) < buttons.size()) {
                    label = buttons[static_cast<size_t>(index)];
                  }
                  pending->Settle(label);
                  std::erase(openDialogs_, pending);
                }];
}

void DarwinShell::Quit() {
  if (isClosed()) return;
  dispatch_async(dispatch_get_main_queue(), ^{
    finishClose();
  });
}

void DarwinShell::beginClose() {
  if (closing_ || !window_) return;
  closing_ = true;
  hooks_.Start([this] {
    if (options_.onBeforeClose) options_.onBeforeClose();
    dispatch_async(dispatch_get_main_queue(), ^{
      finishClose();
    });
  });
}

void DarwinShell::finishClose() {
  for (auto& pending : openDialogs_) pending->Settle(Error("窗口已关闭"));
  openDialogs_.clear();
  if (window_) {
    window_.delegate = nil;
    [window_ orderOut:nil];
    [window_ close];
    window_ = nil;
    view_ = nil;
  }
  if (!stopped_) {
    stopped_ = true;
    [NSApp stop:nil];
    // -stop: takes effect after the next event; post one so it does now.
    [NSApp postEvent:[NSEvent otherEventWithType:NSEventTypeApplicationDefined
                                        location:NSZeroPoint
                                   modifierFlags:0
                                       timestamp:0
                                    windowNumber:0
                                         context:nil
                                         subtype:0
                                           data1:0
                                           data2:0]
             atStart:NO];
  }
}

void DarwinShell::teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  std::vector<std::weak_ptr<PendingDialog>> pending;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    pending.swap(pendingDialogs_);
  }
  for (auto& weak : pending) {
    if (auto p = weak.lock()) p->Settle(Error("窗口已关闭"));
  }
  openDialogs_.clear();
  // The start-up and before-close hooks end before the shutdown hook starts,
  // also when a quit overtook a close in progress.
  hooks_.JoinAll();
  if (options_.onShutdown) {
    JoiningThread shutdown([this] { options_.onShutdown(); });
  }
  calls_.JoinAll();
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
  [config setURLSchemeHandler:delegate_ forURLScheme:kScheme];
  WKUserScript* runtime =
      [[WKUserScript alloc] initWithSource:ns(RuntimeScript(bridge_))
                             injectionTime:WKUserScriptInjectionTimeAtDocumentStart
                          forMainFrameOnly:YES
                            inContentWorld:[WKContentWorld pageWorld]];
  [config.userContentController addUserScript:runtime];
  [config.userContentController addScriptMessageHandlerWithReply:delegate_
                                                    contentWorld:[WKContentWorld pageWorld]
                                                            name:@"korvale"];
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
  [view_ loadRequest:[NSURLRequest requestWithURL:[NSURL URLWithString:kIndexURL]]];

  [window_ center];
  [window_ makeKeyAndOrderFront:nil];
}

Status DarwinShell::Run() {
  @autoreleasepool {
    InstanceLock lock;
    switch (lock.Acquire(InstanceLockPath(options_.singleInstanceId))) {
      case InstanceLockResult::kHeldElsewhere:
        LogLine("云梭已在运行，本次不打开窗口");
        return Status::Ok();
      case InstanceLockResult::kFailed:
        LogLine("无法建立单实例锁，继续启动");
        break;
      case InstanceLockResult::kAcquired:
        break;
    }

    [NSApplication sharedApplication];
    delegate_ = [[KVDelegate alloc] init];
    delegate_.shell = this;
    NSApp.delegate = delegate_;
    [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
    buildMenu();
    buildWindow();
    if (!window_ || !view_) return Error("无法打开窗口");
    [NSApp activateIgnoringOtherApps:YES];

    if (options_.onStartup) hooks_.Start([this] { options_.onStartup(this); });
    [NSApp run];
    teardown();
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
