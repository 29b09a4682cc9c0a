// The real Linux window with recording hooks, for the shell's lifecycle tests
// (run under an X server of the test's own). Each step is one line on
// standard error. argv[1] picks the run:
//   quit-during-close  the window is closed as by its close button; the
//                      before-close hook quits at once and only then ends
//   dialog-at-quit     the start-up hook waits in a question dialog while the
//                      application quits
#include <gtk/gtk.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/shell/shell.h"
#include "app/startup.h"
#include "internal/core/base/log.h"

namespace {

korvale::Shell* shell = nullptr;

// UI thread: what the window manager's close button does.
gboolean closeWindow(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) gtk_window_close(GTK_WINDOW(w->data));
  g_list_free(windows);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  korvale::ShellOptions options = korvale::WindowSettings();
  options.singleInstanceId = "com.korvale.window-probe";
  options.onStartup = [mode](korvale::Shell* s) {
    shell = s;
    korvale::LogLine("startup");
    if (mode == "quit-during-close") {
      g_idle_add(&closeWindow, nullptr);
    } else if (mode == "dialog-at-quit") {
      std::thread([s] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        s->Quit();
      }).detach();
      auto answer = s->AskQuestion({.title = "问题",
                                    .message = "等待",
                                    .buttons = {"好", "取消"},
                                    .defaultButton = "好",
                                    .cancelButton = "取消"});
      korvale::LogLine(answer.ok() ? "answer " + *answer : "no answer: " + answer.error().text());
    }
  };
  options.onBeforeClose = [] {
    korvale::LogLine("before-close");
    shell->Quit();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    korvale::LogLine("before-close done");
  };
  options.onShutdown = [] { korvale::LogLine("shutdown"); };

  korvale::Status run = korvale::RunShell(options);
  korvale::LogLine(run.ok() ? "returned" : "failed: " + run.error().text());
  if (!shell) return 1;
  // The window is gone: events and dialogs are refused, nothing crashes.
  shell->EmitEvent("state", "{}");
  std::thread([] {
    auto late = shell->AskQuestion({.title = "晚了",
                                    .message = "",
                                    .buttons = {"好"},
                                    .defaultButton = "好",
                                    .cancelButton = "好"});
    korvale::LogLine(late.ok() ? "late answer" : "late: " + late.error().text());
  }).join();
  return 0;
}
