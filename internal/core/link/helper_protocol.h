// The control protocol between korvale and korvale-helper: one JSON line per
// request, one JSON line per answer, over a Unix-domain stream socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/base/result.h"
#include "internal/core/model/models.h"

namespace korvale {

inline constexpr int64_t kHelperProtocol = 1;
inline constexpr const char* kHelperVersion = "1.0.0";
inline constexpr const char* kHelperSocketPath = "/Library/Application Support/Korvale/helper.sock";
inline constexpr size_t kMaxRequestBytes = 2 * 1024 * 1024;

struct HelperRequest {
  std::string Cmd;
  std::optional<korvale::Node> Node;          // only "start"
  std::optional<korvale::Settings> Settings;  // only "start"
};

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

struct HelperInfo {
  std::string Version;
  int64_t Protocol = 0;
  bool Running = false;
  int64_t PID = 0;
  bool ProxyBackup = false;
};

// Compact one-line JSON, without the final line feed.
std::string EncodeHelperRequest(const HelperRequest& r);
std::string EncodeHelperResponse(const HelperResponse& r);
// A line that is not JSON, or has a member of the wrong type, is an error.
Result<HelperRequest> DecodeHelperRequest(std::string_view line);
Result<HelperResponse> DecodeHelperResponse(std::string_view text);

}  // namespace korvale
