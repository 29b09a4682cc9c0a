// Per-user directories, whose meaning differs by platform
// (platform_dirs_darwin.cpp, platform_dirs_linux.cpp).
#pragma once

#include <optional>
#include <string>

namespace korvale {

// macOS: $HOME/Library/Application Support. Linux: $XDG_CONFIG_HOME if it is
// absolute, else $HOME/.config. nullopt when it cannot be determined.
std::optional<std::string> UserConfigDir();

// The application's log directory: macOS $HOME/Library/Logs/Korvale; Linux
// $XDG_STATE_HOME/Korvale (else $HOME/.local/state/Korvale). Without a home
// directory: "/Library/Logs/Korvale".
std::string AppLogDir();

}  // namespace korvale
