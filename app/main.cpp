// The entry point of korvale: log, fault handler, application object, window.
#include <cstdio>
#include <string_view>

#include "app/app.h"
#include "app/bound_methods.h"
#include "app/shell/shell.h"
#include "app/startup.h"
#include "internal/core/base/log.h"

int main(int argc, char** argv) {
  // The version, printed before anything starts: the bundle check runs this
  // to see that the program loads with every library it needs.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("korvale %s\n", KORVALE_VERSION);
    return 0;
  }
  korvale::setupLogging();
  korvale::InstallFaultHandler(korvale::DefaultOsascriptPath());
  korvale::Logf("云梭启动：exe={}", korvale::executablePath());

  std::unique_ptr<korvale::App> app = korvale::NewApp(korvale::bundleResources());
  korvale::Logf("数据目录：{}", app->store().Dir());
  korvale::Logf("资源目录：{}", app->resourceDir());

  korvale::ShellOptions options = korvale::WindowSettings();
  options.onStartup = [&app](korvale::Shell* shell) { app->startup(shell); };
  options.onBeforeClose = [&app] { (void)app->Disconnect(); };
  options.onShutdown = [&app] { app->shutdown(); };
  options.onVisibility = [&app](bool shown) { app->windowShown(shown); };
  options.methods = korvale::BoundMethods(*app);
  options.onExit = [] { korvale::LogLine("云梭退出"); };

  if (korvale::Status run = korvale::RunShell(options); !run.ok()) {
    korvale::ReportShellFailure(run.error(), korvale::DefaultOsascriptPath());
  }
  korvale::LogLine("云梭退出");
  return 0;
}
