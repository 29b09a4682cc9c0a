// Ownership, modes and size of the helper's logs. The log directory is
// root:admin 0755 (administrators read the logs; only root writes there) and
// each log root:admin 0640; see owned_dir.h for how links and foreign files
// are refused. A log that cannot be fixed up or rotated is still a usable log,
// so only the opening reports an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/base/result.h"
#include "internal/helper/owned_dir.h"

namespace korvale::helper {

inline constexpr int64_t kLogRotateBytes = 4 * 1024 * 1024;

// The id of the group named `name` ("admin" on macOS), nullopt when absent.
std::optional<uint32_t> adminGID(const std::string& name = "admin");

// Creates the log directory when missing and gives it owner root, group
// `group` (when it exists) and mode 0755. Fails for a symbolic link, a
// non-directory or a directory of another user, which the helper then leaves
// alone and does not write into.
Result<OwnedDir> FixLogDirectory(const std::string& path, const std::string& group = "admin");

// Opens the log `name` of `dir` for appending (created when missing; a link
// or a foreign file in its place is replaced) with owner root, group `group`
// and mode 0640 set on the descriptor.
Result<int> FixLogPermissions(const OwnedDir& dir, std::string_view name,
                              const std::string& group = "admin");

// Moves `name` to `name`+".1" (replacing it) once it has reached 4 MiB.
void rotateLog(const OwnedDir& dir, std::string_view name);

}  // namespace korvale::helper
