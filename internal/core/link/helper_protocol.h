// The control protocol between korvale and korvale-helper: one JSON line per
// request, one JSON line per answer, over a Unix-domain stream socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/base/result.h"
#include "internal/core/model/models.h"

namespace korvale {

inline constexpr int64_t kHelperProtocol = 1;
inline constexpr const char* kHelperVersion = "1.0.0";
inline constexpr const char* kHelperSocketPath = "/Library/Application Support/Korvale/helper.sock";
inline constexpr size_t kMaxRequestBytes = 2 * 1024 * 1024;

// The commands of the protocol. Each answers with one line and closes,
// except kWatch, whose connection stays open for as long as a run lasts.
enum class HelperCommand {
  kPing,      // version, protocol, whether a core runs and a proxy backup exists
  kStart,     // start the core for a node and the settings; answers once it is ready
  kStop,      // stop the core and restore the system proxy; says whether a backup remains
  kProxyOn,   // point the system proxy at the core
  kProxyOff,  // switch the system proxy off (or restore the backup)
  kWatch,     // held open; its end stops the core after a grace period
};

// Every command with its name on the wire, the one place the names are
// spelled; both sides, and the tests' scripted helper, go through it.
struct HelperCommandName {
  HelperCommand command;
  std::string_view name;
};
inline constexpr HelperCommandName kHelperCommands[] = {
    {HelperCommand::kPing, "ping"},          {HelperCommand::kStart, "start"},
    {HelperCommand::kStop, "stop"},          {HelperCommand::kProxyOn, "proxy_on"},
    {HelperCommand::kProxyOff, "proxy_off"}, {HelperCommand::kWatch, "watch"},
};

// The wire name of `c`.
std::string_view NameOf(HelperCommand c);
// The command called `name`; nullopt for a name the protocol does not have.
std::optional<HelperCommand> HelperCommandNamed(std::string_view name);

struct HelperRequest {
  // Absent when the line names no command this side knows (or none at all);
  // such a request is answered "未知命令".
  std::optional<HelperCommand> Cmd;
  std::optional<korvale::Node> Node;          // only kStart
  std::optional<korvale::Settings> Settings;  // only kStart
  // Only kStart of an automatic choice: the subscription's nodes, of which
  // the core's group takes those it accepts (BuildGroupConfig). Node then
  // holds the first of them, for a helper that knows no group.
  std::optional<std::vector<korvale::Node>> Group;
};

// One answer line. Ping answers with Protocol, Version, Running, PID and
// ProxyBackup; start with PID and Secret; stop with OK, Error and
// ProxyBackup (a restore of the system proxy still to do, which the helper
// retries); the others with OK and Error.
struct HelperResponse {
  bool OK = false;
  std::string Error;         // written only when not empty
  int64_t Protocol = 0;      // only when not 0
  std::string Version;       // only when not empty
  bool Running = false;      // only when true
  int64_t PID = 0;           // only when not 0
  std::string Secret;        // only when not empty
  bool ProxyBackup = false;  // only when true
};

// Compact one-line JSON, without the final line feed.
std::string EncodeHelperRequest(const HelperRequest& r);
std::string EncodeHelperResponse(const HelperResponse& r);
// A line that is not JSON, or has a member of the wrong type, is an error.
Result<HelperRequest> DecodeHelperRequest(std::string_view line);
Result<HelperResponse> DecodeHelperResponse(std::string_view text);

}  // namespace korvale
