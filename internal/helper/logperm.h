// Ownership, modes and size of the helper's logs. None of these report errors:
// a log that cannot be fixed up or rotated is still a usable log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvale::helper {

inline constexpr int64_t kLogRotateBytes = 4 * 1024 * 1024;

// The id of the group named `name` ("admin" on macOS), nullopt when absent.
std::optional<uint32_t> adminGID(const std::string& name = "admin");

// Owner root, group `group`, mode 0775 (directory) / 0640 (file). Only when
// the process runs as root and the group exists; otherwise nothing changes.
void FixLogDirectory(const std::string& path, const std::string& group = "admin");
void FixLogPermissions(const std::string& path, const std::string& group = "admin");

// Moves `path` to `path`+".1" (replacing it) once it has reached 4 MiB.
void rotateLog(const std::string& path);

}  // namespace korvale::helper
