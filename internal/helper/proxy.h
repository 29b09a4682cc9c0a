// The macOS system proxy of every network service, read and changed through
// networksetup, with the backup file that lets the helper put every service
// back as the user had it. No state and no lock of its own: every caller holds
// the server's operation lock, so no two of these run at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/base/result.h"

namespace korvale::helper {

struct ProxyTool {
  std::string networksetup;  // the tool's path
  std::string backupFile;    // "proxy-backup.json" of the data directory
  // One run of the tool; past it the tool (its process group) is killed and
  // the run fails with a text naming the tool, its command and the service.
  std::chrono::milliseconds toolLimit{20000};
};

struct proxyEndpoint {
  bool Enabled = false;
  std::string Server;
  int64_t Port = 0;
  bool operator==(const proxyEndpoint&) const = default;
};

struct proxyService {
  std::string Service;
  proxyEndpoint Web;
  proxyEndpoint Secure;
  proxyEndpoint Socks;
  std::vector<std::string> Bypass;  // written as null when empty
  bool BypassKnown = false;         // false: reading failed, a restore leaves the list alone
  bool operator==(const proxyService&) const = default;
};

inline constexpr const char* kProxyHost = "127.0.0.1";
inline constexpr const char* kProxyPort = "7890";

// Reading (never changes anything).
Result<std::vector<std::string>> listServices(const ProxyTool& t);
proxyEndpoint readEndpoint(const ProxyTool& t, std::string_view kind, const std::string& service);
// The entries and whether they were read.
std::pair<std::vector<std::string>, bool> readBypass(const ProxyTool& t,
                                                     const std::string& service);
proxyService snapshotService(const ProxyTool& t, const std::string& service);

// Parsers of the tool's output (pure, exposed for tests and fuzzing).
std::vector<std::string> parseServiceList(std::string_view out);
proxyEndpoint parseEndpoint(std::string_view out);
std::vector<std::string> parseBypass(std::string_view out);

// The backup file: nullopt when it does not exist.
std::string encodeBackup(const std::vector<proxyService>& services);
Result<std::vector<proxyService>> decodeBackup(std::string_view text);
Result<std::optional<std::vector<proxyService>>> loadBackup(const ProxyTool& t);
// A backup file the helper did not write itself (another user's, a link,
// writable by others) is discarded with a log line and counts as absent; the
// directory must be ours and writable by nobody else, or both fail.
Status saveBackup(const ProxyTool& t, const std::vector<proxyService>& services);
Status removeBackup(const ProxyTool& t);
bool backupExists(const ProxyTool& t);

// Changing the services. Each error text is meant for the user.
// applyProxy saves the backup before it changes the first service, and
// changes nothing when it cannot be saved.
Status applyProxy(const ProxyTool& t);
Status setProxy(const ProxyTool& t, const std::string& service);
Status disableProxy(const ProxyTool& t);
// While the proxy is on: points every service whose web, secure web or SOCKS
// proxy no longer points at the core back at it, and a service that is new
// since the switch-on too (its settings appended to the backup and saved
// first; entries already in the backup are never replaced). Without a backup
// nothing is done. The names of the services it switched again.
Result<std::vector<std::string>> reapplyProxy(const ProxyTool& t);
Status restoreProxy(const ProxyTool& t);
Status restoreService(const ProxyTool& t, const proxyService& saved);
// The argument lists restoreService runs, in order.
std::vector<std::vector<std::string>> restoreCommands(const proxyService& saved);

}  // namespace korvale::helper
