// Fresh secrets for the core's Clash API, made for every start of a core.
#pragma once

#include <string>

#include "internal/core/base/result.h"

namespace korvale {

// 16 bytes from the system's secure random source as 32 lowercase hex
// characters (high half first); the system's reason when it fails.
Result<std::string> RandomSecret();

}  // namespace korvale
