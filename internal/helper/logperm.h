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
#include "internal/helper/layout.h"
#include "internal/helper/owned_dir.h"

namespace korvale::helper {

inline constexpr int64_t kLogRotateBytes = 4 * 1024 * 1024;

// The id of the group named `name` ("admin" on macOS), nullopt when absent.
std::optional<uint32_t> adminGID(const std::string& name = "admin");

// The log directory of `layout`, as the helper's own. The log directory's
// parent (/Library/Logs) is writable by administrators, so whatever is found
// under its name may have been put there: only the directory this helper made
// is used, known by its device and inode in "log-dir" of the data directory.
// A link, a file or a directory without that record (another program's,
// moved in under the name) is moved aside as "Korvale.untrusted-N" (a link or
// file is removed) and a fresh directory is made; an unrecorded one that holds
// nothing but our logs (an older helper's) is adopted. The directory gets owner
// root and group adminGroup; its mode loses group and other write bits and is
// never widened.
Result<OwnedDir> FixLogDirectory(const HelperLayout& layout);

// Opens the log `name` of `dir` for appending (created when missing; a link
// or a foreign file in its place is replaced) with owner root, group `group`
// and mode 0640 set on the descriptor.
Result<int> FixLogPermissions(const OwnedDir& dir, std::string_view name,
                              const std::string& group = "admin");

// Moves `name` to `name`+".1" (replacing it) once it has reached `cap` bytes.
void rotateLog(const OwnedDir& dir, std::string_view name, int64_t cap = kLogRotateBytes);

}  // namespace korvale::helper
