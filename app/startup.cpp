#include "app/startup.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <typeinfo>

#include <fmt/format.h>

#include "app/app.h"
#include "internal/core/base/log.h"
#include "internal/core/base/platform_dirs.h"
#include "internal/core/base/process.h"
#include "internal/core/latency/probe_core.h"

namespace korvale {
namespace {

namespace fs = std::filesystem;

std::string logFileTarget;  // written once by setupLoggingIn, before any thread starts

bool isDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// mkdir -p with mode 0755 for every directory it creates; failures ignored.
void makeDirs(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at == dir.size() || dir[at] == '/') {
      mkdir(dir.substr(0, at).c_str(), 0755);
    }
  }
}

// AppleScript string literal: backslashes and double quotes escaped, wrapped
// in double quotes.
std::string appleScriptString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// --- fault handler ---------------------------------------------------------

std::string faultRunner;
pthread_t mainThread;
std::terminate_handler previousTerminate = nullptr;  // the runtime's own, for other threads

std::string stackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string trace;
  for (int i = 0; i < n; ++i) {
    if (!trace.empty()) trace += '\n';
    trace += symbols ? symbols[i] : fmt::format("{}", frames[i]);
  }
  std::free(symbols);
  return trace;
}

[[noreturn]] void reportFault(const std::string& fault) {
  Logf("PANIC: {}\n{}", fault, stackTrace());
  ShowFatalWith(faultRunner, "云梭启动失败",
                fmt::format("程序发生异常：{}\n\n日志文件：\n{}", fault, logFileTarget));
  _exit(0);
}

std::string describeCurrentException() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "std::terminate";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
      int status = 0;
      char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
      std::string text = fmt::format("未知异常（{}）", status == 0 && name ? name : type->name());
      std::free(name);
      return text;
    }
    return "未知异常";
  }
}

// An exception that no handler catches reaches std::terminate before the
// stack is unwound, so the trace taken here shows where it was thrown.
void onTerminate() {
  KillProbeCores();  // a delay test under way must not outlive the program
  if (!pthread_equal(pthread_self(), mainThread)) {
    // Another thread's fault keeps the runtime's behaviour, including its
    // note on standard error of what was thrown.
    if (previousTerminate) previousTerminate();
    std::abort();
  }
  reportFault(describeCurrentException());
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "?";
  }
}

void onFatalSignal(int sig) {
  KillProbeCores();  // async-signal-safe: a delay test must not outlive the program
  for (int s : kFatalSignals) signal(s, SIG_DFL);
  if (!pthread_equal(pthread_self(), mainThread)) {
    raise(sig);  // another thread's fault: the default action, as before
    return;
  }
  // Not async-signal-safe (it formats, logs and starts the alert): the process
  // is going down anyway, and a report that sometimes fails is better than none.
  reportFault(fmt::format("致命信号 {}（{}）", signalName(sig), strsignal(sig)));
}

// SIGTERM, SIGINT or SIGHUP end the program without its shutdown hook: the
// probe cores of a delay test under way go first, then the signal takes its
// ordinary course.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onEndSignal(int sig) {
  KillProbeCores();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

std::string bundleResourcesFor(const char* overrideValue, const std::string& exePath) {
  if (overrideValue && *overrideValue) return overrideValue;
  if (exePath != "unknown") {
    const fs::path exe(exePath);
    const fs::path bundled = exe.parent_path().parent_path() / "Resources";
    if (isDirectory(bundled)) return bundled.string();
    const fs::path beside = exe.parent_path() / "build" / "macos";
    if (isDirectory(beside)) return beside.string();
  }
  return (fs::path("build") / "macos").string();
}

std::string bundleResources() {
  return bundleResourcesFor(std::getenv("KORVALE_BUNDLE_RESOURCES"), executablePath());
}

void setupLoggingIn(const std::string& dir) {
  makeDirs(dir);
  logFileTarget = (fs::path(dir) / "korvale.log").string();
  // When the file cannot be opened the log stays on standard error alone.
  (void)OpenLogFile(logFileTarget);
}

void setupLogging() { setupLoggingIn(AppLogDir()); }

std::string LogFileTarget() { return logFileTarget; }

std::string AlertScript(const std::string& title, const std::string& message) {
  return "display alert " + appleScriptString(title) + " message " + appleScriptString(message);
}

void ShowFatalWith(const std::string& runner, const std::string& title,
                   const std::string& message) {
  if (runner.empty()) return;
  (void)runTool(runner, {"-e", AlertScript(title, message)}, ToolOutput::kNone);
}

void InstallFaultHandler(const std::string& runner) {
  faultRunner = runner;
  mainThread = pthread_self();
  // backtrace() loads its unwinder on first use; do that now, not inside a
  // signal handler.
  void* warm[1];
  (void)backtrace(warm, 1);
  if (std::terminate_handler before = std::set_terminate(&onTerminate); before != &onTerminate) {
    previousTerminate = before;
  }

  // An alternate stack lets a stack overflow still be reported.
  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = &onFatalSignal;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : kFatalSignals) sigaction(s, &sa, nullptr);

  struct sigaction end {};
  end.sa_handler = &onEndSignal;
  sigemptyset(&end.sa_mask);
  for (int s : kEndSignals) {
    // A signal the starter chose to ignore stays ignored.
    struct sigaction before {};
    if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(s, &end, nullptr);
  }
}

void ReportShellFailure(const Error& error, const std::string& runner) {
  Logf("运行窗口失败：{}", error.text());
  ShowFatalWith(runner, "云梭启动失败",
                fmt::format("{}\n\n日志文件：\n{}", error.text(), logFileTarget));
}

ShellOptions WindowSettings() {
  ShellOptions options;
  options.title = "云梭";
  options.width = 430;
  options.height = 800;
  options.minWidth = 400;
  options.minHeight = 680;
  options.background[0] = 245;
  options.background[1] = 246;
  options.background[2] = 248;
  options.background[3] = 255;
  options.singleInstanceId = "com.korvale.mac";
  return options;
}

}  // namespace korvale
