// korvale-helper: the root daemon started by launchd. No arguments (or
// --version, which prints the version and exits); it opens
// its log, builds the control server from "allowed-uid", stops the core and
// restores the system proxy on SIGTERM or SIGINT (exit status 0), and exits
// with status 1 when the server cannot be built or stops serving.
//
// Test build only: the same source is also compiled as `korvale-helper-test`
// (built with the tests, never installed), which reads its layout (data and
// log directories, tool paths, shortened time limits; see
// internal/helper/layout.h, LayoutFromJsonText) from the JSON file named by
// the environment variable KORVALE_HELPER_LAYOUT. The shipped `korvale-helper`
// contains no code that looks at the environment, so nobody who can set the
// environment of a root process can move its files or tools.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "internal/core/base/log.h"
#include "internal/helper/files.h"
#include "internal/helper/layout.h"
#include "internal/helper/logperm.h"
#include "internal/helper/memory.h"
#include "internal/helper/server.h"

namespace {

using namespace korvale;
using namespace korvale::helper;

constexpr const char* kHelperLogName = "helper.log";

HelperLayout chooseLayout() {
#ifdef KORVALE_HELPER_TEST_BUILD
  if (const char* file = std::getenv("KORVALE_HELPER_LAYOUT"); file != nullptr && *file != '\0') {
    auto text = readWholeFile(file);
    if (!text.ok() || !text->has_value()) {
      std::fprintf(stderr, "cannot read layout %s\n", file);
      std::_Exit(2);
    }
    auto layout = LayoutFromJsonText(**text);
    if (!layout.ok()) {
      std::fprintf(stderr, "%s\n", layout.error().text().c_str());
      std::_Exit(2);
    }
    return *layout;
  }
#endif
  return DefaultLayout();
}

// helper.log in the checked log directory, capped like the core's log: at
// 4 MiB it becomes helper.log.1, so another local user who provokes log lines
// cannot fill the system volume. Messages have their control characters
// escaped: node names, tool output and error texts come from outside.
void openLog(const HelperLayout& layout) {
  SetLogEscaping(/*on=*/true);
  auto dir = FixLogDirectory(layout);
  if (!dir.ok()) {
    Logf("日志目录不可用：{}", dir.error().text());
    return;
  }
  auto logDir = std::make_shared<OwnedDir>(std::move(dir).value());
  const std::string group = layout.adminGroup;
  auto fd = FixLogPermissions(*logDir, kHelperLogName, group);
  if (!fd.ok()) {
    Logf("日志文件不可用：{}", fd.error().text());
    return;
  }
  UseLogFile(*fd, HelperLogPath(layout));
  const int64_t cap = layout.logCap;
  SetLogRotation(cap, [logDir, group, cap] {
    rotateLog(*logDir, kHelperLogName, cap);
    auto next = FixLogPermissions(*logDir, kHelperLogName, group);
    return next.ok() ? *next : -1;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Prints the version and exits: the bundle check runs this to see that
  // the program loads (every library it needs is there) without starting.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("korvale-helper %s\n", KORVALE_VERSION);
    return 0;
  }
  LimitAllocatorArenas();
  // Blocked before any thread exists, so every thread inherits the mask and
  // the two signals reach only the watcher's sigwait. Children get a clean mask.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const HelperLayout layout = chooseLayout();
  openLog(layout);

  auto server = Server::NewServer(layout);
  if (!server.ok()) {
    Logf("网络组件初始化失败：{}", server.error().text());
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  Server* srv = server->get();

  // One pending signal is enough: the first starts the shutdown, later ones
  // stay blocked and change nothing.
  std::thread([srv, quit] {
    int sig = 0;
    while (sigwait(&quit, &sig) != 0) {
    }
    LogLine("收到退出信号，正在停止内核并恢复系统代理");
    srv->Shutdown();
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();

  Status st = srv->Serve();
  Logf("网络组件退出：{}", st.ok() ? std::string() : st.error().text());
  std::fflush(nullptr);
  std::_Exit(1);
}
