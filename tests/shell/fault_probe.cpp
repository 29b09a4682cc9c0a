// main's first steps, then a fault while "the controller is created", chosen
// by argv[1]:
//   throw         an exception escapes (std::runtime_error "状态文件损坏")
//   throw-int     an exception that is not a std::exception escapes
//   segv          a null pointer is written
//   thread-throw  an exception escapes a thread other than main's
//   none          no fault: main returns normally
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/startup.h"
#include "internal/core/base/log.h"

// Not static: an exported name shows up in the stack trace.
[[gnu::noinline]] void createController(const std::string& mode) {
  if (mode == "throw") throw std::runtime_error("状态文件损坏");
  if (mode == "throw-int") throw 42;
  if (mode == "segv") {
#if defined(__SANITIZE_ADDRESS__)
    // UBSan would stop a null store before the signal; send the signal itself.
    raise(SIGSEGV);
#else
    volatile int* p = nullptr;
    *p = 1;
#endif
  }
  if (mode == "thread-throw") {
    std::thread t([] { throw std::runtime_error("工作线程故障"); });
    t.join();
  }
}

int main(int argc, char** argv) {
  korvale::setupLogging();
  korvale::InstallFaultHandler(korvale::DefaultOsascriptPath());
  korvale::Logf("云梭启动：exe={}", korvale::executablePath());
  createController(argc > 1 ? argv[1] : "none");
  korvale::LogLine("云梭退出");
  return 0;
}
