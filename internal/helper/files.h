// Small file routines of the helper. Every descriptor is opened close-on-exec.
#pragma once

#include <optional>
#include <string>

#include "internal/core/base/result.h"

namespace korvale::helper {

// Appends what `fd` has until its end to `out`: 0, or the errno of a failed
// read (what was read before stays in `out`). The caller closes `fd`.
int readDescriptor(int fd, std::string& out);
// The whole file; nullopt when it does not exist; the system's text otherwise.
Result<std::optional<std::string>> readWholeFile(const std::string& path);
bool pathExists(const std::string& path);
// mkdir -p with `mode` for each created directory.
Status makeDirs(const std::string& path, int mode);

}  // namespace korvale::helper
