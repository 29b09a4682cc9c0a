// Where the helper keeps its files and which tools it runs. The shipped daemon
// uses DefaultLayout() (the fixed macOS paths, the stand-in networksetup on
// Linux); tests build their own record with temporary directories and shorter
// time limits. Nothing else about the helper is configurable.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/core/base/result.h"

namespace korvale::helper {

using Millis = std::chrono::milliseconds;

struct HelperLayout {
  std::string dataDir = "/Library/Application Support/Korvale";
  std::string logDir = "/Library/Logs/Korvale";
  std::string networksetup = "/usr/sbin/networksetup";
  std::string ps = "/bin/ps";
  std::string adminGroup = "admin";
  int64_t clashPort = 19090;

  Millis readDeadline{10000};     // a request line, counted from the peer check
  Millis writeDeadline{5000};     // an answer
  Millis idleAfterWatcher{3000};  // after the last watcher has gone while a core runs
  Millis idleAfterStart{30000};   // after a start that found no watcher
  Millis clashWait{10000};        // the core's Clash API, in all
  // A probe goes at once after the spawn, then at this period: the core
  // answers some tens of milliseconds after it starts.
  Millis clashProbeEvery{15};
  Millis clashProbeTimeout{800};
  Millis termGrace{3000};  // SIGTERM, then SIGKILL
  Millis killGrace{1000};  // after SIGKILL
  Millis staleGrace{500};  // recoverStale: SIGTERM, then SIGKILL
  // One log line per refused user id in this time.
  Millis refusalWindow{60000};
  // While the proxy is on: how often to look whether the system's proxy
  // settings changed (a look at proxyPrefsFile; the services are read only
  // when it moved), so that a changed service points at the core again
  // within 5 s.
  Millis proxyCheckEvery{2000};
  // The file the system rewrites whenever a network setting changes: its
  // change time is the cheap signal above. Empty: every look reads the
  // services. Linux: the networksetup stand-in's state file.
  std::string proxyPrefsFile = "/Library/Preferences/SystemConfiguration/preferences.plist";
  // One run of networksetup or ps, then SIGKILL.
  Millis toolLimit{20000};
  // A restore after the core has stopped: all of it, and each run of the
  // tool in it. A "stop" answers within the application's 10 s with the core
  // stopped (at most termGrace + killGrace) and the restore cut at its
  // budget; what did not finish is retried every restoreRetryEvery while no
  // core runs, until it has.
  Millis restoreBudget{5000};
  Millis restoreToolLimit{2000};
  Millis restoreRetryEvery{10000};
  // sing-box.log and helper.log move to ".1" at this size.
  int64_t logCap = 4 * 1024 * 1024;
  // Connections open at once, watch connections included.
  int64_t maxConnections = 512;
};

// The fixed layout with this platform's tool paths (platform_layout_*.cpp).
HelperLayout DefaultLayout();

// Paths inside the layout.
std::string socketPath(const HelperLayout& l);  // "helper.sock"
std::string allowedUIDPath(const HelperLayout& l);
std::string HelperLogPath(const HelperLayout& l);
std::string configPath(const HelperLayout& l);
std::string pidPath(const HelperLayout& l);
std::string backupPath(const HelperLayout& l);
std::string binDir(const HelperLayout& l);
std::string binPath(const HelperLayout& l);
std::string rulesDir(const HelperLayout& l);

// A layout read from a JSON object whose members override the defaults
// (directory and tool paths as texts, time limits in milliseconds). Only the
// test build of the helper calls this; see cmd/korvale-helper/main.cpp.
Result<HelperLayout> LayoutFromJsonText(std::string_view text);

}  // namespace korvale::helper
