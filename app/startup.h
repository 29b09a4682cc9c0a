// The start-up pieces of the application's main: the log, the resource
// directory, the fatal alert, the fault handler and the window settings.
// Everything here runs on the main thread during start-up unless noted.
#pragma once

#include <string>

#include "app/shell/shell.h"
#include "internal/core/base/result.h"

namespace korvale {

// The absolute path of the running executable as the system reports it, or
// "unknown".
std::string executablePath();

// The resource directory: KORVALE_BUNDLE_RESOURCES when set and not empty;
// else Contents/Resources of the bundle around the executable when that is a
// directory; else build/macos beside the executable when that is a
// directory; else the relative path "build/macos".
std::string bundleResources();
// The same rules for a given override (nullptr when unset) and executable
// path ("unknown" when not known).
std::string bundleResourcesFor(const char* overrideValue, const std::string& exePath);

// Points the process-wide log at korvale.log in the application's log
// directory (AppLogDir()) and at standard error; standard error alone when
// the file cannot be opened. Never fails.
void setupLogging();
// The same in a given directory, created with its parents (0755) if missing.
void setupLoggingIn(const std::string& dir);
// The log file path fixed by setupLogging, named in the fatal alerts even
// when the file could not be opened.
std::string LogFileTarget();

// The AppleScript text of the alert: display alert "TITLE" message "MESSAGE".
std::string AlertScript(const std::string& title, const std::string& message);
// Runs `runner` -e AlertScript(...) and waits for it; its output, its exit
// status and a failure to start it are ignored. An empty runner does nothing.
void ShowFatalWith(const std::string& runner, const std::string& title, const std::string& message);

// From here on an exception escaping the calling (main) thread, or a fatal
// signal in it, is logged as "PANIC: <fault>\n<stack trace>" and shown in the
// alert "云梭启动失败"; the process then exits with status 0. Faults of other
// threads keep their default behaviour. `runner` is the alert's runner.
// Every fault, and SIGTERM, SIGINT or SIGHUP (unless ignored), first ends the
// probe cores of a delay test under way (KillProbeCores); those three signals
// then take their default action.
void InstallFaultHandler(const std::string& runner);

// Step 7 of main: log that the window could not run and show the alert.
void ReportShellFailure(const Error& error, const std::string& runner);

// The window settings of the application (title, sizes, background colour,
// single-instance identifier); hooks and methods are left to the caller.
ShellOptions WindowSettings();

}  // namespace korvale
