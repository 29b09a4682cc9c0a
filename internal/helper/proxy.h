// The macOS system proxy of every network service, read and changed through
// networksetup, with the backup file that lets the helper put every service
// back as the user had it. No state and no lock of its own: every caller holds
// the server's operation lock, so no two of these run at once.
//
// proxy_read.cpp reads the services, proxy_backup.cpp keeps the backup file,
// proxy.cpp changes the services.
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
  // When set, no run goes past it: a run is cut at the deadline, and once it
  // has passed every further run fails at once. The caller's answer is then
  // still in time, and what was not done stays in the backup for a retry.
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
};

struct proxyEndpoint {
  bool Enabled = false;
  std::string Server;
  int64_t Port = 0;
  // "Authenticated Proxy Enabled": the proxy asks for a user name and a
  // password (kept by the system in the keychain, never read here).
  bool Authenticated = false;
  bool operator==(const proxyEndpoint&) const = default;
};

// Automatic Proxy Configuration: a PAC file's URL and whether it is used.
struct proxyAutoConfig {
  bool Enabled = false;
  std::string URL;  // empty when none is set
  bool operator==(const proxyAutoConfig&) const = default;
};

// What the helper did to a service after it saved the service's settings;
// it tells a restore which of the service's current settings are still the
// helper's and which the user has made since.
enum class proxyHold {
  kUnknown,  // a backup of an earlier version: everything is restored
  kCore,     // pointed at the core ("heldAs": "core")
  kOff,      // the proxies switched off for TUN mode ("heldAs": "off")
};

struct proxyService {
  std::string Service;
  proxyEndpoint Web;
  proxyEndpoint Secure;
  proxyEndpoint Socks;
  std::vector<std::string> Bypass;  // written as null when empty
  bool BypassKnown = false;         // false: reading failed, a restore leaves the list alone
  // nullopt: not read (a backup of an earlier version, or the read failed);
  // a restore then leaves the setting alone.
  std::optional<proxyAutoConfig> AutoConfig = std::nullopt;
  std::optional<bool> AutoDiscovery = std::nullopt;
  proxyHold Held = proxyHold::kUnknown;
  // The Network Location the settings belong to; empty when unknown (a
  // backup of an earlier version, or the location could not be read), which
  // matches any location.
  std::string Location{};
  bool operator==(const proxyService&) const = default;
};

inline constexpr const char* kProxyHost = "127.0.0.1";
inline constexpr const char* kProxyPort = "7890";

// Reading (never changes anything).
// The enabled services (the ones the helper switches).
Result<std::vector<std::string>> listServices(const ProxyTool& t);
// Every service the system has, switched off ones included: a service that
// is switched off still exists and keeps its settings.
Result<std::vector<std::string>> listAllServices(const ProxyTool& t);
proxyEndpoint readEndpoint(const ProxyTool& t, std::string_view kind, const std::string& service);
// The entries and whether they were read.
std::pair<std::vector<std::string>, bool> readBypass(const ProxyTool& t,
                                                     const std::string& service);
// The current Network Location's name; empty when it cannot be read.
std::string readLocation(const ProxyTool& t);
// Failed reads leave the AutoConfig and AutoDiscovery fields nullopt; the
// Location is left to the caller.
proxyService snapshotService(const ProxyTool& t, const std::string& service);
// Like snapshotService, but a failed read of a proxy fails the whole reading.
Result<proxyService> readServiceNow(const ProxyTool& t, const std::string& service);

// Parsers of the tool's output (pure, exposed for tests and fuzzing).
std::vector<std::string> parseServiceList(std::string_view out);
std::vector<std::string> parseAllServices(std::string_view out);
proxyEndpoint parseEndpoint(std::string_view out);
std::vector<std::string> parseBypass(std::string_view out);
proxyAutoConfig parseAutoConfig(std::string_view out);
// nullopt when the output has no "Auto Proxy Discovery" line.
std::optional<bool> parseAutoDiscovery(std::string_view out);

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

// Where a backup that a switch-on finds comes from.
enum class EarlierBackup {
  // Written while the running core was already serving (a reconnect, a
  // switch from TUN mode): its entries are the user's settings and stay.
  kThisRun,
  // Left by an earlier run whose restore did not finish: the user may have
  // changed a service since, so every service is read afresh and only what
  // still points at the core keeps the saved setting.
  kStale,
};

// Changing the services. Each error text is meant for the user.
// applyProxy saves the backup before it changes the first service, and
// changes nothing when it cannot be saved.
Status applyProxy(const ProxyTool& t, EarlierBackup earlier = EarlierBackup::kThisRun);
Status setProxy(const ProxyTool& t, const std::string& service);
Status disableProxy(const ProxyTool& t);
// While the proxy is on: points every service whose web, secure web or SOCKS
// proxy no longer points at the core (or whose automatic configuration is on
// again) back at it, and a service that is new since the switch-on too (its
// settings appended to the backup and saved first; entries already in the
// backup are never replaced). Without a backup nothing is done. The names of
// the services it switched again.
Result<std::vector<std::string>> reapplyProxy(const ProxyTool& t);
// Restores every backed-up service that still exists; a service the system
// no longer has is skipped and logged. Settings saved in another Network
// Location than the current one are not written into this one: they stay in
// the backup, and the error says so, until that location is back. The backup
// then holds only the services whose restore failed or waits for its
// location, and is removed when none is left. Of a service
// the helper changed (its hold is known), only the settings that are still
// the helper's are written: whatever the user set since is kept.
Status restoreProxy(const ProxyTool& t);
Status restoreService(const ProxyTool& t, const proxyService& saved);
// The argument lists restoreService runs, in order: all of the saved
// settings, or, with `now` (the service's current settings), only those that
// are still as the helper set them.
std::vector<std::vector<std::string>> restoreCommands(const proxyService& saved,
                                                      const proxyService* now = nullptr);

}  // namespace korvale::helper
